// A pool of warm workers of one function executable. Each worker serves
// one invocation at a time, run on the thread of the caller that got it
// (one caller at a time uses its host::Worker); callers wait in one
// bounded queue for the next free worker.
//
// The pool holds --workers workers in all, each serving one description
// of the function (handler, name, version, memory). A call takes a free
// worker that already serves its description; else it waits for a busy
// one of its description when an invocation has been taking less time
// than a restart adds to one, or restarts the least recently used free worker for itself. A
// freed worker goes first to a waiting call of its own description, but
// no call waits behind more than `workers` calls that came after it. So
// clients that alternate descriptions cost restarts only while more
// descriptions are in use than there are workers.
//
// A worker is started anew before a call when it has ended, when it
// answered a request it was not asked (out of step), or when the
// executable file was replaced since it started: then the old worker
// serves on until a worker has started from the new file. A start that
// fails is retried for a short while, as a file being replaced is missing,
// busy or not yet executable for a moment. A worker that overruns the
// timeout is killed; one that ends mid-invocation is reaped; either way the
// call is answered with the reason and the next call gets a new worker.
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

#include "host/worker.h"
#include "ozo/client.h"
#include "ozo/error.h"
#include "tools/ozo-invoke/exchange.h"

namespace ozo::invoke {

struct PoolOptions {
  std::string executable;  // the resolved path; watched for replacement
  std::size_t workers = 1;
  std::size_t queueLimit = 64;
  std::chrono::milliseconds timeout{30000};  // per invocation
  std::size_t maxResponse = 0;               // the workers' HostLimits::responseLine
  // How to start a worker that serves `function`.
  std::function<host::WorkerOptions(const host::FunctionDescription&)> workerOptions;
  // Lines about the workers themselves (one ended between invocations, one
  // was out of step, one did not stop), without a line feed, with what the
  // worker supplied made visible; called from the pool's threads, one at a
  // time.
  std::function<void(std::string_view)> log;
};

// One invocation asked of the pool.
struct Call {
  host::FunctionDescription function;
  InvokeRequest request;
};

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
