// One worker per run. Events are read as they are needed (a line of
// standard input as soon as it has arrived), so nothing is read ahead; what
// the worker sends is bounded by the host library's limits, set from
// --max-response and --max-output. Worker text inside ozo-invoke's own
// report lines passes through visible().
#include "tools/ozo-invoke/invoker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/worker.h"
#include "ozo/client.h"
#include "tools/ozo-invoke/exchange.h"
#include "tools/ozo-invoke/launch.h"

namespace ozo::invoke {
namespace {

using Clock = std::chrono::steady_clock;
using host::StandardStream;
using namespace std::chrono_literals;

// The longest event a request line can carry: an event never takes fewer
// bytes in its line than it has.
constexpr std::size_t kEventLimit = MAX_INVOKE_EVENT_LENGTH - 1;

// The worker's process group while it runs, for the interrupt handler.
std::atomic<pid_t> gWorkerGroup{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern "C" void killWorkerAndDie(int signal) {
  // Installed with SA_RESETHAND: raised again, the signal ends ozo-invoke
  // as soon as the handler returns.
  const pid_t group = gWorkerGroup.load();
  if (group > 0) ::kill(-group, SIGKILL);
  ::raise(signal);
}

void killWorkerOnInterrupt(pid_t group) {
  gWorkerGroup.store(group);
  struct sigaction action {};
  action.sa_handler = killWorkerAndDie;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

std::string plural(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// A latency at quantile `q` of sorted samples: the smallest sample with at
// least q of all samples at or below it.
std::chrono::microseconds quantile(const std::vector<std::chrono::microseconds>& sorted, double q) {
  if (sorted.empty()) return std::chrono::microseconds(0);
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Reads `fd` to its end, but at most `limit` + 1 bytes, so that more than
// `limit` shows.
Result<std::string> readBounded(int fd, std::size_t limit, const std::string& what) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit + 1 - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", what, errno);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// An event file's bytes without one final line feed. Only a regular file
// is read, opened without blocking (a FIFO with no writer cannot hold
// ozo-invoke), and only as far as an event can go; "-" is standard input.
Result<std::string> readEventFile(const std::string& path, int in) {
  const std::string what = "--event-file " + visible(path);
  Result<std::string> bytes = Error();
  if (path == "-") {
    bytes = readBounded(in, kEventLimit + 1, what + " (standard input)");
  } else {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno("open", what, errno);
    struct stat info {};
    if (::fstat(fd, &info) < 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return Error(what + ": not a regular file", ErrorCode::kUsage);
    }
    bytes = readBounded(fd, kEventLimit + 1, what);
    ::close(fd);
  }
  if (!bytes.ok()) return bytes.error();
  std::string event = std::move(bytes).value();
  if (event.ends_with('\n')) event.pop_back();
  if (event.size() > kEventLimit) {
    return Error(what + ": larger than the " + std::to_string(kEventLimit) + " bytes a request line can hold",
                 ErrorCode::kUsage);
  }
  return event;
}

// The lines of a descriptor, each returned as soon as its line feed has
// been read. A line longer than the limit is skipped, not held.
class LineReader {
 public:
  LineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}

  // The next line, without its line feed and one carriage return before
  // it, as the runtime reads lines; false at the end of input. `tooLong`
  // marks a line that was skipped.
  bool next(std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    bool any = false;
    for (;;) {
      if (begin_ == end_ && !fill()) break;
      any = true;
      const char* start = buffer_ + begin_;
      const void* found = std::memchr(start, '\n', end_ - begin_);
      const std::size_t length =
          found == nullptr ? end_ - begin_ : static_cast<std::size_t>(static_cast<const char*>(found) - start);
      // One byte over the limit may be the carriage return.
      if (!tooLong && line.size() + length > limit_ + 1) {
        tooLong = true;
        line = std::string();
      }
      if (!tooLong) line.append(start, length);
      begin_ += length;
      if (found != nullptr) {
        ++begin_;
        break;
      }
    }
    if (line.ends_with('\r')) line.pop_back();
    if (line.size() > limit_) {
      tooLong = true;
      line.clear();
    }
    return any;
  }

  const Error& error() const { return error_; }

 private:
  bool fill() {
    while (!ended_) {
      const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = Error::FromErrno("read", "standard input", errno);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    return false;
  }

  int fd_;
  std::size_t limit_;
  char buffer_[65536];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  Error error_;
};

// One event's invocation as the run reports it.
struct Invocation {
  std::string id;  // empty: none was made, and the request not sent
  // Not sent, when nothing else says so (the default outcome).
  CallResult result;

  bool succeeded() const { return result.outcome == CallOutcome::kAnswered && result.response.Success; }
};

class Invoker {
 public:
  Invoker(const Options& options, host::FunctionDescription function, Credentials credentials, host::Worker worker,
          std::ostream& out, std::ostream& err)
      : options_(options),
        function_(std::move(function)),
        credentials_(std::move(credentials)),
        worker_(std::move(worker)),
        out_(out),
        err_(err),
        grace_(exitGrace(options.timeout)) {
    rules_.timeout = options.timeout;
    rules_.maxResponse = options.maxResponse;
  }

  int run(const std::vector<std::string>& files, int in) {
    const auto start = Clock::now();
    invokeAll(files, in);
    const auto wall = Clock::now() - start;
    if (notSent_ > 0 || stdinLeft_) {
      std::string line = "ozo-invoke: ";
      if (notSent_ > 0) line += plural(notSent_, "invocation") + " not sent";
      if (notSent_ > 0 && stdinLeft_) line += "; ";
      if (stdinLeft_) line += "the rest of standard input not read";
      err_ << line << '\n';
    }
    finishWorker();
    if (options_.repeat > 1) printSummary(wall);
    if (workerDied_) return kExitWorkerDied;
    return failures_ > 0 ? kExitFailed : kExitSucceeded;
  }

 private:
  // Runs the events in command-line order until the worker is gone.
  void invokeAll(const std::vector<std::string>& files, int in) {
    std::size_t file = 0;
    const std::vector<EventSpec>& specs = options_.events;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      bool going = true;
      switch (specs[i].source) {
        case EventSource::kText:
          going = invokeEvent(specs[i].value);
          break;
        case EventSource::kFile:
          going = invokeEvent(files[file++]);
          break;
        case EventSource::kStdin:
          going = invokeLines(in);
          break;
      }
      if (going) continue;
      for (std::size_t later = i + 1; later < specs.size(); ++later) {
        if (specs[later].source == EventSource::kStdin) {
          stdinLeft_ = true;
        } else {
          notSent_ += static_cast<std::size_t>(options_.repeat);
        }
      }
      return;
    }
  }

  // Each line of `in` as it arrives; false once the worker is gone.
  bool invokeLines(int in) {
    LineReader reader(in, kEventLimit);
    std::string line;
    bool tooLong = false;
    for (std::size_t number = 1; reader.next(line, tooLong); ++number) {
      if (tooLong) {
        Invocation skipped;
        skipped.result.problem = "not sent: line " + std::to_string(number) + " of standard input is longer than the " +
                          std::to_string(kEventLimit) + " bytes a request line can hold";
        record(skipped, true);
        continue;
      }
      if (!invokeEvent(line)) {
        stdinLeft_ = true;
        return false;
      }
    }
    if (!reader.error().ok()) err_ << "ozo-invoke: " << reader.error().message() << '\n';
    return true;
  }

  // The event's rounds; false once the worker is gone.
  bool invokeEvent(std::string_view event) {
    for (std::int64_t round = 0; round < options_.repeat; ++round) {
      const Invocation invocation = invoke(event);
      record(invocation, round == 0);
      if (workerGone_ || responsesEnded_ || worker_.Reaped()) {
        notSent_ += static_cast<std::size_t>(options_.repeat - round - 1);
        return false;
      }
    }
    return true;
  }

  Result<std::string> nextRequestId() const {
    if (!options_.requestId.empty()) return options_.requestId;
    return randomUuid();
  }

  Invocation invoke(std::string_view event) {
    Invocation invocation;
    Result<std::string> id = nextRequestId();
    if (!id.ok()) {
      invocation.result.problem = "not sent: " + id.error().message();
      return invocation;
    }
    invocation.id = std::move(id).value();
    std::string line;
    const InvokeRequest request = makeRequest({.id = invocation.id,
                                               .event = event,
                                               .clientContext = options_.clientContext,
                                               .credentials = credentials_,
                                               .function = function_,
                                               .timeout = options_.timeout});
    if (!encodeRequestLine(request, line, invocation.result)) return invocation;
    invocation.result = runExchange(worker_, line, invocation.id, lastId_, rules_);
    lastId_ = invocation.id;
    strayResponses_ += invocation.result.strayResponses;
    switch (invocation.result.worker) {
      case WorkerState::kServing:
      case WorkerState::kOutOfStep:  // there is no other worker to ask
        break;
      case WorkerState::kNoAnswers:
        responsesEnded_ = true;
        break;
      case WorkerState::kEnded:
        workerGone_ = true;
        break;
    }
    return invocation;
  }

  void record(const Invocation& invocation, bool firstOfEvent) {
    const CallResult& result = invocation.result;
    const bool succeeded = invocation.succeeded();
    const bool lost = result.outcome == CallOutcome::kWorkerDied;
    const bool workerEnded = result.worker == WorkerState::kEnded;
    const bool detailed = options_.repeat == 1 || workerEnded || (!succeeded && !failurePrinted_);
    ++invocationCount_;
    if (!succeeded) {
      ++failures_;
      failurePrinted_ = failurePrinted_ || detailed;
    }
    if (lost || !result.afterwards.empty()) workerDied_ = true;
    if (result.answered) latencies_.push_back(result.elapsed);
    // Output matters most when the worker died: it usually says why.
    const bool relay = detailed && (!options_.quiet || lost);
    const std::string id = visible(invocation.id);
    if (relay) {
      printSection("stdout of " + id, result.stdoutChunk);
      printSection("stderr of " + id, result.stderrChunk);
    }
    if (firstOfEvent) printResult(invocation);
    if (!detailed) return;
    if (result.answered && !result.response.Success) {
      host::OutputChunk text;
      text.bytes = result.response.FuncError.empty() ? "(no error text)" : result.response.FuncError;
      printSection("error of " + id, text);
    }
    if (!succeeded || !options_.quiet) printReport(invocation);
    // The most common first mistake: most functions register no
    // "_default_", and the runtime answers for it with a failure. Any other
    // fault is not explained by it.
    const bool failedAsAnswered = result.outcome == CallOutcome::kAnswered && !result.response.Success;
    if (failedAsAnswered && options_.handler == "_default_" && !hintPrinted_) {
      err_ << "ozo-invoke: the worker ran handler \"_default_\"; name the function's handler with --handler NAME\n";
      hintPrinted_ = true;
    }
  }

  // One line per event, whatever became of it, so that results line up.
  void printResult(const Invocation& invocation) {
    const CallResult& result = invocation.result;
    if (options_.json) {
      out_ << (result.answered ? std::string_view(result.responseLine) : std::string_view("null"));
    } else if (invocation.succeeded()) {
      out_ << result.response.FuncResult;
    }
    out_ << '\n';
    out_.flush();
  }

  void printSection(const std::string& title, const host::OutputChunk& chunk) {
    if (!chunk.bytes.empty()) {
      err_ << "--- " << title << " ---\n" << chunk.bytes;
      if (!chunk.bytes.ends_with('\n')) err_ << '\n';
    }
    if (chunk.omitted > 0) {
      err_ << "ozo-invoke: " << formatBytes(chunk.omitted) << " more of " << title
           << " not shown (over --max-output " << formatBytes(options_.maxOutput) << ")\n";
    }
  }

  void printReport(const Invocation& invocation) {
    const CallResult& result = invocation.result;
    if (invocation.id.empty()) {
      err_ << "ozo-invoke: " << result.problem << '\n';
      return;
    }
    std::string line = "ozo-invoke: request " + visible(invocation.id) + " ";
    switch (result.outcome) {
      case CallOutcome::kAnswered:
        line += (result.response.Success ? "succeeded in " : "failed in ") + formatMilliseconds(result.elapsed);
        break;
      case CallOutcome::kTimedOut:
        line += "timed out after " + formatMilliseconds(result.elapsed);
        break;
      case CallOutcome::kWorkerDied:
        line += "was lost";
        break;
      default:
        line += result.answered ? "failed in " + formatMilliseconds(result.elapsed) : "failed";
        break;
    }
    if (!result.problem.empty()) line += ": " + result.problem;
    if (!result.afterwards.empty()) line += "; " + result.afterwards;
    err_ << line << peakMemory() << '\n';
  }

  // "; peak memory ..." as sampled from /proc while the worker lived, or
  // nothing when it never was.
  std::string peakMemory() const {
    Result<host::ResourceUsage> usage = worker_.Usage();
    if (!usage.ok() || usage->peakRssKiB <= 0) return {};
    return "; peak memory " + formatMemory(usage->peakRssKiB);
  }

  // Ends the worker's input and expects it to exit with status 0, relaying
  // what it wrote after its last invocation.
  void finishWorker() {
    if (!workerGone_) {
      const bool endedEarly = responsesEnded_ || worker_.Reaped();
      (void)worker_.CloseInvoke();
      Result<host::ExitStatus> status = worker_.WaitExit(grace_);
      if (!status.ok()) {
        err_ << "ozo-invoke: the worker did not exit within " << formatDuration(grace_)
             << " of the end of its input; killing it\n";
        (void)worker_.Kill(SIGKILL);
        status = worker_.WaitExit(grace_);
        workerDied_ = true;
      } else if (endedEarly) {
        err_ << "ozo-invoke: the worker " << describeExit(*status) << " before its input ended\n";
        workerDied_ = true;
      } else if (!status->exited || status->code != 0) {
        err_ << "ozo-invoke: after its last invocation the worker " << describeExit(*status) << '\n';
        workerDied_ = true;
      }
    }
    gWorkerGroup.store(0);
    const bool relay = !options_.quiet || workerDied_;
    const host::OutputChunk stdoutRest = worker_.TakeOutput(StandardStream::kStdout, SIZE_MAX);
    const host::OutputChunk stderrRest = worker_.TakeOutput(StandardStream::kStderr, SIZE_MAX);
    if (relay) {
      printSection("stdout of the worker after its last invocation", stdoutRest);
      printSection("stderr of the worker after its last invocation", stderrRest);
    }
    const std::size_t extra = strayResponses_ + worker_.QueuedResponses() + worker_.DroppedResponses();
    if (extra > 0) {
      err_ << "ozo-invoke: the worker sent " << plural(extra, "response") << " no request asked for\n";
      ++failures_;
    }
  }

  void printSummary(Clock::duration wall) {
    std::vector<std::chrono::microseconds> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t count = invocationCount_;
    const double seconds = std::chrono::duration<double>(wall).count();
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.0f", seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
    err_ << "ozo-invoke: " << plural(count, "invocation") << ", " << failures_ << " failed, " << rate
         << " per second, median " << formatMilliseconds(quantile(sorted, 0.5)) << ", p99 "
         << formatMilliseconds(quantile(sorted, 0.99)) << peakMemory() << '\n';
  }

  const Options& options_;
  const host::FunctionDescription function_;
  const Credentials credentials_;
  host::Worker worker_;
  std::ostream& out_;
  std::ostream& err_;
  const std::chrono::milliseconds grace_;
  ExchangeRules rules_;
  std::string lastId_;  // the last request sent
  std::vector<std::chrono::microseconds> latencies_;
  std::size_t invocationCount_ = 0;
  std::size_t failures_ = 0;
  std::size_t notSent_ = 0;
  std::size_t strayResponses_ = 0;
  bool stdinLeft_ = false;
  bool failurePrinted_ = false;
  bool hintPrinted_ = false;
  bool workerGone_ = false;       // killed, or ended during an invocation
  bool responsesEnded_ = false;  // the worker's side ended, an answer given
  bool workerDied_ = false;
};

}  // namespace

int runInvocations(const Options& options, int in, std::ostream& out, std::ostream& err) {
  // Event files are read before anything starts.
  std::vector<std::string> files;
  for (const EventSpec& spec : options.events) {
    if (spec.source != EventSource::kFile) continue;
    Result<std::string> bytes = readEventFile(spec.value, in);
    if (!bytes.ok()) {
      err << "ozo-invoke: " << bytes.error().message() << '\n';
      return kExitUsage;
    }
    files.push_back(std::move(bytes).value());
  }
  Result<std::string> executable = resolveExecutable(options.function);
  if (!executable.ok()) {
    err << "ozo-invoke: cannot start the worker: " << executable.error().message() << '\n';
    return kExitWorkerDied;
  }
  Credentials credentials = credentialsFromEnvironment();
  // A core dump of ozo-invoke would hold them.
  if (!credentials.accessKeySecret.empty() || !credentials.securityToken.empty()) ::prctl(PR_SET_DUMPABLE, 0);
  const host::FunctionDescription function = describeFunction(options, *executable);
  Result<host::Worker> worker = host::Worker::Start(workerOptions(options, *executable, function));
  if (!worker.ok()) {
    err << "ozo-invoke: cannot start the worker: " << worker.error().message() << '\n';
    return kExitWorkerDied;
  }
  killWorkerOnInterrupt(worker->pid());
  Invoker invoker(options, function, std::move(credentials), std::move(worker).value(), out, err);
  return invoker.run(files, in);
}

}  // namespace ozo::invoke
