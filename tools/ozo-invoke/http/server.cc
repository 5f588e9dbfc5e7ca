#include "tools/ozo-invoke/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ozo::http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connection that is closed after its last answer first gets this long
// to read it (and to stop sending), so that closing with its unread bytes
// does not reset the connection under the answer.
constexpr auto kLinger = 2s;
// Clients past the connection limit that are being told so (503) at once.
constexpr std::size_t kRefusingLimit = 1024;
// Descriptors kept for everything but connections: workers' pipes, logs.
constexpr rlim_t kReservedDescriptors = 256;
constexpr std::size_t kReadSize = 64 * 1024;
// A buffer larger than this is freed once its bytes are out, not kept.
constexpr std::size_t kKeptCapacity = 16 * 1024;
// How long a thread that answered waits for the same client's next
// request before it gives the connection back to the leader.
constexpr int kKeepForMs = 1;

std::chrono::microseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

// "Mon, 04 Jan 2027 12:00:00 GMT", formatted once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t shown = -1;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != shown) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    shown = now;
  }
  return text;
}

std::string serialize(const Response& response, bool close, bool headOnly) {
  std::string out;
  out.reserve(160 + response.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reasonPhrase(response.status);
  out += "\r\nDate: ";
  out += httpDate();
  out += "\r\n";
  for (const Field& field : response.fields) {
    out += field.name;
    out += ": ";
    out += field.value;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(response.body.size());
  out += "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headOnly) out += response.body;
  return out;
}

std::string peerName(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    std::string name = "[";
    name += text;
    name += "]:";
    name += std::to_string(ntohs(in6.sin6_port));
    return name;
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
  std::string name = text;
  name += ':';
  name += std::to_string(ntohs(in4.sin_port));
  return name;
}

// Raises the soft descriptor limit to the hard one; returns how many
// descriptors connections may use.
std::size_t connectionBudget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return limit.rlim_cur > kReservedDescriptors ? static_cast<std::size_t>(limit.rlim_cur - kReservedDescriptors) : 0;
}

}  // namespace

struct Server::Loop {
  enum class Phase {
    kReading,    // waiting for (the rest of) a request
    kInvoking,   // its request is being invoked (by a thread that no longer leads)
    kWriting,    // an answer is going out
    kLingering,  // answered for the last time: reading what still comes until EOF
  };
  enum class Timer { kNone, kIdle, kRequest, kLinger };

  struct Connection {
    int fd = -1;
    std::string client;
    RequestParser parser;
    std::string input;  // read, not yet parsed (sent ahead of an answer)
    std::size_t inputUsed = 0;
    std::string output;
    std::size_t sent = 0;
    Phase phase = Phase::kReading;
    bool closeAfterWrite = false;
    bool continueSent = false;
    bool refusing = false;  // past the connection limit
    bool closed = false;    // deleted at the end of the loop's round
    // Edge-triggered readiness: whether a read might not block (until one
    // does), and whether epoll has it in its set.
    bool readable = true;
    bool registered = false;
    Timer timer = Timer::kNone;
    std::list<Connection*>::iterator timerAt;
    Clock::time_point deadline;
    Clock::time_point requestStart;
    std::chrono::system_clock::time_point requestWallStart;
    std::uint64_t bytesIn = 0;
  };

  // A request on its way to invoke() and its answer back.
  struct Job {
    Connection* connection = nullptr;
    Request request;
    ExchangeRecord record;
    Clock::time_point queuedAt;
    bool headOnly = false;
    bool closeRequested = false;
    std::string bytes;  // the answer, made by the thread that invoked
    std::size_t sent = 0;  // of which that thread sent
    bool close = false;
    // The thread kept the connection for requests that came back to back:
    // its parser holds what came since (the leader resumes it as it is).
    bool kept = false;
  };

  ServerOptions options;
  Application& application;
  int listener = -1;  // closed only with the loop: beginStop shuts it from another thread
  bool listening = true;
  int epoll = -1;
  int wake = -1;    // eventfd: answers ready, or a stop asked
  int spare = -1;   // a descriptor given up to accept a client when none are left
  int boundPort = 0;
  std::size_t limit = 0;
  std::size_t serving = 0;
  std::size_t refusing = 0;
  std::unordered_set<Connection*> connections;
  std::vector<Connection*> closedConnections;
  std::list<Connection*> idleTimers, requestTimers, lingerTimers;
  std::vector<char> readBuffer = std::vector<char>(kReadSize);

  // The threads take turns: one leads (runs the connections), the others
  // invoke or wait. A leader that took requests hands the lead on and
  // invokes one itself, so no request waits for another thread to wake.
  std::mutex mutex;
  std::condition_variable turn;
  std::deque<Job> jobs;     // taken, for any thread
  std::deque<Job> answers;  // made, for the leader to finish writing
  bool leading = false;
  bool loopEnded = false;
  std::vector<Job> taken;   // the leader's, in this round
  std::atomic<bool> stopping{false};
  bool stopHandled = false;
  std::atomic<Clock::rep> finishBy{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> finishing{false};
  std::size_t inHand = 0;  // requests taken and not yet written (loop thread)

  std::vector<std::thread> threads;

  Loop(const ServerOptions& o, Application& app) : options(o), application(app) {}

  ~Loop() {
    for (Connection* c : connections) {
      ::close(c->fd);
      delete c;
    }
    for (Connection* c : closedConnections) delete c;
    for (int fd : {listener, epoll, wake, spare}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Error listen() {
    sockaddr_storage address{};
    socklen_t length = 0;
    const bool v6 = options.address.find(':') != std::string::npos;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<std::uint16_t>(options.port));
      if (inet_pton(AF_INET6, options.address.c_str(), &in6->sin6_addr) != 1) return Error("not an IPv6 address");
      length = sizeof *in6;
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
      in4->sin_family = AF_INET;
      in4->sin_port = htons(static_cast<std::uint16_t>(options.port));
      if (inet_pton(AF_INET, options.address.c_str(), &in4->sin_addr) != 1) return Error("not an IPv4 address");
      length = sizeof *in4;
    }
    listener = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) return Error::FromErrno("socket", "", errno);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      return Error::FromErrno("bind", "port " + std::to_string(options.port), errno);
    }
    if (::listen(listener, 1024) != 0) return Error::FromErrno("listen", "", errno);
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                  : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (epoll < 0 || wake < 0) return Error::FromErrno("epoll", "", errno);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    event.data.ptr = &wake;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
    const std::size_t budget = connectionBudget();
    limit = std::min(options.connectionLimit, budget > kRefusingLimit ? budget - kRefusingLimit : budget / 2);
    return Error();
  }

  void start() {
    for (std::size_t i = 0; i <= std::max<std::size_t>(options.invocationThreads, 1); ++i) {
      threads.emplace_back([this] { takeTurns(); });
    }
  }

  void notify() {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // ---- every thread ----

  void takeTurns() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      turn.wait(lock, [this] { return !jobs.empty() || loopEnded || !leading; });
      if (!jobs.empty()) {
        Job job = std::move(jobs.front());
        jobs.pop_front();
        // Woken to lead, perhaps: then another must.
        if (!leading && !loopEnded) turn.notify_one();
        lock.unlock();
        invoke(job);
        lock.lock();
        continue;
      }
      if (loopEnded) return;
      leading = true;
      lock.unlock();
      const bool ended = lead();
      std::optional<Job> mine;
      lock.lock();
      if (!taken.empty()) {
        mine = std::move(taken.front());
        for (std::size_t i = 1; i < taken.size(); ++i) jobs.push_back(std::move(taken[i]));
        taken.clear();
      }
      leading = false;
      loopEnded = ended;
      if (ended) {
        turn.notify_all();
      } else {
        // One thread to lead, one for each request left: woken at once,
        // not one after the other.
        for (std::size_t i = 0; i < 1 + jobs.size(); ++i) turn.notify_one();
      }
      if (mine) {
        lock.unlock();
        invoke(*mine);
        lock.lock();
      }
    }
  }

  void invoke(Job& job) {
    while (true) {
      job.record.queued = since(job.queuedAt);
      const Clock::time_point began = Clock::now();
      Response response = application.invoke(job.request);
      job.record.invoking = since(began);
      job.close = response.close || job.closeRequested || stopping;
      job.bytes = serialize(response, job.close, job.headOnly);
      job.record.bytesOut = job.bytes.size();
      job.sent = sendWhatFits(job.connection->fd, job.bytes);
      Request request = std::move(job.request);
      const ExchangeRecord record = job.record;
      if (job.sent == job.bytes.size() && !job.close) {
        application.completed(request, response, record);
        if (takeNextRequest(job)) continue;
        job.kept = true;
        handBack(job);
        return;
      }
      // The connection goes back to the leader before the report is made,
      // so that its next request is not kept waiting by the log.
      handBack(job);
      application.completed(request, response, record);
      return;
    }
  }

  void handBack(Job& job) {
    const std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(std::move(job));
    notify();
  }

  // A client that sends its next request as soon as it has its answer
  // keeps the thread, as a thread per connection would: no hand-over, no
  // wake-up of another thread. For as long as each next request comes
  // whole within kKeepFor and needs invoking; anything else (nothing yet,
  // part of a request, a malformed one, one answered at once, a stop)
  // goes back to the leader as the parser left it.
  bool takeNextRequest(Job& job) {
    Connection& c = *job.connection;
    c.parser.reset();
    c.continueSent = false;
    c.bytesIn = 0;
    if (stopping) return false;
    if (c.inputUsed == c.input.size()) {
      pollfd ready{c.fd, POLLIN, 0};
      if (::poll(&ready, 1, kKeepForMs) <= 0) return false;
      char buffer[16 * 1024];
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return false;
      c.input.append(buffer, static_cast<std::size_t>(n));
    }
    c.requestStart = Clock::now();
    c.requestWallStart = std::chrono::system_clock::now();
    const std::size_t used = c.parser.feed(std::string_view(c.input).substr(c.inputUsed));
    c.inputUsed += used;
    c.bytesIn += used;
    if (c.inputUsed == c.input.size()) {
      c.input.clear();
      c.inputUsed = 0;
    }
    if (c.parser.state() != RequestParser::State::kComplete) return false;
    Request& request = c.parser.request();
    request.client = c.client;
    if (request.method == "HEAD" || c.parser.closeRequested()) return false;
    // Only what the leader would invoke too; an answer at once is the
    // leader's to make again (it is cheap) once the request is back.
    if (application.answerAtOnce(request)) return false;
    job.request = std::move(request);
    job.record = ExchangeRecord();
    job.record.started = c.requestWallStart;
    job.record.bytesIn = c.bytesIn;
    job.queuedAt = Clock::now();
    job.headOnly = false;
    job.closeRequested = false;
    job.bytes.clear();
    job.sent = 0;
    return true;
  }

  // What of `bytes` the socket takes at once, sent now so that the client
  // need not wait for the leader to wake (or for the report). The
  // invoking thread owns the connection's descriptor until the job is
  // handed back: the leader does not touch a connection meanwhile.
  static std::size_t sendWhatFits(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the rest, or the error, is writeOutput's
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  // ---- the leader: the connections ----

  bool finished() const {
    if (!finishing) return false;
    if (Clock::now() >= Clock::time_point(Clock::duration(finishBy.load()))) return true;
    return inHand == 0 && std::none_of(connections.begin(), connections.end(),
                                       [](const Connection* c) { return c->phase == Phase::kWriting; });
  }

  // Rounds of events until one took requests (then the caller invokes
  // them), or until the server is finished: then true.
  bool lead() {
    std::array<epoll_event, 256> events;
    while (taken.empty()) {
      if (finished()) return true;
      const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), waitMilliseconds());
      if (ready < 0 && errno != EINTR) break;
      for (int i = 0; i < ready; ++i) {
        void* tag = events[static_cast<std::size_t>(i)].data.ptr;
        const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
        if (tag == &listener) {
          acceptClients();
        } else if (tag == &wake) {
          takeWake();
        } else if (auto* c = static_cast<Connection*>(tag); !c->closed) {
          onEvent(*c, what);
        }
      }
      expireTimers();
      for (Connection* c : closedConnections) delete c;
      closedConnections.clear();
    }
    return false;
  }

  int waitMilliseconds() const {
    Clock::time_point next = Clock::time_point::max();
    for (const std::list<Connection*>* timers : {&idleTimers, &requestTimers, &lingerTimers}) {
      if (!timers->empty()) next = std::min(next, timers->front()->deadline);
    }
    if (finishing) next = std::min(next, Clock::time_point(Clock::duration(finishBy.load())));
    if (next == Clock::time_point::max()) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, 60000));
  }

  void takeWake() {
    std::uint64_t count = 0;
    (void)!::read(wake, &count, sizeof count);
    if (stopping && !stopHandled) stopListening();
    std::deque<Job> ready;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ready.swap(answers);
    }
    for (Job& job : ready) {
      Connection& c = *job.connection;
      watch(c, true);
      if (job.kept) {
        resumeKept(c);
        continue;
      }
      c.output = std::move(job.bytes);
      c.sent = job.sent;
      c.closeAfterWrite = job.close;
      c.phase = Phase::kWriting;
      --inHand;
      advance(c);
    }
  }

  // A connection back from the thread that kept it, its answers all
  // written and its parser as that thread left it.
  void resumeKept(Connection& c) {
    --inHand;
    c.output.clear();
    c.sent = 0;
    c.closeAfterWrite = false;
    c.phase = Phase::kReading;
    c.readable = true;
    setTimer(c, c.parser.started() ? Timer::kRequest : Timer::kIdle);
    if (stopping && !c.parser.started()) return closeConnection(c);
    advance(c);
  }

  void stopListening() {
    stopHandled = true;
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
    listening = false;
    std::vector<Connection*> idle;
    for (Connection* c : connections) {
      if (c->phase == Phase::kReading && !c->parser.started()) idle.push_back(c);
    }
    for (Connection* c : idle) closeConnection(*c);
  }

  void acceptClients() {
    while (listening) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && spare >= 0) {
          // No descriptor left: take the client with the spare one and close
          // it, rather than leave it queued and the listener ready for ever.
          ::close(spare);
          const int dropped = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (dropped >= 0) ::close(dropped);
          spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        return;
      }
      if (serving >= limit && refusing >= kRefusingLimit) {
        ::close(fd);
        continue;
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto* c = new Connection;
      c->fd = fd;
      c->client = peerName(address);
      connections.insert(c);
      register_(*c);
      if (serving >= limit) {
        c->refusing = true;
        ++refusing;
        respondByServer(*c, 503, "the server has " + std::to_string(limit) + " connections open, its limit");
      } else {
        ++serving;
        setTimer(*c, Timer::kIdle);
      }
      advance(*c);
    }
  }

  // Watched edge-triggered for everything while the leader has the
  // connection: no system call per change of phase. A connection reads
  // until a read would block, or until it holds a whole request and
  // remembers that more may wait.
  static constexpr std::uint32_t kWatched = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

  void register_(Connection& c) {
    epoll_event event{};
    event.events = kWatched;
    event.data.ptr = &c;
    c.registered = ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &event) == 0;
  }

  // While another thread has the connection, its reads and writes would
  // wake the leader for nothing (with a thread that keeps the connection,
  // once per request): it is watched for nothing until it comes back
  // (a hang-up or an error still shows, once: edge-triggered). Watching
  // it again reports what became ready meanwhile.
  void watch(Connection& c, bool everything) {
    if (!c.registered) return;
    epoll_event event{};
    event.events = everything ? kWatched : EPOLLET;
    event.data.ptr = &c;
    (void)::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event);
  }

  std::list<Connection*>* timerList(Timer timer) {
    switch (timer) {
      case Timer::kIdle: return &idleTimers;
      case Timer::kRequest: return &requestTimers;
      case Timer::kLinger: return &lingerTimers;
      case Timer::kNone: return nullptr;
    }
    return nullptr;
  }

  // Every list has one duration, so appending keeps it in deadline order.
  void setTimer(Connection& c, Timer timer) {
    clearTimer(c);
    std::list<Connection*>* list = timerList(timer);
    if (list == nullptr) return;
    switch (timer) {
      case Timer::kIdle: c.deadline = Clock::now() + options.idleTimeout; break;
      case Timer::kRequest: c.deadline = Clock::now() + options.requestTimeout; break;
      default: c.deadline = Clock::now() + kLinger; break;
    }
    c.timerAt = list->insert(list->end(), &c);
    c.timer = timer;
  }

  void clearTimer(Connection& c) {
    if (std::list<Connection*>* list = timerList(c.timer)) list->erase(c.timerAt);
    c.timer = Timer::kNone;
  }

  void expireTimers() {
    const Clock::time_point now = Clock::now();
    for (std::list<Connection*>* timers : {&idleTimers, &requestTimers, &lingerTimers}) {
      while (!timers->empty() && timers->front()->deadline <= now) {
        Connection& c = *timers->front();
        clearTimer(c);
        if (c.phase == Phase::kReading && c.parser.started()) {
          respondByServer(c, 408, "the request was not complete within " +
                                      std::to_string(options.requestTimeout.count()) + " ms of its first byte");
          advance(c);
        } else {
          closeConnection(c);  // idle, lingering, or not reading its answer
        }
      }
    }
  }

  // A hang-up or an error shows as readable: the read says which.
  void onEvent(Connection& c, std::uint32_t what) {
    if ((what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) c.readable = true;
    advance(c);
  }

  enum class Read { kSome, kNone, kEnded };

  // One read into the connection's input (or, lingering, into nothing).
  Read readSome(Connection& c) {
    while (true) {
      const ssize_t n = ::recv(c.fd, readBuffer.data(), readBuffer.size(), 0);
      if (n > 0) {
        if (c.phase != Phase::kLingering) c.input.append(readBuffer.data(), static_cast<std::size_t>(n));
        return Read::kSome;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        c.readable = false;
        return Read::kNone;
      }
      closeConnection(c);  // the client ended (or broke) the connection
      return Read::kEnded;
    }
  }

  // Takes the connection as far as it goes without waiting: parses what
  // it has, answers, writes, and on to the next request sent ahead. A
  // loop, not a recursion, however many requests wait.
  void advance(Connection& c) {
    while (true) {
      switch (c.phase) {
        case Phase::kReading:
          if (!parseInput(c)) return;
          break;
        case Phase::kWriting:
          if (!writeOutput(c)) return;
          break;
        case Phase::kLingering:
          while (c.readable) {
            if (readSome(c) == Read::kEnded) return;
          }
          return;
        case Phase::kInvoking:
          return;
      }
    }
  }

  // Whether advance should go on: the phase changed, or more was read.
  bool parseInput(Connection& c) {
    RequestParser& parser = c.parser;
    // (A kept connection may come back with its request whole already.)
    if (parser.state() == RequestParser::State::kHead || parser.state() == RequestParser::State::kBody) {
      if (c.inputUsed == c.input.size()) return c.readable && readSome(c) == Read::kSome;
      const std::string_view pending = std::string_view(c.input).substr(c.inputUsed);
      const bool wasStarted = parser.started();
      const std::size_t used = parser.feed(pending);
      c.inputUsed += used;
      c.bytesIn += used;
      if (c.inputUsed == c.input.size()) {
        c.input.clear();
        c.inputUsed = 0;
        if (c.input.capacity() > kKeptCapacity) c.input = std::string();
      }
      if (!wasStarted && parser.started()) {
        c.requestStart = Clock::now();
        c.requestWallStart = std::chrono::system_clock::now();
        setTimer(c, Timer::kRequest);
      }
    }
    switch (parser.state()) {
      case RequestParser::State::kFailed:
        respondByServer(c, parser.failure().status, parser.failure().reason);
        return true;
      case RequestParser::State::kComplete:
        dispatch(c);
        return true;
      case RequestParser::State::kBody:
        if (parser.expectsContinue() && !c.continueSent) {
          c.continueSent = true;
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          (void)::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
        }
        [[fallthrough]];
      case RequestParser::State::kHead:
        return c.readable && readSome(c) == Read::kSome;
    }
    return false;
  }

  ExchangeRecord recordOf(const Connection& c) const {
    ExchangeRecord record;
    record.started = c.parser.started() ? c.requestWallStart : std::chrono::system_clock::now();
    record.bytesIn = c.bytesIn;
    return record;
  }

  void dispatch(Connection& c) {
    clearTimer(c);
    Request& request = c.parser.request();
    request.client = c.client;
    const bool headOnly = request.method == "HEAD";
    std::optional<Response> now = application.answerAtOnce(request);
    if (now) {
      queueAnswer(c, *now, headOnly);
      return;
    }
    Job job;
    job.connection = &c;
    job.request = std::move(request);
    job.record = recordOf(c);
    job.queuedAt = Clock::now();
    job.headOnly = headOnly;
    job.closeRequested = c.parser.closeRequested();
    c.phase = Phase::kInvoking;
    watch(c, false);
    ++inHand;
    taken.push_back(std::move(job));
  }

  // An answer made on this thread: at once, or the server's own.
  void queueAnswer(Connection& c, const Response& response, bool headOnly) {
    // A refusal (not a complete request) leaves the framing in doubt.
    const bool close = response.close || c.parser.closeRequested() || stopping ||
                       c.parser.state() != RequestParser::State::kComplete;
    c.output = serialize(response, close, headOnly);
    c.sent = sendWhatFits(c.fd, c.output);
    c.closeAfterWrite = close;
    c.phase = Phase::kWriting;
    ExchangeRecord record = recordOf(c);
    record.bytesOut = c.output.size();
    application.completed(c.parser.request(), response, record);
  }

  void respondByServer(Connection& c, int status, const std::string& reason) {
    clearTimer(c);
    queueAnswer(c, application.refusal(status, reason), false);
  }

  // Whether the answer is all out (and advance should go on).
  bool writeOutput(Connection& c) {
    while (c.sent < c.output.size()) {
      const ssize_t n = ::send(c.fd, c.output.data() + c.sent, c.output.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (c.timer != Timer::kRequest) setTimer(c, Timer::kRequest);
        return false;  // until epoll says it can take more
      }
      if (n <= 0) {
        closeConnection(c);
        return false;
      }
      c.sent += static_cast<std::size_t>(n);
    }
    c.output.clear();
    if (c.output.capacity() > kKeptCapacity) c.output = std::string();
    c.sent = 0;
    if (c.closeAfterWrite) {
      linger(c);
      return false;
    }
    c.parser.reset();
    c.continueSent = false;
    c.bytesIn = 0;
    c.phase = Phase::kReading;
    if (stopping && c.inputUsed == c.input.size()) {
      closeConnection(c);
      return false;
    }
    setTimer(c, Timer::kIdle);
    return true;
  }

  // No more answers on this connection: the write side is shut, and what
  // the client still sends is read and dropped until it closes, for a
  // little while.
  void linger(Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::kLingering;
    c.input = std::string();
    c.inputUsed = 0;
    setTimer(c, Timer::kLinger);
  }

  // Never while its request is being invoked. Deleted once the round's events are handled: one of them may
  // still name it.
  void closeConnection(Connection& c) {
    clearTimer(c);
    // Out of the set first: a worker being spawned may hold a copy of the
    // descriptor for a moment, and epoll forgets a descriptor on close only
    // once every copy is closed.
    if (c.registered) ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    if (c.refusing) {
      --refusing;
    } else {
      --serving;
    }
    c.closed = true;
    connections.erase(&c);
    closedConnections.push_back(&c);
  }
};

Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options, Application& application) {
  auto loop = std::make_unique<Loop>(options, application);
  if (Error err = loop->listen(); !err.ok()) return err;
  loop->start();
  return std::unique_ptr<Server>(new Server(std::move(loop)));
}

Server::Server(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

Server::~Server() { finish(0ms); }

int Server::port() const noexcept { return loop_->boundPort; }

std::size_t Server::connectionLimit() const noexcept { return loop_->limit; }

void Server::beginStop() {
  if (loop_->stopping.exchange(true)) return;
  // Refuses new clients from now on, on this thread; the leader
  // closes the socket.
  ::shutdown(loop_->listener, SHUT_RDWR);
  loop_->notify();
}

void Server::finish(std::chrono::milliseconds grace) {
  if (loop_->threads.empty()) return;
  beginStop();
  loop_->finishBy = (Clock::now() + grace).time_since_epoch().count();
  loop_->finishing = true;
  loop_->notify();
  for (std::thread& thread : loop_->threads) thread.join();
  loop_->threads.clear();
}

}  // namespace ozo::http
