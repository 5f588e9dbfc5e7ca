// The exchange leaves the worker as the host library left it, except where
// the worker can no longer be trusted with the next request: killed at the
// timeout, reaped once it ended, or marked out of step or without answers
// for its owner to replace. Texts name sizes and limits as the options do,
// and pass the worker's own words through visible().
#include "tools/ozo-invoke/exchange.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "ozo/internal/failure_headings.h"
#include "ozo/internal/host_wire.h"
#include "tools/ozo-invoke/crash_frames.h"
#include "tools/ozo-invoke/launch.h"

namespace ozo::invoke {
namespace {

using Clock = std::chrono::steady_clock;
using host::StandardStream;
using namespace std::chrono_literals;

// A response can overtake the markers when a stream has more queued than
// the host reads in one round; they follow within this (or the timeout).
constexpr auto kMarkerGrace = 1s;
// While an answer is awaited, a stop is looked for this often.
constexpr auto kStopCheck = 100ms;

bool isTimeout(const Error& error) { return error.code() == ErrorCode::kSystem && error.sys_errno() == ETIMEDOUT; }

host::Timeout timeLeft(Clock::time_point deadline) {
  return std::max(std::chrono::ceil<host::Timeout>(deadline - Clock::now()), host::Timeout(0));
}

std::chrono::microseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

std::string_view lineAt(std::string_view text, int index) {
  for (; index > 0; --index) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
  return text.substr(0, text.find('\n'));
}

bool opensCrashReport(std::string_view line) {
  return line.starts_with(internal::kSignalHeading) &&
         line.substr(internal::kSignalHeading.size()).starts_with(internal::kSignalNamePrefix);
}

class Exchange {
 public:
  Exchange(host::Worker& worker, const ExchangeRules& rules)
      : worker_(worker), rules_(rules), grace_(exitGrace(rules.timeout)) {}

  CallResult run(std::string_view line, std::string_view id, std::string_view previousId) {
    result_.workerPid = worker_.pid();
    const auto start = Clock::now();
    const auto deadline = start + rules_.timeout;
    if (Error sent = worker_.SendRaw(line, rules_.timeout); !sent.ok()) {
      if (isTimeout(sent)) return timeOut("its request was not taken");
      return loseWorker("before it took the request (" + visible(sent.message()) + ")");
    }
    result_.sent = true;
    for (;;) {
      if (Clock::now() >= deadline) return timeOut("it did not answer");
      if (rules_.stopping && rules_.stopping()) {
        result_.problem = "the server stopped before it answered; the worker was killed";
        return kill(CallOutcome::kWorkerDied);
      }
      const host::Timeout wait = rules_.stopping ? std::min<host::Timeout>(timeLeft(deadline), kStopCheck)
                                                 : timeLeft(deadline);
      Result<host::Response> response = worker_.Receive(wait);
      result_.elapsed = since(start);
      if (response.ok()) {
        const bool late = !previousId.empty() && previousId != id && response->message.RequestID == previousId;
        if (late && response->terminated) {
          ++result_.strayResponses;
          continue;
        }
        return answer(std::move(response).value(), id, deadline);
      }
      const Error& error = response.error();
      if (isTimeout(error)) continue;
      if (error.code() == ErrorCode::kDecode) {
        return refuseAnswer("the worker's answer is not a response line (" + visible(error.message()) + ")", deadline);
      }
      if (error.code() == ErrorCode::kMessageTooLong) {
        return refuseAnswer("its response line is longer than --max-response " + formatBytes(rules_.maxResponse) +
                                " and was skipped",
                            deadline);
      }
      return loseWorker("during the invocation");
    }
  }

 private:
  CallResult answer(host::Response response, std::string_view id, Clock::time_point deadline) {
    result_.answered = true;
    result_.responseLine = std::move(response.line);
    result_.response = std::move(response.message);
    InvokeResponse& message = result_.response;
    if (!response.terminated) {
      result_.outcome = CallOutcome::kBadResponse;
      result_.worker = WorkerState::kNoAnswers;
      result_.problem = "its response line is unterminated: the worker's side ended before a line feed";
    } else if (message.RequestID != id) {
      result_.outcome = CallOutcome::kBadResponse;
      result_.worker = WorkerState::kOutOfStep;
      result_.problem = "the response names request \"" + visible(message.RequestID) + "\"";
    } else {
      result_.outcome = CallOutcome::kAnswered;
    }
    takeInvocationOutput(&response, deadline);
    if (!message.Success && isAbnormalFailure(message.FuncError)) {
      message.FuncError = resolveCrashFrames(message.FuncError);
    }
    if (result_.outcome == CallOutcome::kAnswered && !message.Success && isCrashReport(message.FuncError)) {
      // The runtime answers a crash, then dies of the signal.
      if (Result<host::ExitStatus> status = worker_.WaitExit(grace_); status.ok()) {
        result_.afterwards = "the worker then " + describeExit(*status);
        result_.worker = WorkerState::kEnded;
      }
    }
    return std::move(result_);
  }

  // An answer that answers nothing; the worker serves on.
  CallResult refuseAnswer(std::string problem, Clock::time_point deadline) {
    result_.outcome = CallOutcome::kBadResponse;
    result_.problem = std::move(problem);
    takeInvocationOutput(nullptr, deadline);
    return std::move(result_);
  }

  CallResult timeOut(std::string_view what) {
    result_.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(rules_.timeout);
    result_.problem = std::string(what) + " within " + formatDuration(rules_.timeout) + "; the worker was killed";
    return kill(CallOutcome::kTimedOut);
  }

  CallResult kill(CallOutcome outcome) {
    result_.outcome = outcome;
    const std::size_t begun = worker_.PendingResponseBytes();
    (void)worker_.Kill(SIGKILL);
    if (Result<host::ExitStatus> status = worker_.WaitExit(grace_); !status.ok()) {
      result_.problem += "; it could not be reaped: " + status.error().message();
    }
    // The line it had begun is queued last, unterminated, now that its
    // side ended; any before it answered no request.
    std::size_t late = worker_.QueuedResponses();
    if (begun > 0 && late > 0) --late;
    result_.strayResponses += late;
    while (worker_.QueuedResponses() > 0) (void)worker_.Receive(0ms);
    if (begun > 0) {
      result_.problem +=
          "; it had begun a response line of " + formatBytes(begun) + " and never ended it with a line feed";
    }
    return ended();
  }

  CallResult loseWorker(const std::string& when) {
    result_.outcome = CallOutcome::kWorkerDied;
    Result<host::ExitStatus> status = worker_.WaitExit(grace_);
    if (status.ok()) {
      result_.problem = "the worker " + describeExit(*status) + " " + when;
    } else {
      (void)worker_.Kill(SIGKILL);
      (void)worker_.WaitExit(grace_);
      result_.problem = "the worker closed its response stream " + when + " and did not end within " +
                        formatDuration(grace_) + ", so it was killed";
    }
    return ended();
  }

  CallResult ended() {
    result_.worker = WorkerState::kEnded;
    result_.stdoutChunk = worker_.TakeOutput(StandardStream::kStdout, SIZE_MAX);
    result_.stderrChunk = worker_.TakeOutput(StandardStream::kStderr, SIZE_MAX);
    return std::move(result_);
  }

  // The invocation's output: each stream's bytes up to the last marker it
  // had delivered when the response came, or else up to its next marker.
  void takeInvocationOutput(const host::Response* response, Clock::time_point deadline) {
    auto inWindow = [&](StandardStream stream, std::size_t stamp) {
      const std::size_t taken = worker_.Output(stream).markersTaken();
      return stamp > taken ? stamp - taken : 0;
    };
    std::size_t outMarkers = response == nullptr ? 0 : inWindow(StandardStream::kStdout, response->stdoutMarkers);
    std::size_t errMarkers = response == nullptr ? 0 : inWindow(StandardStream::kStderr, response->stderrMarkers);
    if (outMarkers == 0 || errMarkers == 0) {
      // Without markers (a worker that does not write them), the chunk is
      // everything so far, which is still the best attribution there is.
      (void)worker_.AwaitMarkers(1, std::min<host::Timeout>(kMarkerGrace, timeLeft(deadline)));
      outMarkers = std::max<std::size_t>(outMarkers, 1);
      errMarkers = std::max<std::size_t>(errMarkers, 1);
    }
    result_.stdoutChunk = worker_.TakeOutput(StandardStream::kStdout, outMarkers);
    result_.stderrChunk = worker_.TakeOutput(StandardStream::kStderr, errMarkers);
  }

  host::Worker& worker_;
  const ExchangeRules& rules_;
  const std::chrono::milliseconds grace_;
  CallResult result_;
};

}  // namespace

bool isCrashReport(std::string_view error) {
  return opensCrashReport(lineAt(error, 0)) && lineAt(error, 1).starts_with(internal::kStackTraceHeading);
}

bool isAbnormalFailure(std::string_view error) {
  const std::string_view first = lineAt(error, 0);
  if (!first.starts_with(internal::kStackTraceHeading) && !first.starts_with(internal::kNoHandlerHeading) &&
      !first.starts_with(internal::kExceptionTypeHeading) && !opensCrashReport(first)) {
    return false;
  }
  // The report's own heading, within its first lines.
  for (int line = 0; line < 4; ++line) {
    if (lineAt(error, line).starts_with(internal::kStackTraceHeading)) return true;
  }
  return false;
}

bool encodeRequestLine(const InvokeRequest& request, std::string& line, CallResult& refused) {
  line.clear();
  internal::encodeRequest(request, line);
  std::string tooLong = lineTooLong(line.size());
  if (tooLong.empty()) return true;
  refused.outcome = CallOutcome::kTooLong;
  refused.problem = "not sent: " + tooLong;
  return false;
}

CallResult runExchange(host::Worker& worker, std::string_view line, std::string_view id, std::string_view previousId,
                       const ExchangeRules& rules) {
  return Exchange(worker, rules).run(line, id, previousId);
}

}  // namespace ozo::invoke
