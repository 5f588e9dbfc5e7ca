// One invocation on one worker, as both of ozo-invoke's modes run it: the
// request line sent, the answer received and classified, a worker that
// overruns the timeout killed, one that ends reaped, and the invocation's
// output taken. The one-shot invoker and the pool differ only in what they
// do around it (event sources and reports; slots, queue, restarts, stop),
// so every outcome has one text in both.
#ifndef OZO_TOOLS_OZO_INVOKE_EXCHANGE_H_
#define OZO_TOOLS_OZO_INVOKE_EXCHANGE_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/worker.h"
#include "ozo/client.h"

namespace ozo::invoke {

// How long a worker gets to end, at most, once its input or its response
// stream ended or it reported a crash, before it is killed: kExitGrace,
// never longer than the invocation `timeout`.
inline constexpr std::chrono::milliseconds kExitGrace{2000};
constexpr std::chrono::milliseconds exitGrace(std::chrono::milliseconds timeout) {
  return timeout < kExitGrace ? timeout : kExitGrace;
}

enum class CallOutcome {
  kAnswered,     // `response` holds the worker's answer to this request
  kTooLong,      // the request line is longer than a worker accepts; not sent
  kTimedOut,     // the worker was killed at the timeout
  kWorkerDied,   // the worker ended (or its response stream did) before answering
  kNoWorker,     // no worker could be started for the call
  kBadResponse,  // the answer is not a response line, is too long, unterminated, or names another request
  kBusy,         // every worker was busy and the queue full; not sent
  kStopped,      // the pool stopped before the call was sent
};

// What the worker is fit for after an invocation.
enum class WorkerState {
  kServing,     // it takes the next request
  kOutOfStep,   // it answered a request it was not asked: replace it
  kNoAnswers,   // its response stream ended: it answers nothing more
  kEnded,       // it was killed or has ended, and is reaped
};

struct CallResult {
  CallOutcome outcome = CallOutcome::kStopped;
  WorkerState worker = WorkerState::kServing;
  bool sent = false;      // the worker took the whole request line
  bool answered = false;  // `responseLine` and `response` hold a decoded answer
  std::string responseLine;  // as the worker wrote it
  // The answer; a failure's error text has its crash frames resolved to
  // functions, files and lines.
  InvokeResponse response;
  // What went wrong, for every outcome but a kAnswered; what the worker
  // or the client supplied in it has passed through visible().
  std::string problem;
  std::string afterwards;  // how the worker ended right after answering, if it did
  host::OutputChunk stdoutChunk;  // what the worker wrote during the invocation
  host::OutputChunk stderrChunk;
  std::chrono::microseconds elapsed{0};  // from sending the request to its answer
  std::size_t strayResponses = 0;  // answers to earlier requests, dropped
  pid_t workerPid = -1;
  std::int64_t peakRssKiB = -1;  // the worker's VmHWM; -1: unknown
};

// The rules an invocation runs by.
struct ExchangeRules {
  std::chrono::milliseconds timeout{30000};
  std::size_t maxResponse = 0;  // HostLimits::responseLine, for the texts
  // Asked every 100 ms while the answer is awaited, when set: true ends
  // the wait and kills the worker.
  std::function<bool()> stopping;
};

// Whether a failed response's error text is the runtime's report of an
// abnormal failure (an exception escaping the handler, no handler, a crash)
// rather than a text the handler returned: its first line opens with one
// of the runtime's failure headings, and one of its first four lines with
// a stack trace's. And whether it reports a crash, after which the worker
// dies of the signal.
bool isAbnormalFailure(std::string_view error);
bool isCrashReport(std::string_view error);

// Encodes `request` as its line into `line`; false, with `refused` set to
// kTooLong and why, when no worker would accept it.
bool encodeRequestLine(const InvokeRequest& request, std::string& line, CallResult& refused);

// Sends `line` (the request `id`) to `worker` and waits for its answer.
// Answers naming `previousId`, the last request this worker was sent, are
// late duplicates: they are dropped and counted. Returns with the
// invocation's output taken; what is left of a worker that is gone is
// taken with it.
CallResult runExchange(host::Worker& worker, std::string_view line, std::string_view id, std::string_view previousId,
                       const ExchangeRules& rules);

}  // namespace ozo::invoke

#endif  // OZO_TOOLS_OZO_INVOKE_EXCHANGE_H_
