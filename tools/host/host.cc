/*
 * Starts a worker process, writes encoded requests to it, and gathers its newline-ended responses
 * together with the NUL-marked chunks of its standard output and error. Worker::Start builds the
 * descriptors and spawns the child; from then on the calls work on one Worker::State, with no lock
 * around it. There is no background reader: Send, Receive, Pump, AwaitMarkers and WaitExit move
 * data by calling pollOnce, which reads whatever streams are ready, whichever one the caller waits
 * for. Deadlines are fixed on the steady clock at entry and the remaining time is worked out again
 * before each wait. WaitExit reaps the child and then drains what is left, while destroying an
 * unreaped State kills the child.
 */
#include "tools/host/host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ozo/internal/wire.h"

extern char** environ;

namespace ozo::host {
namespace {

using Clock = std::chrono::steady_clock;

// Worker exit without pidfd support is noticed by polling at this pace.
constexpr int kReapTickMs = 10;
// One round reads at most this much from a stream, so a worker that never
// stops writing cannot keep the host away from its other streams.
constexpr std::size_t kRoundReadLimit = 1 << 20;

// Writing to a worker that has closed its end would otherwise kill the host with SIGPIPE; ignored,
// the write fails with EPIPE and SendRaw can return it. The setting is process-wide, and the
// static initializer makes it happen once.
void ignoreSigpipe() {
  static const bool ignored = [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGPIPE, &ignore, nullptr) == 0;
  }();
  (void)ignored;
}

Error timedOut(std::string_view what) { return Error::FromErrno("wait", what, ETIMEDOUT); }

// Whole milliseconds left, rounded up so a wait never ends just short of
// its deadline and spins.
int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // The cap keeps a very long timeout within int; a wait cut short by it just leads the caller's
  // loop to compute the time left again.
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
}

// Resetting to -1 makes a second call harmless and marks the slot as closed for the checks on
// negative descriptors elsewhere.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Error setNonBlocking(int fd, const char* name) {
  // The present flags are read first because F_SETFL replaces the whole set.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Error::FromErrno("fcntl", name, errno);
  }
  return Error();
}

std::chrono::microseconds toMicroseconds(const timeval& tv) {
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

// Close-on-exec by the kernel's own rule. -1 where pidfds do not exist.
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Descriptors made for one start; whatever is not handed over is closed.
struct Fds {
  int values[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  ~Fds() {
    for (int& fd : values) closeFd(fd);
  }
  // Hands ownership to the caller: the slot becomes -1, so the destructor skips it.
  int take(int i) { return std::exchange(values[i], -1); }
};
// Indexes into Fds::values. With a socket pair the two response slots stay -1, which is why the
// loops in Start skip negative entries.
enum FdSlot { kOutRead, kOutWrite, kErrRead, kErrWrite, kHostInvoke, kWorkerInvoke, kHostResponse, kWorkerResponse };

}  // namespace

// ---- Environment ----

Environment Environment::FromProcess() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The first '=' splits the entry, so "A=b=c" gives the name "A" and the value "b=c". Entries
    // without one are dropped.
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.Set(text.substr(0, eq), text.substr(eq + 1));
  }
  return env;
}

// Keeps one entry per name: a known name gets the new value in its old place, a new name goes to
// the end. Repeated names in the process environment therefore end with the last value.
Environment& Environment::Set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : vars_) {
    if (n == name) {
      v = value;
      return *this;
    }
  }
  vars_.emplace_back(std::string(name), std::string(value));
  return *this;
}

Environment& Environment::Unset(std::string_view name) {
  std::erase_if(vars_, [name](const auto& var) { return var.first == name; });
  return *this;
}

// The pointer leads into the stored list, so it must not be kept across a later Set or Unset. Null
// means the name is absent, which differs from an empty value.
const std::string* Environment::Find(std::string_view name) const {
  for (const auto& [n, v] : vars_) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::vector<std::string> Environment::Entries() const {
  std::vector<std::string> entries;
  entries.reserve(vars_.size());
  for (const auto& [n, v] : vars_) entries.push_back(n + "=" + v);
  return entries;
}

// Works on its own copy of the base, and the values set here win over those already in it. Start
// does not call this; it passes on options.environment as it finds it.
Environment WorkerEnvironment(const FunctionDescription& function, const WorkerOptions& options,
                              Environment base) {
  base.Set("YAL_OZO_INVOKE_PIPE", std::to_string(options.invokeFd));
  if (options.transport == Transport::kPipes) {
    base.Set("YAL_OZO_RESPONSE_PIPE", std::to_string(options.responseFd));
  } else {
    // With a socket pair the responses come back over the invoke descriptor. A response number
    // inherited from the base would point the worker at a descriptor that Start does not give it.
    base.Unset("YAL_OZO_RESPONSE_PIPE");
  }
  base.Set("YAL_USER_CODE_ROOT", function.codeRoot);
  base.Set("YAL_USER_FUNCTION_JEV", function.jev);
  base.Set("YAL_USER_FUNCTION_NAME", function.name);
  base.Set("YAL_USER_FUNCTION_VERSION", function.version);
  base.Set("YAL_USER_FUNCTION_MEMSIZE", std::to_string(function.memoryMB));
  base.Set("YAL_USER_FUNCTION_HANDLER", function.handler);
  return base;
}

// ---- CapturedOutput ----

std::string_view CapturedOutput::chunk(std::size_t i) const {
  if (i >= markers_.size()) return {};
  const std::size_t begin = i == 0 ? 0 : markers_[i - 1] + 1;
  return std::string_view(bytes_).substr(begin, markers_[i] - begin);
}

// The bytes after the last marker, a chunk not yet closed; without markers that is the whole
// buffer.
std::string_view CapturedOutput::pending() const {
  const std::size_t begin = markers_.empty() ? 0 : markers_.back() + 1;
  return std::string_view(bytes_).substr(begin);
}

void CapturedOutput::discard() noexcept {
  bytes_.clear();
  markers_.clear();
}

// Removes the first chunk and its marker. With no marker at all it hands out everything held so
// far, so a caller that needs a complete chunk must wait for the marker first.
std::string CapturedOutput::takeFirst() {
  if (markers_.empty()) return std::exchange(bytes_, std::string());
  const std::size_t marker = markers_.front();
  std::string first = bytes_.substr(0, marker);
  bytes_.erase(0, marker + 1);
  markers_.erase(markers_.begin());
  // Marker positions count from the start of the buffer, so they shift by what was erased. With
  // markers 2 and 5, taking the first chunk erases 3 bytes and the marker at 5 becomes 2.
  for (std::size_t& at : markers_) at -= marker + 1;
  return first;
}

void CapturedOutput::append(std::string_view data) {
  // Positions found in the new data are offset by the old size: with 3 bytes held, a NUL at 2 in
  // the new data is recorded as 5. It must be read before the append changes it.
  const std::size_t base = bytes_.size();
  for (std::size_t at = data.find('\0'); at != std::string_view::npos; at = data.find('\0', at + 1)) {
    markers_.push_back(base + at);
  }
  bytes_.append(data);
}

// ---- Worker ----

struct Worker::State {
  ~State();

  // One round of waiting: up to `timeoutMs` for output, responses, room on
  // the invoke side (when `wantWrite`) or the worker's end (when
  // `watchExit`); then reads all that is ready.
  Error pollOnce(int timeoutMs, bool wantWrite, bool watchExit);
  // Reads what `fd` has now, at most `limit` bytes. Returns the number of
  // bytes read; sets `ended` at end of input or on a read error.
  std::size_t readReady(int fd, std::size_t limit, std::string& into, bool& ended, Error* error);
  void readOutput(int index);
  void readResponses();
  // Reaps the worker if it has ended. False while it runs; an error when it
  // cannot be waited for (already reaped elsewhere).
  Result<bool> tryReap();
  void dropInvoke();
  void dropResponse();
  void closeSocketIfDone();
  // Grows with every byte, response or end seen; unchanged means idle.
  std::size_t progress() const {
    return outputs[0].bytes().size() + outputs[1].bytes().size() + responseBytes.size() +
           responses.size() + (outputFds[0] < 0) + (outputFds[1] < 0) + (responseFd < 0);
  }

  pid_t pid = -1;
  int pidfd = -1;
  // In socket mode invokeFd and responseFd hold this same number, and each turns -1 when its
  // direction is shut. The descriptor itself must be closed just once, through this field.
  int socketFd = -1;      // the host's end of a socket pair, else -1
  int invokeFd = -1;      // where the host writes requests
  int responseFd = -1;    // where the host reads responses
  int outputFds[2] = {-1, -1};
  CapturedOutput outputs[2];

  // Holds no newline between rounds, which lets readResponses search only the bytes it has just
  // added.
  std::string responseBytes;  // after the last complete line
  std::deque<Response> responses;
  Error responseError;        // why the response stream ended, if not EOF

  bool reaped = false;
  ExitStatus status;
  ResourceUsage finalUsage;
};

Worker::State::~State() {
  // The pid is signalled only while unreaped, because after reaping the kernel may give it to
  // another process. The blocking wait then collects the child so that no zombie stays behind.
  if (pid > 0 && !reaped) {
    ::kill(pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(pidfd);
  closeFd(outputFds[0]);
  closeFd(outputFds[1]);
  if (socketFd >= 0) {
    closeFd(socketFd);
  } else {
    closeFd(invokeFd);
    closeFd(responseFd);
  }
}

std::size_t Worker::State::readReady(int fd, std::size_t limit, std::string& into, bool& ended,
                                     Error* error) {
  char buffer[65536];
  std::size_t total = 0;
  while (total < limit) {
    // Each read is cut to what remains of the limit, so the total never exceeds it. The
    // descriptors are non-blocking, hence EAGAIN means drained for now and not ended.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - total));
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Output streams pass a null error, so for them a failed read looks like end of input; the
    // response stream keeps the reason for Receive to report.
    if (n < 0 && error != nullptr) *error = Error::FromErrno("read", "response", errno);
    ended = true;
    break;
  }
  return total;
}

void Worker::State::readOutput(int index) {
  std::string data;
  bool ended = false;
  readReady(outputFds[index], kRoundReadLimit, data, ended, nullptr);
  outputs[index].append(data);
  if (ended) {
    closeFd(outputFds[index]);
    outputs[index].ended_ = true;
  }
}

void Worker::State::readResponses() {
  // Only the bytes already there are taken, and the standard streams are
  // read in between: whatever the worker wrote to them before these bytes
  // is counted in the stamps. Bytes that come later wait for a later round.
  int available = 0;
  // This count is taken before the standard streams are read, and the order matters: measured
  // afterwards, it could include responses whose preceding output had not been read, and their
  // stamps would be too low.
  if (::ioctl(responseFd, FIONREAD, &available) < 0 || available < 0) available = 0;
  for (int index : {0, 1}) {
    if (outputFds[index] >= 0) readOutput(index);
  }
  const std::size_t outMarkers = outputs[0].markerCount();
  const std::size_t errMarkers = outputs[1].markerCount();
  bool ended = false;
  const std::size_t scanFrom = responseBytes.size();
  // Nothing available on a ready descriptor is its end; one read tells.
  const std::size_t limit = available == 0 ? 1 : std::min<std::size_t>(available, kRoundReadLimit);
  readReady(responseFd, limit, responseBytes, ended, &responseError);
  std::size_t begin = 0;
  // The first search starts at the new bytes, later ones after the last line found. With "ab" held
  // and "c", newline, "de" read, the search starts at 2, finds the newline at 3, queues "abc" and
  // leaves "de" for a later round.
  for (std::size_t at = responseBytes.find('\n', scanFrom); at != std::string::npos;
       at = responseBytes.find('\n', begin)) {
    responses.push_back(Response{responseBytes.substr(begin, at - begin), {}, outMarkers, errMarkers});
    begin = at + 1;
  }
  responseBytes.erase(0, begin);
  if (ended) {
    // A last line without a newline still counts as a response once the stream has ended.
    if (!responseBytes.empty()) {
      responses.push_back(Response{std::move(responseBytes), {}, outMarkers, errMarkers});
      responseBytes.clear();
    }
    dropResponse();
  }
}

// Success means only that a round took place: it may have timed out, been interrupted or read
// something else. Callers therefore loop, testing their own condition and deadline.
Error Worker::State::pollOnce(int timeoutMs, bool wantWrite, bool watchExit) {
  pollfd fds[5];
  int kinds[5];  // 0, 1: outputs; 2: responses; 3: invoke; 4: exit
  nfds_t count = 0;
  auto add = [&](int fd, short events, int kind) {
    fds[count] = pollfd{fd, events, 0};
    kinds[count] = kind;
    ++count;
  };
  // Standard streams first: the response reader then seldom finds them
  // with more to drain.
  if (outputFds[0] >= 0) add(outputFds[0], POLLIN, 0);
  if (outputFds[1] >= 0) add(outputFds[1], POLLIN, 1);
  if (responseFd >= 0) add(responseFd, POLLIN, 2);
  if (wantWrite && invokeFd >= 0) add(invokeFd, POLLOUT, 3);
  if (watchExit && pidfd >= 0 && !reaped) add(pidfd, POLLIN, 4);
  const int ready = ::poll(fds, count, timeoutMs);
  // An interrupted poll is reported as success because callers recheck their deadline and wait
  // again anyway.
  if (ready < 0) return errno == EINTR ? Error() : Error::FromErrno("poll", "worker", errno);
  for (nfds_t i = 0; i < count; ++i) {
    // Any event counts, including a hangup, since the read is what discovers the end. Kinds 3 and
    // 4 need no work here: returning is enough for SendRaw to retry its write and WaitExit to
    // retry the reap.
    if (fds[i].revents == 0) continue;
    if (kinds[i] == 0 || kinds[i] == 1) readOutput(kinds[i]);
    if (kinds[i] == 2 && responseFd >= 0) readResponses();
  }
  return Error();
}

Result<bool> Worker::State::tryReap() {
  if (reaped) return true;
  int raw = 0;
  rusage usage{};
  // wait4 reaps and delivers the resource usage in one step; afterwards /proc no longer has the
  // worker, so the figures are kept for Usage. WNOHANG gives 0 while it still runs, and that, like
  // an interruption, ends as false.
  const pid_t got = ::wait4(pid, &raw, WNOHANG, &usage);
  if (got < 0 && errno != EINTR) return Error::FromErrno("wait", "worker", errno);
  if (got != pid) return false;
  reaped = true;
  status.exited = WIFEXITED(raw);
  // The code is meaningful only when exited is true, and signal only when it is nonzero; a worker
  // killed by SIGKILL has code 0 and signal 9.
  status.code = status.exited ? WEXITSTATUS(raw) : 0;
  status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  finalUsage.peakRssKiB = usage.ru_maxrss;
  finalUsage.userCpu = toMicroseconds(usage.ru_utime);
  finalUsage.systemCpu = toMicroseconds(usage.ru_stime);
  closeFd(pidfd);
  return true;
}

// Ends the request stream while responses can still arrive. A pipe is simply closed, but a socket
// carries both directions, so only its write side is shut and the descriptor stays open until
// dropResponse has run too.
void Worker::State::dropInvoke() {
  if (invokeFd < 0) return;
  if (socketFd >= 0) {
    ::shutdown(socketFd, SHUT_WR);
    invokeFd = -1;
    closeSocketIfDone();
  } else {
    closeFd(invokeFd);
  }
}

void Worker::State::dropResponse() {
  if (responseFd < 0) return;
  if (socketFd >= 0) {
    ::shutdown(socketFd, SHUT_RD);
    responseFd = -1;
    closeSocketIfDone();
  } else {
    closeFd(responseFd);
  }
}

void Worker::State::closeSocketIfDone() {
  if (invokeFd < 0 && responseFd < 0) closeFd(socketFd);
}

Result<Worker> Worker::Start(const WorkerOptions& options) {
  ignoreSigpipe();
  const bool pipes = options.transport == Transport::kPipes;
  // The highest descriptor number the worker will use, at least 2 for the standard streams. With
  // invoke on 3 and responses on 4 it is 4, so the sources move to 5 or above.
  const int maxTarget = std::max({2, options.invokeFd, pipes ? options.responseFd : 0});
  // The targets must leave 0 to 2 to the standard streams and must differ from each other, or one
  // dup2 would replace another. The response number is checked only when pipes are used.
  if (options.invokeFd <= 2 || (pipes && (options.responseFd <= 2 || options.responseFd == options.invokeFd))) {
    return Error::FromErrno("start", "worker descriptors", EINVAL);
  }

  Fds fds;
  int pair[2];
  if (::pipe2(pair, O_CLOEXEC) < 0) return Error::FromErrno("pipe", "stdout", errno);
  fds.values[kOutRead] = pair[0];
  fds.values[kOutWrite] = pair[1];
  if (::pipe2(pair, O_CLOEXEC) < 0) return Error::FromErrno("pipe", "stderr", errno);
  fds.values[kErrRead] = pair[0];
  fds.values[kErrWrite] = pair[1];
  if (pipes) {
    if (::pipe2(pair, O_CLOEXEC) < 0) return Error::FromErrno("pipe", "invoke", errno);
    fds.values[kWorkerInvoke] = pair[0];
    fds.values[kHostInvoke] = pair[1];
    if (::pipe2(pair, O_CLOEXEC) < 0) return Error::FromErrno("pipe", "response", errno);
    fds.values[kHostResponse] = pair[0];
    fds.values[kWorkerResponse] = pair[1];
  } else {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
      return Error::FromErrno("socketpair", "invoke", errno);
    }
    fds.values[kHostInvoke] = pair[0];
    fds.values[kWorkerInvoke] = pair[1];
  }

  // The worker's ends move above every target number, so no dup2 in the
  // child overwrites a descriptor another dup2 still has to read.
  for (int slot : {kOutWrite, kErrWrite, kWorkerInvoke, kWorkerResponse}) {
    int& fd = fds.values[slot];
    if (fd < 0 || fd > maxTarget) continue;
    // Since a source never equals its target, each dup2 in the child makes a real copy, and that
    // copy lacks close-on-exec and survives into the worker.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, maxTarget + 1);
    if (moved < 0) return Error::FromErrno("fcntl", "worker descriptor", errno);
    closeFd(fd);
    fd = moved;
  }
  for (int slot : {kOutRead, kErrRead, kHostInvoke, kHostResponse}) {
    if (fds.values[slot] < 0) continue;
    // The host multiplexes several streams on one thread, so no single read or write may block it.
    if (Error err = setNonBlocking(fds.values[slot], "host descriptor"); !err.ok()) return err;
  }
  // The non-blocking flag belongs to the open file description, so setting it here carries over
  // through dup2 and exec.
  if (options.nonBlockingWorkerFds) {
    for (int slot : {kWorkerInvoke, kWorkerResponse}) {
      if (fds.values[slot] < 0) continue;
      if (Error err = setNonBlocking(fds.values[slot], "worker descriptor"); !err.ok()) return err;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // File actions run in the order added. The dup2 calls must come before the closes below, which
  // would otherwise remove their sources.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds.values[kOutWrite], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds.values[kErrWrite], STDERR_FILENO);
  if (options.passInvokeFd) {
    posix_spawn_file_actions_adddup2(&actions, fds.values[kWorkerInvoke], options.invokeFd);
  }
  if (pipes) posix_spawn_file_actions_adddup2(&actions, fds.values[kWorkerResponse], options.responseFd);
  // Only what was asked for is open in the worker: stray descriptors of the
  // host that lack close-on-exec must not pose as the invoke descriptor.
  for (int fd = 3; fd <= maxTarget; ++fd) {
    const bool target = (fd == options.invokeFd && options.passInvokeFd) || (pipes && fd == options.responseFd);
    if (!target) posix_spawn_file_actions_addclose(&actions, fd);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, maxTarget + 1);
#endif
  // Signals the host ignores (SIGPIPE above all) stay ignored across exec
  // unless reset; the worker must start with the defaults.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask is also inherited across exec; an empty one keeps signals blocked in the
  // calling thread from staying blocked in the worker.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = options.argv;
  if (args.empty()) args.push_back(options.executable);
  // argv and envp hold bare pointers into args and entries, so those vectors must stay alive and
  // unchanged until posix_spawn returns. Both arrays need the closing null.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = options.environment.Entries();
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, options.executable.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) return Error::FromErrno("spawn", options.executable, rc);

  auto state = std::make_unique<State>();
  state->pid = pid;
  // The child has not been reaped yet, so its pid cannot have been reused even if it has already
  // ended. A result of -1 makes WaitExit fall back to polling.
  state->pidfd = pidfdOpen(pid);
  state->outputFds[0] = fds.take(kOutRead);
  state->outputFds[1] = fds.take(kErrRead);
  if (pipes) {
    state->invokeFd = fds.take(kHostInvoke);
    state->responseFd = fds.take(kHostResponse);
  } else {
    state->socketFd = fds.take(kHostInvoke);
    state->invokeFd = state->socketFd;
    state->responseFd = state->socketFd;
  }
  return Worker(std::move(state));
}

// The special members are defined here, where State is complete, as unique_ptr needs that to
// destroy it. Move assignment drops the target's old State and so kills a worker it still held. A
// moved-from Worker has a null state, which the methods dereference unchecked.
Worker::Worker(std::unique_ptr<State> state) : state_(std::move(state)) {}
Worker::Worker(Worker&&) noexcept = default;
Worker& Worker::operator=(Worker&&) noexcept = default;
Worker::~Worker() = default;

pid_t Worker::pid() const noexcept { return state_->pid; }

Error Worker::Send(const InvokeRequest& request, Timeout timeout) {
  std::string line;
  internal::encodeRequest(request, line);
  return SendRaw(line, timeout);
}

// Writes first and waits only when the pipe is full, so even a zero timeout gets one attempt.
// While waiting, pollOnce keeps reading the worker's output and responses; otherwise both sides
// could block on full pipes. After a timeout or error, part of the bytes may already have been
// sent.
Error Worker::SendRaw(std::string_view bytes, Timeout timeout) {
  State& s = *state_;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (s.invokeFd < 0) return Error::FromErrno("write", "invoke", EBADF);
    const ssize_t n = ::write(s.invokeFd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno("write", "invoke", errno);
    const int left = millisecondsLeft(deadline);
    if (left == 0) return timedOut("invoke");
    if (Error err = s.pollOnce(left, true, false); !err.ok()) return err;
  }
  return Error();
}

// Responses already queued are delivered before an end or read error is reported. With a zero
// timeout nothing is polled, so only a queued response can be returned.
Result<Response> Worker::Receive(Timeout timeout) {
  State& s = *state_;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (s.responses.empty()) {
    if (s.responseFd < 0) return s.responseError.ok() ? EndOfInput() : s.responseError;
    const int left = millisecondsLeft(deadline);
    if (left == 0) return timedOut("response");
    if (Error err = s.pollOnce(left, false, false); !err.ok()) return err;
  }
  Response response = std::move(s.responses.front());
  s.responses.pop_front();
  // The response has left the queue by now, so a line that fails to decode is consumed and the
  // next call goes on with the following one.
  if (Error err = internal::decodeResponse(response.line, response.message); !err.ok()) return err;
  return response;
}

std::size_t Worker::QueuedResponses() const noexcept { return state_->responses.size(); }

// Reads for the whole duration and reports reaching it as success. It returns early once both
// outputs and the response stream have closed, as nothing more can arrive.
Error Worker::Pump(Timeout duration) {
  State& s = *state_;
  const Clock::time_point deadline = Clock::now() + duration;
  for (;;) {
    if (s.outputFds[0] < 0 && s.outputFds[1] < 0 && s.responseFd < 0) return Error();
    const int left = millisecondsLeft(deadline);
    if (left == 0) return Error();
    if (Error err = s.pollOnce(left, false, false); !err.ok()) return err;
  }
}

Error Worker::CloseInvoke() {
  state_->dropInvoke();
  return Error();
}

Error Worker::CloseResponseReader() {
  state_->dropResponse();
  return Error();
}

Error Worker::CloseOutputReader(StandardStream stream) {
  const int index = stream == StandardStream::kStdout ? 0 : 1;
  closeFd(state_->outputFds[index]);
  // Marking the stream ended lets AwaitMarkers finish, since no further marker can come from it.
  // Text captured earlier stays available.
  state_->outputs[index].ended_ = true;
  return Error();
}

const CapturedOutput& Worker::Output(StandardStream stream) const noexcept {
  return state_->outputs[stream == StandardStream::kStdout ? 0 : 1];
}

void Worker::DiscardOutput() noexcept {
  for (CapturedOutput& output : state_->outputs) output.discard();
}

std::string Worker::TakeChunk(StandardStream stream) {
  return state_->outputs[stream == StandardStream::kStdout ? 0 : 1].takeFirst();
}

// Waits until each stream either holds at least count markers or has ended, so success does not
// promise count chunks. Markers removed by TakeChunk or DiscardOutput no longer count.
Error Worker::AwaitMarkers(std::size_t count, Timeout timeout) {
  State& s = *state_;
  const Clock::time_point deadline = Clock::now() + timeout;
  auto satisfied = [&](int index) { return s.outputs[index].ended() || s.outputs[index].markerCount() >= count; };
  while (!satisfied(0) || !satisfied(1)) {
    const int left = millisecondsLeft(deadline);
    if (left == 0) return timedOut("markers");
    if (Error err = s.pollOnce(left, false, false); !err.ok()) return err;
  }
  return Error();
}

Error Worker::Kill(int signal) {
  // Once reaped, the pid may belong to an unrelated process, so it is no longer signalled. Sending
  // a signal does not reap; WaitExit does that.
  if (state_->reaped) return Error::FromErrno("kill", "worker", ESRCH);
  if (::kill(state_->pid, signal) < 0) return Error::FromErrno("kill", "worker", errno);
  return Error();
}

// Tries to reap before looking at the deadline, so a zero timeout still notices a worker that has
// ended. After a successful reap, later calls return the stored status at once.
Result<ExitStatus> Worker::WaitExit(Timeout timeout) {
  State& s = *state_;
  if (s.reaped) return s.status;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    Result<bool> ended = s.tryReap();
    if (!ended.ok()) return ended.error();
    if (*ended) break;
    const int left = millisecondsLeft(deadline);
    if (left == 0) return timedOut("worker exit");
    // A pidfd wakes the poll as soon as the worker ends, so the full time can be waited. Without
    // one the wait is cut into short ticks, with another reap attempt after each.
    const int wait = s.pidfd >= 0 ? left : std::min(left, kReapTickMs);
    if (Error err = s.pollOnce(wait, false, true); !err.ok()) return err;
  }
  // What the worker wrote before it ended is still in the pipes. A
  // descendant may hold them open, so the drain stops when nothing comes.
  for (std::size_t before = s.progress();;) {
    if (Error err = s.pollOnce(0, false, false); !err.ok()) return err;
    const std::size_t after = s.progress();
    if (after == before) break;
    before = after;
  }
  return s.status;
}

// A reaped worker is answered from the figures saved by tryReap, a live one from /proc. A worker
// that has ended but is not yet reaped has no VmHWM line and gives ESRCH.
Result<ResourceUsage> Worker::Usage() const {
  const State& s = *state_;
  if (s.reaped) return s.finalUsage;
  const std::string proc = "/proc/" + std::to_string(s.pid);
  ResourceUsage usage;
  bool haveHwm = false;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      // Skips the six characters of "VmHWM:"; strtoll passes over the blanks and stops at the
      // unit, which is kB.
      usage.peakRssKiB = std::strtoll(line.c_str() + 6, nullptr, 10);
      haveHwm = true;
      break;
    }
  }
  if (!haveHwm) return Error::FromErrno("read", proc + "/status", ESRCH);
  std::ifstream statFile(proc + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields are counted
  // from the last ')'. utime and stime are fields 14 and 15.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return Error::FromErrno("read", proc + "/stat", EINVAL);
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // The first field after the ')' is number 3, the process state, so counting starts there.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::strtoll(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoll(field.c_str(), nullptr, 10);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks > 0) {
    // Clock ticks become microseconds, multiplied first so that the division loses no more than a
    // fraction of one. At 100 ticks a second, 250 ticks give 2,500,000 microseconds.
    usage.userCpu = std::chrono::microseconds(utime * 1000000 / ticks);
    usage.systemCpu = std::chrono::microseconds(stime * 1000000 / ticks);
  }
  return usage;
}

}  // namespace ozo::host
