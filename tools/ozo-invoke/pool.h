// A pool of warm workers of one function executable. Each worker serves
// one invocation at a time, run on the thread of the caller that got it
// (one caller at a time uses its host::Worker); callers wait in one
// bounded first-in first-out queue for the next free worker. A worker is started anew before a call when it has
// ended, when the call describes the function differently (another
// handler, say), or when the executable file was replaced since it
// started. A worker that overruns the timeout is killed; one that ends
// mid-invocation is reaped; either way the call is answered with the
// reason and the next call gets a new worker.
#ifndef OZO_TOOLS_OZO_INVOKE_POOL_H_
#define OZO_TOOLS_OZO_INVOKE_POOL_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ozo/client.h"
#include "ozo/error.h"
#include "host/worker.h"

namespace ozo::invoke {

struct PoolOptions {
  std::string executable;  // the resolved path; watched for replacement
  std::size_t workers = 1;
  std::size_t queueLimit = 64;
  std::chrono::milliseconds timeout{30000};  // per invocation
  // How to start a worker that serves `function`.
  std::function<host::WorkerOptions(const host::FunctionDescription&)> workerOptions;
  // Lines about the workers themselves (one ended between invocations, one
  // did not stop), without a line feed; called from the pool's threads,
  // one at a time.
  std::function<void(std::string_view)> log;
};

// One invocation asked of the pool.
struct Call {
  host::FunctionDescription function;
  InvokeRequest request;
};

enum class CallOutcome {
  kAnswered,     // `response` holds the worker's answer to this request
  kTooLong,      // the request line is longer than a worker accepts; not sent
  kTimedOut,     // the worker was killed at the timeout
  kWorkerDied,   // the worker ended (or its response stream did) before answering
  kNoWorker,     // no worker could be started for the call
  kBadResponse,  // the answer is not a response line, or names another request
  kBusy,         // every worker was busy and the queue full; not sent
  kStopped,      // the pool stopped before the call was sent
};

struct CallResult {
  CallOutcome outcome = CallOutcome::kStopped;
  InvokeResponse response;
  std::string problem;      // what went wrong, for every outcome but kAnswered
  std::string afterwards;   // how the worker ended right after answering, if it did
  std::string stdoutBytes;  // what the worker wrote during the invocation
  std::string stderrBytes;
  std::uint64_t stdoutOmitted = 0;  // bytes past what the host keeps
  std::uint64_t stderrOmitted = 0;
  std::chrono::microseconds elapsed{0};  // from sending the request to its answer
  pid_t workerPid = -1;
  std::int64_t peakRssKiB = -1;  // the worker's VmHWM; -1: unknown
};

// Whether a failed response's error text is the runtime's report of an
// abnormal failure (an exception escaping the handler, no handler, a crash)
// rather than a text the handler returned: its first line starts with
// "stack trace", "no handler found" or "signal SIG", and one of its first
// four lines with "stack trace". And whether it reports a crash, after
// which the worker dies of the signal.
bool isAbnormalFailure(std::string_view error);
bool isCrashReport(std::string_view error);

class WorkerPool {
 public:
  // Starts every worker serving `function`, so the first calls find them
  // warm. Fails when one cannot be started.
  static Result<std::unique_ptr<WorkerPool>> Start(PoolOptions options, const host::FunctionDescription& function);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops the pool with no grace, if Stop was not called.
  ~WorkerPool();

  // Runs `call` on the calling thread with the first free worker, waiting
  // in line for one; kBusy at once when the line is full, kStopped when the
  // pool stops first. Safe from any number of threads.
  CallResult Run(const Call& call);

  // Stops taking calls and answers those waiting with kStopped; running
  // invocations may go on until `grace` is over, then their workers are
  // killed. Returns once every worker has ended. A second call does nothing.
  void Stop(std::chrono::milliseconds grace);

  std::size_t workers() const noexcept;

  struct Shared;

 private:
  explicit WorkerPool(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

}  // namespace ozo::invoke

#endif  // OZO_TOOLS_OZO_INVOKE_POOL_H_
