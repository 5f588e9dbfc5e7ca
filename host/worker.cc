// Invariants of the host side. It runs in the caller's thread over
// non-blocking descriptors: a wait is a poll() over the worker's streams,
// its pidfd and, while sending, the invoke descriptor, after which all
// that is ready is read. Every byte the worker writes is read as it comes
// and scanned once; what is kept of it is bounded by HostLimits (held
// output, one response line, a queue of responseLine bytes). The worker's
// end is noticed in any wait: its group is then killed, it is reaped, what
// its streams hold is read and the host's ends are closed.
#include "host/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "host/proc.h"
#include "ozo/internal/host_wire.h"
#include "ozo/internal/wire.h"

namespace ozo::host {
namespace {

using Clock = std::chrono::steady_clock;

// Worker exit without pidfd support is noticed by polling at this pace.
constexpr int kReapTickMs = 10;
// One round reads at most this much from a stream, so a worker that never
// stops writing cannot keep the host away from its other streams.
constexpr std::size_t kRoundReadLimit = 1 << 20;
// While a wait goes on, the worker's VmHWM is sampled this often: it
// cannot be read once the worker has ended.
constexpr auto kSamplePeriod = std::chrono::milliseconds(100);
// What a queued response costs besides its line, so that a flood of empty
// lines is bounded too.
constexpr std::size_t kResponseOverhead = 64;
// Rounds of reading what is in the streams once the worker has ended; a
// descendant that escaped the group cannot keep the host there.
constexpr int kDrainRounds = 16;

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
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Error setNonBlocking(int fd, const char* name) {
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

// Reads what `fd` has now, at most `limit` bytes, handing each piece to
// `sink`. Returns whether the stream ended (end of input or an error,
// stored in `error` when given).
template <typename Sink>
bool readReady(int fd, std::size_t limit, Sink&& sink, Error* error) {
  char buffer[65536];
  std::size_t total = 0;
  while (total < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - total);
    const ssize_t n = ::read(fd, buffer, want);
    if (n > 0) {
      sink(std::string_view(buffer, static_cast<std::size_t>(n)));
      total += static_cast<std::size_t>(n);
      // A short read took all there was: asking again would only say so
      // (EAGAIN), and what comes later, or the end, the next poll shows.
      if (static_cast<std::size_t>(n) < want) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0 && error != nullptr) *error = Error::FromErrno("read", "response", errno);
    return true;
  }
  return false;
}

// Descriptors made for one start; whatever is not handed over is closed.
struct Fds {
  int values[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  ~Fds() {
    for (int& fd : values) closeFd(fd);
  }
  int take(int i) { return std::exchange(values[i], -1); }
};
enum FdSlot { kOutRead, kOutWrite, kErrRead, kErrWrite, kHostInvoke, kWorkerInvoke, kHostResponse, kWorkerResponse };

// Where each descriptor goes in a worker started by fork: what the
// posix_spawn path asks of its file actions.
struct ChildDescriptors {
  int outWrite, errWrite, invoke, response;  // -1: not passed
  int invokeTarget, responseTarget, maxTarget;
};

// The child's side of startEndingWithHost, between fork and exec: only
// async-signal-safe calls. Reports a failure's errno on `report`.
[[noreturn]] void execEndingWithHost(const ChildDescriptors& d, int report, pid_t host, const char* path,
                                     char* const* argv, char* const* envp) {
  int err = 0;
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
  if (err == 0 && ::getppid() != host) ::_exit(127);  // the host is gone already
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) (void)::sigaction(signal, &defaults, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (err == 0 && (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(d.outWrite, STDOUT_FILENO) < 0 ||
                   ::dup2(d.errWrite, STDERR_FILENO) < 0 || (d.invoke >= 0 && ::dup2(d.invoke, d.invokeTarget) < 0) ||
                   (d.response >= 0 && ::dup2(d.response, d.responseTarget) < 0))) {
    err = errno;
  }
  if (err == 0) {
    for (int fd = 3; fd <= d.maxTarget; ++fd) {
      if (!(fd == d.invokeTarget && d.invoke >= 0) && !(fd == d.responseTarget && d.response >= 0)) ::close(fd);
    }
    // Everything above the targets, but the report pipe (close-on-exec).
    if (report > d.maxTarget + 1) ::syscall(SYS_close_range, d.maxTarget + 1, report - 1, 0);
    ::syscall(SYS_close_range, report + 1, ~0U, 0);
    ::execve(path, argv, envp);
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// fork and exec rather than posix_spawn, which cannot ask for a death
// signal: the worker is killed when the thread that started it ends, and
// so when the host is killed. Returns 0 or the errno of the failure, as
// posix_spawn does.
int startEndingWithHost(const ChildDescriptors& d, const char* path, char* const* argv, char* const* envp,
                        pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return errno;
  const pid_t host = ::getpid();
  pid = ::fork();
  if (pid == 0) execEndingWithHost(d, report[1], host, path, argv, envp);
  const int forkErr = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return forkErr;
  }
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(pid, nullptr, 0);
    return err;
  }
  return 0;
}

}  // namespace

Environment WorkerEnvironment(const FunctionDescription& function, const WorkerOptions& options,
                              Environment base) {
  base.Set("YAL_OZO_INVOKE_PIPE", std::to_string(options.invokeFd));
  if (options.transport == Transport::kPipes) {
    base.Set("YAL_OZO_RESPONSE_PIPE", std::to_string(options.responseFd));
  } else {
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

struct Worker::State {
  explicit State(const HostLimits& limits)
      : limits(limits), outputs{CapturedOutput(limits.heldOutput), CapturedOutput(limits.heldOutput)} {}
  ~State();

  // A response line as it waits in the queue.
  struct Queued {
    Response response;
    std::size_t tooLong = 0;  // the line's length when it was over the limit
  };

  // One round of waiting: up to `timeoutMs` for output, responses, room on
  // the invoke side (when `wantWrite`) or the worker's end; then reads all
  // that is ready, and reaps the worker if it has ended.
  Error pollOnce(int timeoutMs, bool wantWrite);
  void readOutput(int index);
  void readResponses();
  void takeResponseBytes(std::string_view data, std::size_t outMarkers, std::size_t errMarkers);
  void endResponseLine(bool terminated, std::size_t outMarkers, std::size_t errMarkers);
  // Reaps the worker if it has ended, killing what is left of its group
  // first. False while it runs.
  Result<bool> tryReap();
  // Once reaped: reads what the streams still hold and closes them.
  void drainAndClose();
  void sampleUsage() const;
  std::size_t markerStamp(int index) const { return outputs[index].markersTaken() + outputs[index].markerCount(); }
  void dropInvoke();
  void dropResponse();
  void closeSocketIfDone();

  HostLimits limits;
  pid_t pid = -1;
  int pidfd = -1;
  int outputFds[2] = {-1, -1};
  int invokeFd = -1;
  int responseFd = -1;
  int socketFd = -1;  // for a socket pair: the one descriptor both use
  CapturedOutput outputs[2];

  std::string responseBytes;  // the response line begun
  bool skippingLine = false;  // the line begun is over the limit
  std::size_t skippedBytes = 0;
  std::deque<Queued> responses;
  std::size_t queuedBytes = 0;
  std::size_t droppedResponses = 0;
  Error responseError;  // why the response stream ended, if not EOF

  bool reaped = false;
  ExitStatus status;
  ResourceUsage finalUsage;
  mutable std::int64_t sampledPeakRssKiB = 0;
  mutable Clock::time_point nextSample = Clock::now() + kSamplePeriod;
};

Worker::State::~State() {
  if (pid > 0 && !reaped) {
    ::kill(-pid, SIGKILL);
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

void Worker::State::readOutput(int index) {
  CapturedOutput& output = outputs[index];
  const bool ended =
      readReady(outputFds[index], kRoundReadLimit, [&](std::string_view data) { output.append(data); }, nullptr);
  if (ended) {
    closeFd(outputFds[index]);
    output.ended_ = true;
  }
}

void Worker::State::endResponseLine(bool terminated, std::size_t outMarkers, std::size_t errMarkers) {
  Queued queued;
  queued.response.line = std::exchange(responseBytes, std::string());
  queued.response.stdoutMarkers = outMarkers;
  queued.response.stderrMarkers = errMarkers;
  queued.response.terminated = terminated;
  if (skippingLine) queued.tooLong = skippedBytes;
  skippingLine = false;
  skippedBytes = 0;
  const std::size_t cost = queued.response.line.size() + kResponseOverhead;
  if (!responses.empty() && queuedBytes + cost > limits.responseLine) {
    ++droppedResponses;
    return;
  }
  queuedBytes += cost;
  responses.push_back(std::move(queued));
}

void Worker::State::takeResponseBytes(std::string_view data, std::size_t outMarkers, std::size_t errMarkers) {
  while (!data.empty()) {
    const void* found = std::memchr(data.data(), '\n', data.size());
    const std::size_t length =
        found == nullptr ? data.size() : static_cast<std::size_t>(static_cast<const char*>(found) - data.data());
    if (skippingLine) {
      skippedBytes += length;
    } else if (responseBytes.size() + length > limits.responseLine) {
      skippingLine = true;
      skippedBytes = responseBytes.size() + length;
      responseBytes = std::string();
    } else {
      responseBytes.append(data.data(), length);
    }
    if (found == nullptr) return;
    endResponseLine(true, outMarkers, errMarkers);
    data.remove_prefix(length + 1);
  }
}

void Worker::State::readResponses() {
  // Only the bytes already there are taken, and the standard streams are
  // read in between: whatever the worker wrote to them before these bytes
  // is counted in the stamps. Bytes that come later wait for a later round.
  int available = 0;
  if (::ioctl(responseFd, FIONREAD, &available) < 0 || available < 0) available = 0;
  for (int index : {0, 1}) {
    if (outputFds[index] >= 0) readOutput(index);
  }
  const std::size_t outMarkers = markerStamp(0);
  const std::size_t errMarkers = markerStamp(1);
  // Nothing available on a ready descriptor is its end; one read tells.
  const std::size_t limit = available == 0 ? 1 : std::min<std::size_t>(available, kRoundReadLimit);
  const bool ended = readReady(
      responseFd, limit, [&](std::string_view data) { takeResponseBytes(data, outMarkers, errMarkers); },
      &responseError);
  if (ended) {
    if (skippingLine || !responseBytes.empty()) endResponseLine(false, outMarkers, errMarkers);
    dropResponse();
  }
}

void Worker::State::sampleUsage() const {
  if (reaped) return;
  sampledPeakRssKiB = std::max(sampledPeakRssKiB, proc::PeakRssKiB(pid));
  nextSample = Clock::now() + kSamplePeriod;
}

Error Worker::State::pollOnce(int timeoutMs, bool wantWrite) {
  if (!reaped) {
    const Clock::time_point now = Clock::now();
    if (now >= nextSample) sampleUsage();
    timeoutMs = std::min(timeoutMs, millisecondsLeft(nextSample));
    if (pidfd < 0) timeoutMs = std::min(timeoutMs, kReapTickMs);
  }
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
  if (pidfd >= 0 && !reaped) add(pidfd, POLLIN, 4);
  const int ready = ::poll(fds, count, timeoutMs);
  if (ready < 0) return errno == EINTR ? Error() : Error::FromErrno("poll", "worker", errno);
  bool ended = pidfd < 0 && !reaped;  // no pidfd: look each round
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    if ((kinds[i] == 0 || kinds[i] == 1) && outputFds[kinds[i]] >= 0) readOutput(kinds[i]);
    if (kinds[i] == 2 && responseFd >= 0) readResponses();
    if (kinds[i] == 4) ended = true;
  }
  if (ended) {
    if (Result<bool> reapedNow = tryReap(); !reapedNow.ok()) return reapedNow.error();
  }
  return Error();
}

Result<bool> Worker::State::tryReap() {
  if (reaped) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno == EINTR) return false;
    return Error::FromErrno("wait", "worker", errno);
  }
  if (info.si_pid != pid) return false;
  // The ended worker still holds its id as a zombie, so the group's id
  // cannot have been reused.
  ::kill(-pid, SIGKILL);
  int raw = 0;
  rusage usage{};
  while (::wait4(pid, &raw, 0, &usage) < 0) {
    if (errno != EINTR) return Error::FromErrno("wait", "worker", errno);
  }
  reaped = true;
  status.exited = WIFEXITED(raw);
  status.code = status.exited ? WEXITSTATUS(raw) : 0;
  status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  // ru_maxrss would count the host's own memory at the spawn as well.
  finalUsage.peakRssKiB = sampledPeakRssKiB;
  finalUsage.userCpu = toMicroseconds(usage.ru_utime);
  finalUsage.systemCpu = toMicroseconds(usage.ru_stime);
  closeFd(pidfd);
  drainAndClose();
  return true;
}

void Worker::State::drainAndClose() {
  // What the worker wrote before it ended is in the pipes now; what comes
  // later would be a stray descendant's.
  for (int round = 0; round < kDrainRounds; ++round) {
    const std::uint64_t before = outputs[0].delivered() + outputs[1].delivered() + responses.size() +
                                 responseBytes.size() + skippedBytes;
    if (responseFd >= 0) readResponses();
    for (int index : {0, 1}) {
      if (outputFds[index] >= 0) readOutput(index);
    }
    const std::uint64_t after = outputs[0].delivered() + outputs[1].delivered() + responses.size() +
                                responseBytes.size() + skippedBytes;
    if (after == before) break;
  }
  if (responseFd >= 0) {
    if (skippingLine || !responseBytes.empty()) endResponseLine(false, markerStamp(0), markerStamp(1));
    dropResponse();
  }
  for (int index : {0, 1}) {
    closeFd(outputFds[index]);
    outputs[index].ended_ = true;
  }
  dropInvoke();
}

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
  const int maxTarget = std::max({2, options.invokeFd, pipes ? options.responseFd : 0});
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
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, maxTarget + 1);
    if (moved < 0) return Error::FromErrno("fcntl", "worker descriptor", errno);
    closeFd(fd);
    fd = moved;
  }
  for (int slot : {kOutRead, kErrRead, kHostInvoke, kHostResponse}) {
    if (fds.values[slot] < 0) continue;
    if (Error err = setNonBlocking(fds.values[slot], "host descriptor"); !err.ok()) return err;
  }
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
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own, so that whatever the worker starts can be killed
  // with it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = options.argv;
  if (args.empty()) args.push_back(options.executable);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = options.environment.Entries();
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      options.endsWithHost
          ? startEndingWithHost({fds.values[kOutWrite], fds.values[kErrWrite],
                                 options.passInvokeFd ? fds.values[kWorkerInvoke] : -1,
                                 pipes ? fds.values[kWorkerResponse] : -1, options.invokeFd, options.responseFd, maxTarget},
                                options.executable.c_str(), argv.data(), envp.data(), pid)
          : posix_spawn(&pid, options.executable.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::FromErrno("spawn", options.executable, rc);

  auto state = std::make_unique<State>(options.limits);
  state->pid = pid;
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

Error Worker::SendRaw(std::string_view bytes, Timeout timeout) {
  State& s = *state_;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (s.invokeFd < 0) return Error::FromErrno("write", "invoke", s.reaped ? EPIPE : EBADF);
    const ssize_t n = ::write(s.invokeFd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno("write", "invoke", errno);
    const int left = millisecondsLeft(deadline);
    if (left == 0) return timedOut("invoke");
    if (Error err = s.pollOnce(left, true); !err.ok()) return err;
  }
  return Error();
}

Result<Response> Worker::Receive(Timeout timeout) {
  State& s = *state_;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (s.responses.empty()) {
    if (s.responseFd < 0) return s.responseError.ok() ? EndOfInput() : s.responseError;
    const int left = millisecondsLeft(deadline);
    if (left == 0) return timedOut("response");
    if (Error err = s.pollOnce(left, false); !err.ok()) return err;
  }
  State::Queued queued = std::move(s.responses.front());
  s.responses.pop_front();
  s.queuedBytes -= queued.response.line.size() + kResponseOverhead;
  if (queued.tooLong > 0) {
    return Error("response line of " + std::to_string(queued.tooLong) + " bytes is longer than the limit of " +
                     std::to_string(s.limits.responseLine),
                 ErrorCode::kMessageTooLong);
  }
  Response response = std::move(queued.response);
  if (Error err = internal::decodeResponse(response.line, response.message); !err.ok()) return err;
  return response;
}

std::size_t Worker::QueuedResponses() const noexcept { return state_->responses.size(); }
std::size_t Worker::DroppedResponses() const noexcept { return state_->droppedResponses; }

std::size_t Worker::PendingResponseBytes() const noexcept {
  return state_->skippingLine ? state_->skippedBytes : state_->responseBytes.size();
}

Error Worker::Pump(Timeout duration) {
  State& s = *state_;
  const Clock::time_point deadline = Clock::now() + duration;
  for (;;) {
    if (s.outputFds[0] < 0 && s.outputFds[1] < 0 && s.responseFd < 0 && s.reaped) return Error();
    const int left = millisecondsLeft(deadline);
    if (Error err = s.pollOnce(left, false); !err.ok()) return err;
    if (left == 0) return Error();
  }
}

std::vector<int> Worker::PollDescriptors() const {
  const State& s = *state_;
  std::vector<int> fds;
  for (int fd : {s.outputFds[0], s.outputFds[1], s.responseFd, s.reaped ? -1 : s.pidfd}) {
    if (fd >= 0) fds.push_back(fd);
  }
  return fds;
}

Error Worker::CloseInvoke() {
  // The worker is about to end: the last chance to see its peak.
  state_->sampleUsage();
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
  state_->outputs[index].ended_ = true;
  return Error();
}

const CapturedOutput& Worker::Output(StandardStream stream) const noexcept {
  return state_->outputs[stream == StandardStream::kStdout ? 0 : 1];
}

void Worker::DiscardOutput() noexcept {
  for (CapturedOutput& output : state_->outputs) output.discard();
}

OutputChunk Worker::TakeOutput(StandardStream stream, std::size_t markers) {
  return state_->outputs[stream == StandardStream::kStdout ? 0 : 1].take(markers);
}

Error Worker::AwaitMarkers(std::size_t count, Timeout timeout) {
  State& s = *state_;
  const Clock::time_point deadline = Clock::now() + timeout;
  auto satisfied = [&](int index) { return s.outputs[index].ended() || s.outputs[index].markerCount() >= count; };
  while (!satisfied(0) || !satisfied(1)) {
    const int left = millisecondsLeft(deadline);
    if (left == 0) return timedOut("markers");
    if (Error err = s.pollOnce(left, false); !err.ok()) return err;
  }
  return Error();
}

Error Worker::Kill(int signal) {
  State& s = *state_;
  if (s.reaped) return Error::FromErrno("kill", "worker", ESRCH);
  s.sampleUsage();
  // A worker that moved itself out of its group is still signalled.
  if (::kill(-s.pid, signal) < 0 && ::kill(s.pid, signal) < 0) return Error::FromErrno("kill", "worker", errno);
  return Error();
}

bool Worker::Reaped() const noexcept { return state_->reaped; }

Result<ExitStatus> Worker::WaitExit(Timeout timeout) {
  State& s = *state_;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    Result<bool> ended = s.tryReap();
    if (!ended.ok()) return ended.error();
    if (*ended) return s.status;
    const int left = millisecondsLeft(deadline);
    if (left == 0) return timedOut("worker exit");
    if (Error err = s.pollOnce(left, false); !err.ok()) return err;
  }
}

Result<ResourceUsage> Worker::Usage() const {
  const State& s = *state_;
  if (s.reaped) return s.finalUsage;
  const std::string proc = "/proc/" + std::to_string(s.pid);
  ResourceUsage usage;
  usage.peakRssKiB = proc::PeakRssKiB(s.pid);
  if (usage.peakRssKiB == 0) return Error::FromErrno("read", proc + "/status", ESRCH);
  s.sampledPeakRssKiB = std::max(s.sampledPeakRssKiB, usage.peakRssKiB);
  proc::CpuTime cpu;
  if (!proc::ReadCpuTime(s.pid, cpu)) return Error::FromErrno("read", proc + "/stat", EINVAL);
  usage.userCpu = cpu.user;
  usage.systemCpu = cpu.system;
  return usage;
}

}  // namespace ozo::host
