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
#include <deque>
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

class Worker;

// One of the worker's captured standard streams.
enum class StandardStream { kStdout, kStderr };

// Bytes taken from a standard stream: what the worker wrote up to a marker.
struct OutputChunk {
  std::string bytes;          // the bytes held; markers inside it stay zero bytes
  std::uint64_t omitted = 0;  // bytes not held (over HostLimits::heldOutput)
  std::size_t markers = 0;    // markers taken with it; 0: none had come
};

// What a standard stream delivered since its bytes were last taken or
// discarded (the window), split at the runtime's zero-byte
// end-of-invocation markers. The window holds at most heldOutput bytes: a
// chunk (the bytes between two markers) keeps a prefix, and what follows
// once the bound is reached is only counted. Past kMaxChunks chunks, a
// marker becomes a zero byte of the last chunk. Splitting costs linear
// time in the bytes delivered; views are valid until the Worker is next
// used.
class CapturedOutput {
 public:
  static constexpr std::size_t kMaxChunks = 1 << 16;

  // The window's held bytes, markers included as zero bytes (built anew).
  std::string bytes() const;
  // Markers in the window.
  std::size_t markerCount() const noexcept { return markers_; }
  // Markers taken or discarded before the window: a response's marker
  // stamps minus this are markers in the window.
  std::size_t markersTaken() const noexcept { return markersTaken_; }
  // The held bytes of chunk `i`, marker excluded; empty past the last.
  std::string_view chunk(std::size_t i) const;
  // Held bytes after the last marker: the current invocation's, or what
  // the worker wrote outside any.
  std::string_view pending() const noexcept { return open_.held; }
  // Bytes of the window not held.
  std::uint64_t omitted() const noexcept;
  // Every byte the stream delivered since the worker started.
  std::uint64_t delivered() const noexcept { return delivered_; }
  // The worker's side is closed (end of input), or the host closed its own.
  bool ended() const noexcept { return ended_; }

 private:
  // Fed only by the Worker that owns it.
  friend class Worker;
  struct Chunk {
    std::string held;
    std::uint64_t omitted = 0;  // bytes after `held`, not kept
    std::size_t markers = 0;    // markers that end it (0 for the open one)
  };
  explicit CapturedOutput(std::size_t limit) : limit_(limit) {}
  void append(std::string_view data);
  void addTo(Chunk& chunk, std::string_view piece);
  void closeOpenChunk();
  void discard() noexcept;
  OutputChunk take(std::size_t markers);

  std::size_t limit_;
  std::deque<Chunk> closed_;
  Chunk open_;
  std::size_t heldBytes_ = 0;
  std::size_t markers_ = 0;
  std::size_t markersTaken_ = 0;
  std::uint64_t delivered_ = 0;
  bool ended_ = false;
};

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

#endif  // OZO_TOOLS_HOST_HOST_H_
