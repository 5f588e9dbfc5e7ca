/*
 * Lends a fixed set of worker processes to calling threads, one thread per worker at a time. A
 * call takes a slot with acquire, works on it in serve without holding the pool's mutex, and
 * returns it with release, which passes it straight to the oldest waiter if there is one. Whoever
 * holds a slot owns its contents; the mutex covers the idle list, the waiters and the stopping
 * flag. A call that kills or loses its worker leaves the slot empty for ensureWorker to fill next
 * time. Stopping waits until all slots are back before it ends the workers.
 */
#include "tools/ozo-invoke/pool.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ozo/internal/host_wire.h"
#include "ozo/internal/wire.h"
#include "tools/ozo-invoke/launch.h"

namespace ozo::invoke {
namespace {

using Clock = std::chrono::steady_clock;
using host::StandardStream;
using namespace std::chrono_literals;

// How long a worker gets to end once its input ended, or once it reported
// a crash, before it is killed.
constexpr auto kExitGrace = 2s;
// A response can overtake the markers when a stream has more queued than
// the host reads in one round; they follow within this.
constexpr auto kMarkerGrace = 1s;
// A running invocation looks at the pool's stop deadline this often.
constexpr auto kStopCheck = 100ms;
// A worker's peak memory is read from /proc after an invocation when the
// last reading is older than this (or the invocation failed): a reading
// costs more system calls than the invocation makes.
constexpr auto kUsageSampling = 100ms;

// Tells a wait that ran out from a broken worker: serve keeps polling or kills on the first, and
// asks for an exit status on the second.
bool isTimeout(const Error& error) { return error.code() == ErrorCode::kSystem && error.sys_errno() == ETIMEDOUT; }

// Lines count from 0, and one that does not exist reads as empty. For "a\nb", index 1 gives "b"
// and index 2 gives an empty view.
std::string_view lineAt(std::string_view text, int index) {
  for (; index > 0; --index) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
  return text.substr(0, text.find('\n'));
}

// Which file a path names now: a rebuild that replaces it (or rewrites it)
// changes at least one of these.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A path that cannot be read gives the all-zero identity, which differs from that of an existing
// file, so a worker started from the file counts as outdated once the file is gone.
FileIdentity identify(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  // Nanoseconds let two writes within one second differ: 2 s and 5 ns become 2000000005.
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

// Decides whether a running worker can take a call. A difference in one field is enough for a
// restart, for example memoryMB 128 against 256.
bool sameFunction(const host::FunctionDescription& a, const host::FunctionDescription& b) {
  return a.codeRoot == b.codeRoot && a.jev == b.jev && a.name == b.name && a.version == b.version &&
         a.memoryMB == b.memoryMB && a.handler == b.handler;
}

// A place for one worker that outlives the workers put in it. Raw pointers to it move between the
// idle list, waiters and callers, so it stays at one heap address for the pool's life.
struct Slot {
  std::optional<host::Worker> worker;
  host::FunctionDescription function;  // what `worker` serves
  FileIdentity file;                   // the executable it was started from
  std::int64_t peakRssKiB = -1;        // its VmHWM as last read
  // The clock's epoch after a start, so the first answered call normally takes a reading.
  Clock::time_point usageReadAt;
};

}  // namespace

// Stricter than isAbnormalFailure: the heading must be on the second line. A true result makes
// answer() wait for the worker's exit, so a looser match would delay ordinary failures.
bool isCrashReport(std::string_view error) {
  return lineAt(error, 0).starts_with("signal SIG") && lineAt(error, 1).starts_with("stack trace");
}

// Both conditions must hold: "no handler found" followed by a "stack trace" line passes, while a
// handler returning just "no handler found" does not. A first line of "stack trace" meets both by
// itself.
bool isAbnormalFailure(std::string_view error) {
  const std::string_view first = lineAt(error, 0);
  if (!first.starts_with("stack trace") && !first.starts_with("no handler found") && !first.starts_with("signal SIG")) {
    return false;
  }
  // The report's own heading, within its first lines.
  for (int line = 0; line < 4; ++line) {
    if (lineAt(error, line).starts_with("stack trace")) return true;
  }
  return false;
}

// The pool's whole state. `slots` does not change once Start has filled it, so its size can be
// read without the mutex.
struct WorkerPool::Shared {
  PoolOptions options;
  std::vector<std::unique_ptr<Slot>> slots;

  // A caller waiting for a worker; given one in arrival order.
  struct Waiter {
    // One condition variable per waiter lets release wake exactly the caller it chose; a shared
    // one could wake another.
    std::condition_variable handed;
    Slot* slot = nullptr;
  };

  std::mutex mutex;
  // Used as a stack by acquire and release.
  std::vector<Slot*> idle;
  std::deque<Waiter*> waiters;
  std::condition_variable allIdle;
  bool stopping = false;
  // Atomic because serve reads it without the mutex. The initial maximum means no deadline until
  // Stop sets one.
  std::atomic<Clock::rep> stopDeadline{Clock::time_point::max().time_since_epoch().count()};

  // Separate from `mutex`, so a slow log callback does not hold up the handing out of slots.
  std::mutex logMutex;

  void log(const std::string& line) {
    if (!options.log) return;
    const std::lock_guard<std::mutex> lock(logMutex);
    options.log(line);
  }

  Clock::time_point stopAt() const { return Clock::time_point(Clock::duration(stopDeadline.load())); }

  // A free worker's slot, or null with why there is none.
  Slot* acquire(CallResult& refused) {
    std::unique_lock<std::mutex> lock(mutex);
    // A newcomer takes an idle slot only when nobody is queued, so it cannot overtake a waiter.
    if (!stopping && waiters.empty() && !idle.empty()) {
      // The slot released last goes out first, so under light load the same few workers keep
      // serving.
      Slot* slot = idle.back();
      idle.pop_back();
      return slot;
    }
    // With a limit of 64, the 65th caller that would have to wait is refused. A limit of 0 refuses
    // whenever no slot is idle.
    if (!stopping && waiters.size() >= options.queueLimit) {
      refused.outcome = CallOutcome::kBusy;
      refused.problem = "every worker is busy and " + std::to_string(waiters.size()) +
                        " requests are waiting; try again later";
      return nullptr;
    }
    // Lives on this thread's stack while the queue holds its address, so it must be out of the
    // queue before this method returns.
    Waiter waiter;
    if (!stopping) {
      waiters.push_back(&waiter);
      waiter.handed.wait(lock, [&] { return waiter.slot != nullptr || stopping; });
    }
    // The slot decides, not `stopping`: a slot handed over just before the stop belongs to this
    // caller, who must go on and release it, or Stop would wait forever.
    if (waiter.slot == nullptr) {
      // Stop wakes the waiters but leaves them queued, so each removes itself. For a caller that
      // never queued this removes nothing.
      std::erase(waiters, &waiter);
      refused.outcome = CallOutcome::kStopped;
      refused.problem = "the server is stopping";
    }
    return waiter.slot;
  }

  void release(Slot* slot) {
    const std::lock_guard<std::mutex> lock(mutex);
    // Once stopping, the slot goes to the idle list even if callers are still queued, since Stop
    // counts idle slots.
    if (!stopping && !waiters.empty()) {
      Waiter* next = waiters.front();
      waiters.pop_front();
      next->slot = slot;
      // Notified with the mutex held: the waiter cannot return and destroy its condition variable
      // before this call is done.
      next->handed.notify_one();
      return;
    }
    idle.push_back(slot);
    if (idle.size() == slots.size()) allIdle.notify_all();
  }

  Error startWorker(Slot& slot, const host::FunctionDescription& function) {
    // Read before the start. If the file is replaced in between, the older identity is kept and
    // the next call restarts the worker; read afterwards, the replacement would go unnoticed.
    slot.file = identify(options.executable);
    Result<host::Worker> worker = host::Worker::Start(options.workerOptions(function));
    if (!worker.ok()) return worker.error();
    slot.worker.emplace(std::move(worker).value());
    slot.function = function;
    // The readings belong to the previous process; kept, its peak would be reported for the new
    // one.
    slot.peakRssKiB = -1;
    slot.usageReadAt = Clock::time_point();
    return Error();
  }

  // Ends the worker's input and reaps it, killing it when it does not end.
  void stopWorker(Slot& slot) {
    if (!slot.worker) return;
    host::Worker& worker = *slot.worker;
    (void)worker.CloseInvoke();
    // Two waits of kExitGrace bound this method's waiting to about 4 s: one for a voluntary end,
    // one after the kill.
    Result<host::ExitStatus> status = worker.WaitExit(kExitGrace);
    if (!status.ok()) {
      log("ozo-invoke: worker " + std::to_string(worker.pid()) + " did not exit within " +
          formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(kExitGrace)) +
          " of the end of its input; killing it");
      (void)worker.Kill(SIGKILL);
      (void)worker.WaitExit(kExitGrace);
    }
    slot.worker.reset();
  }

  // A worker for `function` from the executable as it is now. One that
  // ended since its last invocation shows when its request cannot be sent.
  Error ensureWorker(Slot& slot, const host::FunctionDescription& function) {
    if (slot.worker) {
      // Saved for the log line, because stopWorker destroys the worker it comes from.
      const pid_t pid = slot.worker->pid();
      // Checked before the description, since a restart for a new file already uses the requested
      // function and so covers both changes.
      if (identify(options.executable) != slot.file) {
        stopWorker(slot);
        if (Error err = startWorker(slot, function); !err.ok()) return err;
        log("ozo-invoke: " + options.executable + " was replaced: worker " + std::to_string(pid) +
            " stopped, worker " + std::to_string(slot.worker->pid()) + " started");
        return Error();
      } else if (!sameFunction(slot.function, function)) {
        stopWorker(slot);
      }
    }
    if (slot.worker) return Error();
    return startWorker(slot, function);
  }

  // The caller must hold the slot. Each return leaves it either with a worker or empty, and both
  // are valid for the next call.
  CallResult serve(Slot& slot, const Call& call) {
    CallResult result;
    std::string line;
    internal::encodeRequest(call.request, line);
    // Checked before a worker is touched, so an oversized request neither starts nor restarts one.
    if (std::string tooLong = lineTooLong(line.size()); !tooLong.empty()) {
      result.outcome = CallOutcome::kTooLong;
      result.problem = "not sent: " + tooLong;
      return result;
    }
    if (Error err = ensureWorker(slot, call.function); !err.ok()) {
      result.outcome = CallOutcome::kNoWorker;
      result.problem = "cannot start the worker: " + err.message();
      return result;
    }
    // Taken after ensureWorker, so starting a worker does not use up the invocation's timeout.
    auto start = Clock::now();
    Error sent = slot.worker->SendRaw(line, options.timeout);
    if (!sent.ok() && !isTimeout(sent)) {
      // A zero wait only asks whether the worker has already ended. If so, the request is sent
      // once more to a new worker; a second failure is reported, not retried.
      if (Result<host::ExitStatus> ended = slot.worker->WaitExit(0ms); ended.ok()) {
        log("ozo-invoke: worker " + std::to_string(slot.worker->pid()) + " " + describeExit(*ended) +
            " after its last invocation; starting another");
        slot.worker.reset();
        if (Error err = startWorker(slot, call.function); !err.ok()) {
          result.outcome = CallOutcome::kNoWorker;
          result.problem = "cannot start the worker: " + err.message();
          return result;
        }
        // The clock starts again, or the failed send and the new start would count against the
        // timeout.
        start = Clock::now();
        sent = slot.worker->SendRaw(line, options.timeout);
      }
    }
    // Bound only here, because the retry above may have replaced the worker.
    host::Worker& worker = *slot.worker;
    result.workerPid = worker.pid();
    const auto deadline = start + options.timeout;
    if (!sent.ok()) {
      if (isTimeout(sent)) return timeOut(slot, std::move(result), "its request was not taken");
      return loseWorker(slot, std::move(result), "the request could not be sent (" + sent.message() + ")");
    }
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) return timeOut(slot, std::move(result), "it did not answer");
      if (now >= stopAt()) {
        // No outcome is set here: kill() turns the default kStopped into kWorkerDied.
        result.problem = "the server stopped before it answered; the worker was killed";
        return kill(slot, std::move(result));
      }
      // Waits at most 100 ms at a time so a stop is noticed; with 40 ms left it waits 40. Rounding
      // up keeps a tiny remainder from becoming a zero wait that spins.
      const auto wait = std::min({std::chrono::ceil<host::Timeout>(deadline - now), host::Timeout(kStopCheck)});
      Result<host::Response> response = worker.Receive(wait);
      if (response.ok()) {
        result.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        return answer(slot, std::move(result), call, std::move(response).value());
      }
      if (isTimeout(response.error())) continue;
      result.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
      // The answer could not be parsed, but the worker stays in its slot, and its output is taken
      // as for an answered call.
      if (response.error().code() == ErrorCode::kDecode) {
        result.outcome = CallOutcome::kBadResponse;
        result.problem = "the worker's answer is not a response line (" + response.error().message() + ")";
        takeInvocationOutput(worker, result);
        return result;
      }
      return loseWorker(slot, std::move(result), "its response stream ended");
    }
  }

  CallResult answer(Slot& slot, CallResult result, const Call& call, host::Response response) {
    host::Worker& worker = *slot.worker;
    result.response = std::move(response.message);
    if (result.response.RequestID != call.request.RequestID) {
      result.outcome = CallOutcome::kBadResponse;
      result.problem = "the response names request " + result.response.RequestID;
    } else {
      result.outcome = CallOutcome::kAnswered;
    }
    takeInvocationOutput(worker, result);
    if (!result.response.Success && isCrashReport(result.response.FuncError)) {
      // The runtime answers a crash, then dies of the signal.
      if (Result<host::ExitStatus> status = worker.WaitExit(kExitGrace); status.ok()) {
        // A non-empty text also marks the worker as gone: below it forces a usage reading and
        // empties the slot.
        result.afterwards = "the worker then " + describeExit(*status);
      }
    }
    const auto now = Clock::now();
    // With successful answers at 0, 40 and 120 ms, the first and third take a reading and the
    // second reports the stored one.
    if (!result.afterwards.empty() || !result.response.Success || now - slot.usageReadAt >= kUsageSampling) {
      recordUsage(slot, worker, result);
      slot.peakRssKiB = std::max(slot.peakRssKiB, result.peakRssKiB);
      slot.usageReadAt = now;
    }
    result.peakRssKiB = slot.peakRssKiB;
    if (!result.afterwards.empty()) slot.worker.reset();
    return result;
  }

  CallResult timeOut(Slot& slot, CallResult result, std::string_view what) {
    result.outcome = CallOutcome::kTimedOut;
    // The configured limit, not a measured time, so the number agrees with the message.
    result.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(options.timeout);
    result.problem = std::string(what) + " within " + formatDuration(options.timeout) + "; the worker was killed";
    return kill(slot, std::move(result));
  }

  CallResult kill(Slot& slot, CallResult result) {
    // kStopped would tell the client that the request was never sent, so a call cut off by a stop
    // counts as a dead worker.
    if (result.outcome != CallOutcome::kTimedOut) result.outcome = CallOutcome::kWorkerDied;
    host::Worker& worker = *slot.worker;
    (void)worker.Kill(SIGKILL);
    (void)worker.WaitExit(kExitGrace);
    // Taken after the wait for the exit, to include the last output, and before the reset, which
    // leaves `worker` dangling.
    takeRemainingOutput(worker, result);
    recordUsage(slot, worker, result);
    slot.worker.reset();
    return result;
  }

  CallResult loseWorker(Slot& slot, CallResult result, std::string why) {
    result.outcome = CallOutcome::kWorkerDied;
    host::Worker& worker = *slot.worker;
    // Waits before killing, unlike kill(), so that the worker's own exit status, such as a crash
    // signal, can be reported.
    Result<host::ExitStatus> status = worker.WaitExit(kExitGrace);
    if (!status.ok()) {
      why += "; the worker did not end, so it was killed";
      (void)worker.Kill(SIGKILL);
      status = worker.WaitExit(kExitGrace);
    }
    result.problem = why + ": the worker " + (status.ok() ? describeExit(*status) : status.error().message());
    takeRemainingOutput(worker, result);
    recordUsage(slot, worker, result);
    slot.worker.reset();
    return result;
  }

  // Up to `markers` markers of each stream: one for an invocation that was
  // answered, all there are for a worker that is gone.
  static void takeOutput(host::Worker& worker, CallResult& result, std::size_t markers) {
    host::OutputChunk out = worker.TakeOutput(StandardStream::kStdout, markers);
    host::OutputChunk err = worker.TakeOutput(StandardStream::kStderr, markers);
    result.stdoutBytes = std::move(out.bytes);
    result.stdoutOmitted = out.omitted;
    result.stderrBytes = std::move(err.bytes);
    result.stderrOmitted = err.omitted;
  }

  static void takeInvocationOutput(host::Worker& worker, CallResult& result) {
    // Without markers (a worker that does not write them), the chunk is
    // everything so far, which is still the best attribution there is.
    (void)worker.AwaitMarkers(1, kMarkerGrace);
    takeOutput(worker, result, 1);
  }

  static void takeRemainingOutput(host::Worker& worker, CallResult& result) {
    takeOutput(worker, result, SIZE_MAX);
  }

  // The worker's peak memory; for one that is gone and was never sampled
  // by the host, the pool's own last reading (-1 if none).
  static void recordUsage(const Slot& slot, const host::Worker& worker, CallResult& result) {
    result.peakRssKiB = slot.peakRssKiB;
    // A failed or zero reading leaves the pool's last value in place.
    if (Result<host::ResourceUsage> usage = worker.Usage(); usage.ok() && usage->peakRssKiB > 0) {
      result.peakRssKiB = std::max(result.peakRssKiB, usage->peakRssKiB);
    }
  }
};

WorkerPool::WorkerPool(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

WorkerPool::~WorkerPool() { Stop(0ms); }

Result<std::unique_ptr<WorkerPool>> WorkerPool::Start(PoolOptions options,
                                                      const host::FunctionDescription& function) {
  auto shared = std::make_unique<Shared>();
  shared->options = std::move(options);
  // A setting of 0 still starts one worker; with no slots, every call would queue until the stop.
  for (std::size_t i = 0; i < std::max<std::size_t>(shared->options.workers, 1); ++i) {
    auto slot = std::make_unique<Slot>();
    if (Error err = shared->startWorker(*slot, function); !err.ok()) return err;
    shared->idle.push_back(slot.get());
    shared->slots.push_back(std::move(slot));
  }
  return std::unique_ptr<WorkerPool>(new WorkerPool(std::move(shared)));
}

// Each slot acquired must be released, because Stop waits for the full number.
CallResult WorkerPool::Run(const Call& call) {
  CallResult refused;
  Slot* slot = shared_->acquire(refused);
  if (slot == nullptr) return refused;
  CallResult result = shared_->serve(*slot, call);
  shared_->release(slot);
  return result;
}

void WorkerPool::Stop(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (shared_->stopping) return;
  shared_->stopping = true;
  // Running calls compare this with the clock between waits, so they notice its passing within
  // about kStopCheck.
  shared_->stopDeadline = (Clock::now() + grace).time_since_epoch().count();
  for (Shared::Waiter* waiter : shared_->waiters) waiter->handed.notify_one();
  // The wait gives up the mutex, which release needs to bring slots back.
  shared_->allIdle.wait(lock, [&] { return shared_->idle.size() == shared_->slots.size(); });
  lock.unlock();
  // No lock is needed: all slots are idle, and acquire hands out none while stopping.
  for (const std::unique_ptr<Slot>& slot : shared_->slots) shared_->stopWorker(*slot);
}

std::size_t WorkerPool::workers() const noexcept { return shared_->slots.size(); }

}  // namespace ozo::invoke
