// The host's side of the runtime protocol: starts a function executable as a
// worker process, sends it requests, reads its responses and captures its
// standard output and error split per invocation. Single-threaded: a Worker
// does all its I/O in the calling thread, inside whichever call is waiting.
#ifndef OZO_HOST_WORKER_H_
#define OZO_HOST_WORKER_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/captured_output.h"
#include "host/environment.h"
#include "ozo/client.h"
#include "ozo/error.h"

namespace ozo::host {

// Every wait takes a timeout; running out of it is a kSystem error whose
// sys_errno() is ETIMEDOUT. The worker is left as it was.
using Timeout = std::chrono::milliseconds;

// How requests and responses travel between host and worker.
enum class Transport {
  kPipes,       // one pipe each way, on invokeFd and responseFd
  kSocketPair,  // one stream socket for both directions, on invokeFd
};

// What the host keeps of what a worker sends. Every byte a worker writes
// is read as it comes, so a worker never blocks on the host; what exceeds
// these bounds is counted, not kept.
struct HostLimits {
  // Bytes of one response line, line feed excluded. A longer line is
  // skipped to its line feed and received as a kMessageTooLong error.
  std::size_t responseLine = 8u << 20;
  // Bytes of each standard stream held until taken or discarded.
  std::size_t heldOutput = 4u << 20;
};

// How to start a worker.
struct WorkerOptions {
  std::string executable;          // path of the program to run
  std::vector<std::string> argv;   // full argv, argv[0] included; empty: {executable}
  Environment environment;         // exactly what the worker sees
  Transport transport = Transport::kPipes;
  int invokeFd = 3;                // worker's descriptor number for requests
  int responseFd = 4;              // worker's descriptor for responses (kPipes only)
  bool passInvokeFd = true;        // false: invokeFd is left closed in the worker
  bool nonBlockingWorkerFds = false;  // O_NONBLOCK on the worker's invoke/response side
  // The kernel kills the worker (SIGKILL) when the thread that started it
  // ends, and so when the host dies however it does: started by fork and
  // exec instead of posix_spawn. The starting thread must outlive the
  // worker.
  bool endsWithHost = false;
  HostLimits limits;
};

// What the function is, for the YAL_ variables.
struct FunctionDescription {
  std::string codeRoot;
  std::string jev;
  std::string name;
  std::string version;
  std::int64_t memoryMB = 128;
  std::string handler;
};

// The eight YAL_ variables for `function` served over the descriptors of
// `options` (no YAL_OZO_RESPONSE_PIPE for a socket pair), on top of `base`.
Environment WorkerEnvironment(const FunctionDescription& function, const WorkerOptions& options,
                              Environment base = {});

// One response line as it arrived, with the number of markers each standard
// stream had delivered by then, counted from the worker's start: a runtime
// that marks the end of an invocation before answering shows at least
// n + 1 of each for response n.
struct Response {
  std::string line;  // without its line feed
  InvokeResponse message;
  std::size_t stdoutMarkers = 0;
  std::size_t stderrMarkers = 0;
  bool terminated = true;  // false: the worker's side ended before a line feed
};

// How a worker ended.
struct ExitStatus {
  bool exited = false;  // called exit; `code` is set
  int code = 0;
  int signal = 0;       // killed by this signal when !exited
};

// Resources the worker used: peak resident set and CPU time.
struct ResourceUsage {
  std::int64_t peakRssKiB = 0;  // 0: never sampled while the worker lived
  std::chrono::microseconds userCpu{0};
  std::chrono::microseconds systemCpu{0};
};

// A running (or ended) worker process and the host's ends of its
// descriptors. Move-only. The worker leads a process group of its own:
// signals go to the whole group, and once the worker has ended, whatever
// is left of its group is killed with SIGKILL when it is reaped, so no
// descendant outlives it holding its pipes. Every wait also watches for
// the worker's end: then the worker is reaped, what its streams hold is
// read, and the host closes its ends. Destroying a worker that has not
// been reaped kills its group and reaps it. Starting a worker ignores
// SIGPIPE in the host process for good, so that a gone worker shows as
// EPIPE errors.
class Worker {
 public:
  static Result<Worker> Start(const WorkerOptions& options);

  Worker(Worker&&) noexcept;
  Worker& operator=(Worker&&) noexcept;
  ~Worker();

  // The worker's process id, which is also its process group's id.
  pid_t pid() const noexcept;

  // Encodes `request` as one line and writes it. Waits up to `timeout` for
  // the worker to take every byte, reading responses and output meanwhile,
  // so a worker blocked on a full pipe never blocks the host.
  Error Send(const InvokeRequest& request, Timeout timeout);
  // Writes `bytes` as they are: malformed lines, partial lines.
  Error SendRaw(std::string_view bytes, Timeout timeout);

  // The next response, in arrival order. Fails with EndOfInput() once the
  // worker closed its side or ended with no line pending, with kDecode for
  // a line that is not a response, with kMessageTooLong for a line over
  // HostLimits::responseLine (either line is consumed), or on timeout.
  Result<Response> Receive(Timeout timeout);
  // Responses received and not yet taken by Receive.
  std::size_t QueuedResponses() const noexcept;
  // Responses dropped because the queue already held responseLine bytes:
  // a worker answering requests never sent.
  std::size_t DroppedResponses() const noexcept;
  // Bytes of a response line begun and not yet ended by a line feed.
  std::size_t PendingResponseBytes() const noexcept;

  // Reads responses and output for `duration`, or until every stream ended.
  // With zero, reads only what is ready now: a caller with a poll loop of
  // its own waits on PollDescriptors() and then calls Pump(0ms).
  Error Pump(Timeout duration);
  // The descriptors the host reads (and the worker's pidfd, when the
  // system has them); valid until the Worker is next used.
  std::vector<int> PollDescriptors() const;

  // Ends the request direction: the worker reads end of input. With a
  // socket pair only the host's sending half is shut.
  Error CloseInvoke();
  // Closes the host's reading end of responses: the worker's next response
  // write fails with EPIPE.
  Error CloseResponseReader();
  // Closes the host's reading end of a standard stream: the worker's next
  // write to it raises SIGPIPE.
  Error CloseOutputReader(StandardStream stream);

  const CapturedOutput& Output(StandardStream stream) const noexcept;
  const CapturedOutput& Stdout() const noexcept { return Output(StandardStream::kStdout); }
  const CapturedOutput& Stderr() const noexcept { return Output(StandardStream::kStderr); }
  // Forgets what both standard streams delivered so far, so a long run keeps
  // only what came since. Whether a stream ended is kept.
  void DiscardOutput() noexcept;
  // Removes from `stream` the bytes up to its `markers`-th marker in the
  // window and returns them; the markers between stay in them as zero
  // bytes. With fewer markers in the window, takes every byte delivered.
  OutputChunk TakeOutput(StandardStream stream, std::size_t markers = 1);
  // Reads output and responses until each standard stream holds at least
  // `count` markers or has ended. Fails on timeout (the marker a response
  // follows can lag it when a stream has more than a round's worth queued).
  Error AwaitMarkers(std::size_t count, Timeout timeout);

  // Sends `signal` to the worker's process group, unless it was reaped.
  Error Kill(int signal);
  // Whether the worker has been reaped; WaitExit then returns at once.
  bool Reaped() const noexcept;

  // Waits up to `timeout` for the worker to end, reading its streams
  // meanwhile, and reaps it. Once reaped, returns the same status again at
  // once.
  Result<ExitStatus> WaitExit(Timeout timeout);

  // While the worker runs: its peak RSS (VmHWM) and CPU time so far, from
  // /proc. Once reaped: the CPU time the kernel reported for it, and the
  // highest VmHWM sampled while it lived (the host samples it every 100 ms
  // of waiting, when the worker's input is closed and before a signal).
  Result<ResourceUsage> Usage() const;

  struct State;

 private:
  explicit Worker(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ozo::host

#endif  // OZO_HOST_WORKER_H_
