// The pool's own concerns are which worker a call gets and what becomes of
// a worker afterwards; the invocation itself is the exchange both modes
// share. The pool's mutex guards the idle list, the queue and what the
// choice of a slot reads (each slot's description, use and last use, the
// running averages); a worker is used by the one thread holding its slot.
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
#include <thread>
#include <utility>
#include <vector>

#include "tools/ozo-invoke/launch.h"

namespace ozo::invoke {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A worker's peak memory is read from /proc after an invocation when the
// last reading is older than this (or the invocation failed): a reading
// costs more system calls than the invocation makes.
constexpr auto kUsageSampling = 100ms;
// A start that fails as a file being replaced makes it fail (missing,
// busy being written, not yet executable) is retried for this long, at
// first every kStartRetryPause, the pause doubling each time.
constexpr auto kStartRetry = 1s;
constexpr auto kStartRetryPause = 5ms;
// Each new sample's weight in the pool's running averages of call times.
constexpr double kAverageWeight = 1.0 / 16;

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

// Whether a failed start is what a file being replaced causes for a moment.
bool startMayYetSucceed(const Error& error) {
  if (error.code() != ErrorCode::kSystem) return false;
  const int code = error.sys_errno();
  return code == ENOENT || code == ETXTBSY || code == EACCES || code == ENOEXEC;
}

struct Slot {
  std::optional<host::Worker> worker;
  host::FunctionDescription function;  // what `worker` serves
  FileIdentity file;                   // the executable it was started from
  std::optional<FileIdentity> refused;  // a replacement no worker started from, as last logged
  std::string lastRequestId;           // the last request `worker` was sent
  std::int64_t peakRssKiB = -1;        // its VmHWM as last read
  Clock::time_point usageReadAt;
  // Guarded by the pool's mutex:
  host::FunctionDescription intended;  // the description of the call it was last handed to
  Clock::time_point lastUsed;
  bool busy = false;
  // Set by the thread holding the slot: a worker was started for its call.
  bool startedForCall = false;
};

}  // namespace

struct WorkerPool::Shared {
  PoolOptions options;
  std::vector<std::unique_ptr<Slot>> slots;

  // A caller waiting for a worker.
  struct Waiter {
    const host::FunctionDescription* function = nullptr;
    std::condition_variable handed;
    Slot* slot = nullptr;
    std::size_t passed = 0;  // later callers handed a worker before this one
  };

  std::mutex mutex;
  std::vector<Slot*> idle;
  std::deque<Waiter*> waiters;
  std::condition_variable allIdle;
  bool stopping = false;
  std::atomic<Clock::rep> stopDeadline{Clock::time_point::max().time_since_epoch().count()};
  // Running averages of how long a call holds its slot, with and without
  // starting a worker for it; guarded by the mutex.
  double invocationUs = 0;
  double restartUs = 0;
  std::atomic<std::size_t> outOfStep{0};
  std::atomic<std::size_t> strayResponses{0};

  // Separate from `mutex`, so a slow log callback does not hold up the handing out of slots.
  std::mutex logMutex;

  void log(const std::string& line) {
    if (!options.log) return;
    const std::lock_guard<std::mutex> lock(logMutex);
    options.log(line);
  }

  Clock::time_point stopAt() const { return Clock::time_point(Clock::duration(stopDeadline.load())); }

  // Whether a call for `function` does better to wait for a slot in use
  // that serves it than to restart an idle worker: when a whole invocation
  // (the longest the wait can be) has taken less time than what a restart
  // adds to one. Called with the mutex held.
  bool worthWaiting(const host::FunctionDescription& function) const {
    if (invocationUs >= restartUs - invocationUs) return false;
    return std::any_of(slots.begin(), slots.end(), [&](const std::unique_ptr<Slot>& slot) {
      return slot->busy && sameFunction(slot->intended, function);
    });
  }

  // Takes the time a call held its slot into the running averages.
  // Called with the mutex held.
  void learn(const Slot& slot, Clock::duration held) {
    const double us = std::chrono::duration<double, std::micro>(held).count();
    double& average = slot.startedForCall ? restartUs : invocationUs;
    average = average == 0 ? us : average + (us - average) * kAverageWeight;
  }

  // Hands `slot` to a call for `function`. Called with the mutex held.
  static Slot* hand(Slot* slot, const host::FunctionDescription& function) {
    slot->busy = true;
    if (!sameFunction(slot->intended, function)) slot->intended = function;
    return slot;
  }

  // An idle slot for `function`: one serving it; else, unless waiting is
  // worth it, the least recently used one. Called with the mutex held.
  Slot* takeIdle(const host::FunctionDescription& function) {
    auto chosen = std::find_if(idle.begin(), idle.end(),
                               [&](const Slot* slot) { return sameFunction(slot->intended, function); });
    if (chosen == idle.end()) {
      if (idle.empty() || worthWaiting(function)) return nullptr;
      chosen = std::min_element(idle.begin(), idle.end(),
                                [](const Slot* a, const Slot* b) { return a->lastUsed < b->lastUsed; });
    }
    Slot* slot = *chosen;
    idle.erase(chosen);
    return hand(slot, function);
  }

  // A free worker's slot, or null with why there is none. A call takes an
  // idle worker of its description at once, and restarts another idle one
  // unless waiting for one in use is worth it.
  Slot* acquire(const host::FunctionDescription& function, CallResult& refused) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!stopping) {
      if (Slot* slot = takeIdle(function)) return slot;
    }
    if (!stopping && waiters.size() >= options.queueLimit) {
      refused.outcome = CallOutcome::kBusy;
      refused.problem = "every worker is busy and " + std::to_string(waiters.size()) +
                        " requests are waiting; try again later";
      return nullptr;
    }
    Waiter waiter;
    waiter.function = &function;
    if (!stopping) {
      waiters.push_back(&waiter);
      waiter.handed.wait(lock, [&] { return waiter.slot != nullptr || stopping; });
    }
    if (waiter.slot == nullptr) {
      std::erase(waiters, &waiter);
      refused.outcome = CallOutcome::kStopped;
      refused.problem = "the server is stopping";
    }
    return waiter.slot;
  }

  // The waiter a freed slot goes to: the first of its description; else
  // the first for which waiting is not worth it, or that has been passed
  // over by as many later calls as there are workers. None: the slot stays
  // idle while every waiter does better waiting for its own description.
  std::deque<Waiter*>::iterator nextWaiter(const Slot& slot) {
    auto chosen = std::find_if(waiters.begin(), waiters.end(),
                               [&](const Waiter* w) { return sameFunction(*w->function, slot.intended); });
    auto starved = std::find_if(waiters.begin(), chosen, [&](const Waiter* w) { return w->passed >= slots.size(); });
    if (starved != chosen) {
      chosen = starved;
    } else if (chosen == waiters.end()) {
      chosen = std::find_if(waiters.begin(), waiters.end(), [&](const Waiter* w) { return !worthWaiting(*w->function); });
    }
    for (auto it = waiters.begin(); it != chosen; ++it) ++(*it)->passed;
    return chosen;
  }

  void release(Slot* slot, Clock::time_point since) {
    const std::lock_guard<std::mutex> lock(mutex);
    slot->lastUsed = Clock::now();
    slot->busy = false;
    learn(*slot, slot->lastUsed - since);
    if (!stopping && !waiters.empty()) {
      if (const auto chosen = nextWaiter(*slot); chosen != waiters.end()) {
        Waiter* next = *chosen;
        waiters.erase(chosen);
        next->slot = hand(slot, *next->function);
        next->handed.notify_one();
        return;
      }
    }
    idle.push_back(slot);
    if (idle.size() == slots.size()) allIdle.notify_all();
  }

  // One attempt at a worker for `function`, from the executable as it is now.
  Result<host::Worker> startOnce(Slot& slot, const host::FunctionDescription& function) {
    slot.file = identify(options.executable);
    return host::Worker::Start(options.workerOptions(function));
  }

  // A worker for `function` in the empty slot, retrying a start that fails
  // the way a file being replaced makes it fail.
  Error startWorker(Slot& slot, const host::FunctionDescription& function) {
    auto pause = kStartRetryPause;
    const auto giveUp = Clock::now() + kStartRetry;
    for (;;) {
      Result<host::Worker> worker = startOnce(slot, function);
      if (worker.ok()) {
        install(slot, std::move(worker).value(), function);
        return Error();
      }
      if (!startMayYetSucceed(worker.error())) return worker.error();
      const auto now = Clock::now();
      if (now >= giveUp) {
        return Error(worker.error().message() + " (tried again for " + formatDuration(kStartRetry) + ")",
                     worker.error().code());
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, giveUp - now));
      pause *= 2;
    }
  }

  static void install(Slot& slot, host::Worker worker, const host::FunctionDescription& function) {
    slot.startedForCall = true;
    slot.worker.emplace(std::move(worker));
    slot.function = function;
    slot.lastRequestId.clear();
    slot.peakRssKiB = -1;
    slot.usageReadAt = Clock::time_point();
  }

  // Ends the worker's input and reaps it, killing it when it does not end.
  void stopWorker(Slot& slot) {
    if (!slot.worker) return;
    host::Worker& worker = *slot.worker;
    (void)worker.CloseInvoke();
    const auto grace = exitGrace(options.timeout);
    if (Result<host::ExitStatus> status = worker.WaitExit(grace); !status.ok()) {
      log("ozo-invoke: worker " + std::to_string(worker.pid()) + " did not exit within " + formatDuration(grace) +
          " of the end of its input; killing it");
      (void)worker.Kill(SIGKILL);
      (void)worker.WaitExit(grace);
    }
    slot.worker.reset();
  }

  // The slot's worker replaced by one started from the file now at the
  // executable's path; the old one serves on while none can be started.
  void replaceFromNewFile(Slot& slot, const host::FunctionDescription& function) {
    const FileIdentity old = slot.file;
    Result<host::Worker> fresh = startOnce(slot, function);
    if (!fresh.ok()) {
      // Tried again at the next call: the file may be whole by then.
      const FileIdentity seen = std::exchange(slot.file, old);
      if (slot.refused == seen) return;
      slot.refused = seen;
      log("ozo-invoke: " + visible(options.executable) + " was replaced, but no worker starts from it yet (" +
          visible(fresh.error().message()) + "); worker " + std::to_string(slot.worker->pid()) + " serves on");
      return;
    }
    const pid_t pid = slot.worker->pid();
    stopWorker(slot);
    install(slot, std::move(fresh).value(), function);
    slot.refused.reset();
    log("ozo-invoke: " + visible(options.executable) + " was replaced: worker " + std::to_string(pid) +
        " stopped, worker " + std::to_string(slot.worker->pid()) + " started");
  }

  // A worker for `function` from the executable as it is now. One that
  // ended since its last invocation shows when its request cannot be sent.
  Error ensureWorker(Slot& slot, const host::FunctionDescription& function) {
    if (slot.worker && !sameFunction(slot.function, function)) stopWorker(slot);
    if (slot.worker && identify(options.executable) != slot.file) replaceFromNewFile(slot, function);
    if (slot.worker) return Error();
    return startWorker(slot, function);
  }

  CallResult serve(Slot& slot, const Call& call) {
    CallResult result;
    slot.startedForCall = false;
    std::string line;
    if (!encodeRequestLine(call.request, line, result)) return result;
    if (Error err = ensureWorker(slot, call.function); !err.ok()) return noWorker(err);
    ExchangeRules rules;
    rules.timeout = options.timeout;
    rules.maxResponse = options.maxResponse;
    rules.stopping = [this] { return Clock::now() >= stopAt(); };
    const std::string& id = call.request.RequestID;
    result = runExchange(*slot.worker, line, id, slot.lastRequestId, rules);
    if (!result.sent && result.outcome == CallOutcome::kWorkerDied) {
      // It ended after its last invocation: the request goes to a new one.
      log("ozo-invoke: worker " + std::to_string(result.workerPid) + " ended after its last invocation (" +
          result.problem + "); starting another");
      slot.worker.reset();
      if (Error err = startWorker(slot, call.function); !err.ok()) return noWorker(err);
      result = runExchange(*slot.worker, line, id, slot.lastRequestId, rules);
    }
    slot.lastRequestId = id;
    noteStrays(result);
    recordUsage(slot, result);
    settle(slot, result);
    return result;
  }

  static CallResult noWorker(const Error& err) {
    CallResult result;
    result.outcome = CallOutcome::kNoWorker;
    result.problem = "cannot start the worker: " + visible(err.message());
    return result;
  }

  void noteStrays(const CallResult& result) {
    if (result.strayResponses == 0) return;
    const std::size_t total = strayResponses += result.strayResponses;
    log("ozo-invoke: worker " + std::to_string(result.workerPid) + " sent " +
        std::to_string(result.strayResponses) + " more answers to requests answered already; dropped (" +
        std::to_string(total) + " so far)");
  }

  // What becomes of the worker after the invocation.
  void settle(Slot& slot, const CallResult& result) {
    switch (result.worker) {
      case WorkerState::kServing:
        return;
      case WorkerState::kOutOfStep: {
        // Its next answers would answer the wrong requests.
        const std::size_t total = ++outOfStep;
        log("ozo-invoke: worker " + std::to_string(result.workerPid) + " is out of step (" + result.problem +
            "); replaced (" + std::to_string(total) + " so far)");
        (void)slot.worker->Kill(SIGKILL);
        (void)slot.worker->WaitExit(exitGrace(options.timeout));
        slot.worker.reset();
        return;
      }
      case WorkerState::kNoAnswers:
        stopWorker(slot);
        return;
      case WorkerState::kEnded:
        slot.worker.reset();
        return;
    }
  }

  // The worker's peak memory, read at most every kUsageSampling unless the
  // invocation failed; for one that is gone and was never sampled by the
  // host, the pool's own last reading (-1 if none).
  static void recordUsage(Slot& slot, CallResult& result) {
    const auto now = Clock::now();
    const bool failed = result.outcome != CallOutcome::kAnswered || !result.response.Success;
    if (failed || result.worker != WorkerState::kServing || now - slot.usageReadAt >= kUsageSampling) {
      if (Result<host::ResourceUsage> usage = slot.worker->Usage(); usage.ok() && usage->peakRssKiB > 0) {
        slot.peakRssKiB = std::max(slot.peakRssKiB, usage->peakRssKiB);
      }
      slot.usageReadAt = now;
    }
    result.peakRssKiB = slot.peakRssKiB;
  }
};

WorkerPool::WorkerPool(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

WorkerPool::~WorkerPool() { Stop(0ms); }

Result<std::unique_ptr<WorkerPool>> WorkerPool::Start(PoolOptions options,
                                                      const host::FunctionDescription& function) {
  auto shared = std::make_unique<Shared>();
  shared->options = std::move(options);
  for (std::size_t i = 0; i < std::max<std::size_t>(shared->options.workers, 1); ++i) {
    auto slot = std::make_unique<Slot>();
    if (Error err = shared->startWorker(*slot, function); !err.ok()) return err;
    slot->intended = function;
    shared->idle.push_back(slot.get());
    shared->slots.push_back(std::move(slot));
  }
  return std::unique_ptr<WorkerPool>(new WorkerPool(std::move(shared)));
}

CallResult WorkerPool::Run(const Call& call) {
  CallResult refused;
  Slot* slot = shared_->acquire(call.function, refused);
  if (slot == nullptr) return refused;
  const auto since = Clock::now();
  CallResult result = shared_->serve(*slot, call);
  shared_->release(slot, since);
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
