#include "tools/ozo-invoke/invoker.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ozo/client.h"
#include "ozo/internal/wire.h"
#include "tools/host/host.h"
#include "tools/ozo-invoke/crash_frames.h"
#include "tools/ozo-invoke/launch.h"

namespace ozo::invoke {
namespace {

using Clock = std::chrono::steady_clock;
using host::StandardStream;
using namespace std::chrono_literals;

// How long a worker gets to end once its input or its response stream ended
// before it is killed.
constexpr auto kExitGrace = 5s;
// A response can overtake the markers when a stream has more queued than
// the host reads in one round; they follow within this.
constexpr auto kMarkerGrace = 1s;

Result<std::string> readEventFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error::FromErrno("read", "--event-file " + path, errno);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return Error::FromErrno("read", "--event-file " + path, EIO);
  if (bytes.ends_with('\n')) bytes.pop_back();
  return bytes;
}

Result<std::vector<std::string>> loadEvents(const std::vector<EventSpec>& specs, std::istream& in) {
  std::vector<std::string> events;
  for (const EventSpec& spec : specs) {
    switch (spec.source) {
      case EventSource::kText:
        events.push_back(spec.value);
        break;
      case EventSource::kFile: {
        Result<std::string> bytes = readEventFile(spec.value);
        if (!bytes.ok()) return bytes.error();
        events.push_back(std::move(bytes).value());
        break;
      }
      case EventSource::kStdin:
        // As the runtime reads lines: one carriage return before the line
        // feed is not part of the line.
        for (std::string line; std::getline(in, line);) {
          if (line.ends_with('\r')) line.pop_back();
          events.push_back(std::move(line));
        }
        break;
    }
  }
  return events;
}

bool isTimeout(const Error& error) {
  return error.code() == ErrorCode::kSystem && error.sys_errno() == ETIMEDOUT;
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

enum class Outcome {
  kSucceeded,
  kFailed,    // an error response, a response that makes no sense, or not sent
  kTimedOut,  // the worker was killed
  kLost,      // the worker ended before answering
};

struct Invocation {
  std::string id;
  Outcome outcome = Outcome::kFailed;
  std::chrono::microseconds elapsed{0};
  bool answered = false;  // `response` and `responseLine` hold the answer
  std::string responseLine;
  InvokeResponse response;
  std::string stdoutBytes;
  std::string stderrBytes;
  std::string problem;  // what went wrong besides an error response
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
        err_(err) {}

  int run(const std::vector<std::string>& events) {
    const auto start = Clock::now();
    const std::size_t sent = invokeAll(events);
    const auto wall = Clock::now() - start;
    const std::size_t planned = events.size() * static_cast<std::size_t>(options_.repeat);
    if (sent < planned) err_ << "ozo-invoke: " << plural(planned - sent, "invocation") << " not sent\n";
    finishWorker();
    if (options_.repeat > 1) printSummary(wall);
    if (workerDied_) return kExitWorkerDied;
    return failures_ > 0 ? kExitFailed : kExitSucceeded;
  }

 private:
  // Returns how many invocations were made; stops early once the worker
  // is gone.
  std::size_t invokeAll(const std::vector<std::string>& events) {
    std::size_t made = 0;
    for (const std::string& event : events) {
      for (std::int64_t round = 0; round < options_.repeat; ++round) {
        const Invocation invocation = invoke(event);
        ++made;
        record(invocation, round == 0);
        if (invocation.outcome == Outcome::kTimedOut || invocation.outcome == Outcome::kLost) return made;
      }
    }
    return made;
  }

  Result<std::string> nextRequestId() const {
    if (!options_.requestId.empty()) return options_.requestId;
    return randomUuid();
  }

  Invocation invoke(std::string_view event) {
    Invocation invocation;
    Result<std::string> id = nextRequestId();
    if (!id.ok()) {
      invocation.problem = "not sent: " + id.error().message();
      return invocation;
    }
    invocation.id = std::move(id).value();
    std::string line;
    internal::encodeRequest(
        makeRequest(invocation.id, event, options_.clientContext, credentials_, function_, options_.timeout), line);
    if (std::string tooLong = lineTooLong(line.size()); !tooLong.empty()) {
      invocation.problem = "not sent: " + tooLong;
      return invocation;
    }
    const auto start = Clock::now();
    const auto deadline = start + options_.timeout;
    if (Error sent = worker_.SendRaw(line, options_.timeout); !sent.ok()) {
      if (isTimeout(sent)) return timeOut(std::move(invocation));
      return loseWorker(std::move(invocation), "the request could not be sent (" + sent.message() + ")");
    }
    const auto left = std::max(std::chrono::ceil<host::Timeout>(deadline - Clock::now()), host::Timeout(0));
    Result<host::Response> response = worker_.Receive(left);
    invocation.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    if (response.ok()) return answer(std::move(invocation), std::move(response).value());
    const Error& error = response.error();
    if (isTimeout(error)) return timeOut(std::move(invocation));
    if (error.code() == ErrorCode::kDecode) {
      invocation.problem = "the worker's answer is not a response line (" + error.message() + ")";
      takeInvocationOutput(invocation);
      return invocation;
    }
    return loseWorker(std::move(invocation), "its response stream ended");
  }

  Invocation answer(Invocation invocation, host::Response response) {
    invocation.answered = true;
    invocation.responseLine = std::move(response.line);
    invocation.response = std::move(response.message);
    if (invocation.response.RequestID != invocation.id) {
      invocation.problem = "the response names request " + invocation.response.RequestID;
    } else if (invocation.response.Success) {
      invocation.outcome = Outcome::kSucceeded;
    }
    takeInvocationOutput(invocation);
    return invocation;
  }

  Invocation timeOut(Invocation invocation) {
    invocation.outcome = Outcome::kTimedOut;
    invocation.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(options_.timeout);
    (void)worker_.Kill(SIGKILL);
    Result<host::ExitStatus> status = worker_.WaitExit(kExitGrace);
    invocation.problem = status.ok() ? "the worker was killed" : "the worker could not be reaped: " + status.error().message();
    workerGone_ = true;
    takeRemainingOutput(invocation);
    return invocation;
  }

  Invocation loseWorker(Invocation invocation, std::string why) {
    invocation.outcome = Outcome::kLost;
    Result<host::ExitStatus> status = worker_.WaitExit(kExitGrace);
    if (!status.ok()) {
      why += "; the worker did not end, so it was killed";
      (void)worker_.Kill(SIGKILL);
      status = worker_.WaitExit(kExitGrace);
    }
    invocation.problem = why + ": " + (status.ok() ? "the worker " + describeExit(*status) : status.error().message());
    workerGone_ = true;
    takeRemainingOutput(invocation);
    return invocation;
  }

  void takeInvocationOutput(Invocation& invocation) {
    // Without markers (a worker that does not write them), the chunk is
    // everything so far, which is still the best attribution there is.
    (void)worker_.AwaitMarkers(1, kMarkerGrace);
    invocation.stdoutBytes = worker_.TakeOutput(StandardStream::kStdout).bytes;
    invocation.stderrBytes = worker_.TakeOutput(StandardStream::kStderr).bytes;
  }

  std::string takeAll(StandardStream stream) {
    return worker_.TakeOutput(stream, SIZE_MAX).bytes;
  }

  void takeRemainingOutput(Invocation& invocation) {
    invocation.stdoutBytes = takeAll(StandardStream::kStdout);
    invocation.stderrBytes = takeAll(StandardStream::kStderr);
  }

  void record(const Invocation& invocation, bool firstOfEvent) {
    const bool succeeded = invocation.outcome == Outcome::kSucceeded;
    const bool workerEnded = invocation.outcome == Outcome::kTimedOut || invocation.outcome == Outcome::kLost;
    const bool detailed = options_.repeat == 1 || workerEnded || (!succeeded && !failurePrinted_);
    ++invocationCount_;
    if (!succeeded) {
      ++failures_;
      failurePrinted_ = failurePrinted_ || detailed;
    }
    if (invocation.outcome == Outcome::kLost) workerDied_ = true;
    if (invocation.answered) latencies_.push_back(invocation.elapsed);
    // Output matters most when the worker died: it usually says why.
    const bool relay = detailed && (!options_.quiet || invocation.outcome == Outcome::kLost);
    if (relay) {
      printSection("stdout of " + invocation.id, invocation.stdoutBytes);
      printSection("stderr of " + invocation.id, invocation.stderrBytes);
    }
    if (firstOfEvent) printResult(invocation);
    if (!detailed) return;
    if (invocation.answered && !invocation.response.Success) {
      printSection("error of " + invocation.id,
                   invocation.response.FuncError.empty() ? "(no error text)"
                                                         : resolveCrashFrames(invocation.response.FuncError));
    }
    if (!succeeded || !options_.quiet) printReport(invocation);
    if (invocation.answered && !succeeded && options_.handler == "_default_" && !hintPrinted_) {
      // The most common first mistake: most functions register no "_default_".
      err_ << "ozo-invoke: the worker ran handler \"_default_\"; name the function's handler with --handler NAME\n";
      hintPrinted_ = true;
    }
  }

  void printResult(const Invocation& invocation) {
    if (options_.json && invocation.answered) {
      out_ << invocation.responseLine << '\n';
    } else if (invocation.outcome == Outcome::kSucceeded) {
      out_ << invocation.response.FuncResult << '\n';
    } else {
      return;
    }
    out_.flush();
  }

  void printSection(const std::string& title, std::string_view bytes) {
    if (bytes.empty()) return;
    err_ << "--- " << title << " ---\n" << bytes;
    if (!bytes.ends_with('\n')) err_ << '\n';
  }

  void printReport(const Invocation& invocation) {
    std::string line = "ozo-invoke: request " + invocation.id + " ";
    switch (invocation.outcome) {
      case Outcome::kSucceeded:
        line += "succeeded in " + formatMilliseconds(invocation.elapsed);
        break;
      case Outcome::kFailed:
        line += invocation.answered ? "failed in " + formatMilliseconds(invocation.elapsed) : "failed";
        break;
      case Outcome::kTimedOut:
        line += "timed out after " + formatMilliseconds(invocation.elapsed);
        break;
      case Outcome::kLost:
        line += "was lost";
        break;
    }
    if (!invocation.problem.empty()) line += ": " + invocation.problem;
    if (Result<host::ResourceUsage> usage = worker_.Usage(); usage.ok()) {
      line += "; peak memory " + formatMemory(usage->peakRssKiB);
    }
    err_ << line << '\n';
  }

  // Ends the worker's input and expects it to exit with status 0, relaying
  // what it wrote after its last invocation.
  void finishWorker() {
    if (!workerGone_) {
      (void)worker_.CloseInvoke();
      Result<host::ExitStatus> status = worker_.WaitExit(kExitGrace);
      if (!status.ok()) {
        err_ << "ozo-invoke: the worker did not exit within 5 s of the end of its input; killing it\n";
        (void)worker_.Kill(SIGKILL);
        status = worker_.WaitExit(kExitGrace);
        workerDied_ = true;
      } else if (!status->exited || status->code != 0) {
        err_ << "ozo-invoke: after its last invocation the worker " << describeExit(*status) << '\n';
        workerDied_ = true;
      }
    }
    const bool relay = !options_.quiet || workerDied_;
    const std::string stdoutRest = takeAll(StandardStream::kStdout);
    const std::string stderrRest = takeAll(StandardStream::kStderr);
    if (relay) {
      printSection("stdout of the worker after its last invocation", stdoutRest);
      printSection("stderr of the worker after its last invocation", stderrRest);
    }
    if (const std::size_t extra = worker_.QueuedResponses(); extra > 0) {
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
    std::string line = "ozo-invoke: " + plural(count, "invocation") + ", " + std::to_string(failures_) + " failed, " +
                       rate + " per second, median " + formatMilliseconds(quantile(sorted, 0.5)) + ", p99 " +
                       formatMilliseconds(quantile(sorted, 0.99));
    if (Result<host::ResourceUsage> usage = worker_.Usage(); usage.ok()) {
      line += "; peak memory " + formatMemory(usage->peakRssKiB);
    }
    err_ << line << '\n';
  }

  const Options& options_;
  const host::FunctionDescription function_;
  const Credentials credentials_;
  host::Worker worker_;
  std::ostream& out_;
  std::ostream& err_;
  std::vector<std::chrono::microseconds> latencies_;
  std::size_t invocationCount_ = 0;
  std::size_t failures_ = 0;
  bool failurePrinted_ = false;
  bool hintPrinted_ = false;
  bool workerGone_ = false;
  bool workerDied_ = false;
};

}  // namespace

int runInvocations(const Options& options, std::istream& in, std::ostream& out, std::ostream& err) {
  Result<std::vector<std::string>> events = loadEvents(options.events, in);
  if (!events.ok()) {
    err << "ozo-invoke: " << events.error().message() << '\n';
    return kExitUsage;
  }
  Result<std::string> executable = resolveExecutable(options.function);
  if (!executable.ok()) {
    err << "ozo-invoke: cannot start the worker: " << executable.error().message() << '\n';
    return kExitWorkerDied;
  }
  const host::FunctionDescription function = describeFunction(options, *executable);
  Result<host::Worker> worker = host::Worker::Start(workerOptions(options, *executable, function));
  if (!worker.ok()) {
    err << "ozo-invoke: cannot start the worker: " << worker.error().message() << '\n';
    return kExitWorkerDied;
  }
  Invoker invoker(options, function, credentialsFromEnvironment(), std::move(worker).value(), out, err);
  return invoker.run(*events);
}

}  // namespace ozo::invoke
