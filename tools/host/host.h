// The host's side of the runtime protocol: starts a function executable as a
// worker process, sends it requests, reads its responses and captures its
// standard output and error split per invocation. Single-threaded: a Worker
// does all its I/O in the calling thread, inside whichever call is waiting.
#ifndef OZO_TOOLS_HOST_HOST_H_
#define OZO_TOOLS_HOST_HOST_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ozo/client.h"
#include "ozo/error.h"

namespace ozo::host {

// Every wait takes a timeout; running out of it is a kSystem error whose
// sys_errno() is ETIMEDOUT. The worker is left as it was.
using Timeout = std::chrono::milliseconds;

// A worker's complete environment, in the order variables were first set.
// Nothing is inherited from the host unless copied in with FromProcess.
class Environment {
 public:
  // The host process's own environment, as a starting point.
  static Environment FromProcess();

  // Sets `name` to `value`, replacing an earlier value in place.
  Environment& Set(std::string_view name, std::string_view value);
  Environment& Unset(std::string_view name);
  // The value of `name`, or null; valid until the next change.
  const std::string* Find(std::string_view name) const;
  // "NAME=value" entries, as execve expects them.
  std::vector<std::string> Entries() const;

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// How requests and responses travel between host and worker.
enum class Transport {
  kPipes,       // one pipe each way, on invokeFd and responseFd
  kSocketPair,  // one stream socket for both directions, on invokeFd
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

class Worker;

// One of the worker's captured standard streams.
enum class StandardStream { kStdout, kStderr };

// Everything a standard stream delivered so far, split at the runtime's
// zero-byte end-of-invocation markers. Views are valid until the Worker is
// next used.
class CapturedOutput {
 public:
  // Every byte read, markers included.
  const std::string& bytes() const noexcept { return bytes_; }
  std::size_t markerCount() const noexcept { return markers_.size(); }
  // Bytes written during invocation `i` (< markerCount()), marker excluded.
  std::string_view chunk(std::size_t i) const;
  // Bytes after the last marker: the current invocation's, or what the
  // worker wrote outside any.
  std::string_view pending() const;
  // The worker's side is closed (end of input), or the host closed its own.
  bool ended() const noexcept { return ended_; }

 private:
  // Fed only by the Worker that owns it.
  friend class Worker;
  void append(std::string_view data);
  void discard() noexcept;
  std::string takeFirst();

  std::string bytes_;
  std::vector<std::size_t> markers_;  // offsets of the zero bytes
  bool ended_ = false;
};

// One response line as it arrived, with the number of markers each standard
// stream had delivered by then: a runtime that marks the end of an
// invocation before answering shows at least n + 1 of each for response n.
struct Response {
  std::string line;  // without its line feed
  InvokeResponse message;
  std::size_t stdoutMarkers = 0;
  std::size_t stderrMarkers = 0;
};

// How a worker ended.
struct ExitStatus {
  bool exited = false;  // called exit; `code` is set
  int code = 0;
  int signal = 0;       // killed by this signal when !exited
};

// Resources the worker used: peak resident set and CPU time.
struct ResourceUsage {
  std::int64_t peakRssKiB = 0;
  std::chrono::microseconds userCpu{0};
  std::chrono::microseconds systemCpu{0};
};

// A running (or ended) worker process and the host's ends of its
// descriptors. Move-only. Destroying a worker that has not been waited for
// kills it with SIGKILL and reaps it. Starting a worker ignores SIGPIPE in
// the host process for good, so that a gone worker shows as EPIPE errors.
class Worker {
 public:
  static Result<Worker> Start(const WorkerOptions& options);

  Worker(Worker&&) noexcept;
  Worker& operator=(Worker&&) noexcept;
  ~Worker();

  pid_t pid() const noexcept;

  // Encodes `request` as one line and writes it. Waits up to `timeout` for
  // the worker to take every byte, reading responses and output meanwhile,
  // so a worker blocked on a full pipe never blocks the host.
  Error Send(const InvokeRequest& request, Timeout timeout);
  // Writes `bytes` as they are: malformed lines, partial lines.
  Error SendRaw(std::string_view bytes, Timeout timeout);

  // The next response, in arrival order. Fails with EndOfInput() once the
  // worker closed its side with no line pending, with kDecode for a line
  // that is not a response (the line is consumed), or on timeout.
  Result<Response> Receive(Timeout timeout);
  // Responses received and not yet taken by Receive.
  std::size_t QueuedResponses() const noexcept;

  // Reads responses and output for `duration`, or until every stream ended.
  Error Pump(Timeout duration);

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
  // Forgets what both standard streams delivered so far, so a long run keeps
  // only what came since: bytes and markers restart from zero, as do the
  // marker stamps of later responses. Whether a stream ended is kept.
  void DiscardOutput() noexcept;
  const CapturedOutput& Stdout() const noexcept { return Output(StandardStream::kStdout); }
  const CapturedOutput& Stderr() const noexcept { return Output(StandardStream::kStderr); }
  // Removes the oldest invocation's bytes from `stream` and returns them,
  // marker excluded; with no marker yet, every byte delivered so far. What
  // is left keeps its markers: counts, and the marker stamps of later
  // responses, then run from it.
  std::string TakeChunk(StandardStream stream);
  // Reads output and responses until each standard stream holds at least
  // `count` markers or has ended. Fails on timeout (the marker a response
  // follows can lag it when a stream has more than a round's worth queued).
  Error AwaitMarkers(std::size_t count, Timeout timeout);

  // Sends `signal` to the worker, unless it was already reaped.
  Error Kill(int signal);

  // Waits up to `timeout` for the worker to end, reading its streams
  // meanwhile and then to their end, and reaps it. Once reaped, returns the
  // same status again at once.
  Result<ExitStatus> WaitExit(Timeout timeout);

  // While the worker runs: its peak RSS (VmHWM) and CPU time so far, from
  // /proc. Once reaped: what the kernel reported for it at its end.
  Result<ResourceUsage> Usage() const;

  struct State;

 private:
  explicit Worker(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ozo::host

#endif  // OZO_TOOLS_HOST_HOST_H_
