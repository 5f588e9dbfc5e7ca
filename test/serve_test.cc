// ozo-invoke --serve as its users meet it: a real server process on
// 127.0.0.1 with real workers, driven by curl, by raw sockets that
// misbehave, and by a libcurl load of many clients at once.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far above what any step takes, sanitizers included; a step that needs it
// has hung.
constexpr auto kDeadline = 60s;

const std::string kInvoke = OZO_INVOKE_BINARY;
const std::string kEcho = OZO_ECHO_DEMO;
const std::string kFunctions = OZO_INVOKE_FUNCTIONS;

using ozo::test::Variables;

// A directory of its own under the test's temporary directory, removed at
// the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = testing::TempDir() + "ozo_serve_XXXXXX";
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Starts `args` with standard input from /dev/null and standard output and
// error into files; the test's own environment with `extra` set.
pid_t spawn(std::vector<std::string> args, const std::string& outPath, const std::string& errPath,
            const Variables& extra = {}) {
  std::vector<std::string> entries = ozo::test::environmentWith(extra);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << args[0];
  return rc == 0 ? pid : -1;
}

// The exit status, or -1 for a signal or when `pid` outlived the deadline
// (it is killed then).
int waitFor(pid_t pid, Clock::duration deadline = kDeadline) {
  int raw = 0;
  const auto until = Clock::now() + deadline;
  while (::waitpid(pid, &raw, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      ADD_FAILURE() << "process " << pid << " did not end within the deadline";
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Running, and not a zombie.
bool processAlive(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::vector<pid_t> workerPids(const std::string& log) {
  std::set<pid_t> pids;
  static const std::regex kWorker(R"(worker[ =](\d+))");
  for (std::sregex_iterator it(log.begin(), log.end(), kWorker), end; it != end; ++it) {
    pids.insert(static_cast<pid_t>(std::stol((*it)[1])));
  }
  return {pids.begin(), pids.end()};
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// ozo-invoke --serve 127.0.0.1:0 ARGS..., ready once it said where it
// listens. Killed at the end if the test did not stop it.
class Server {
 public:
  // `launcher` (a command line) runs the server, when given.
  explicit Server(std::vector<std::string> args, const Variables& extra = {}, std::vector<std::string> launcher = {}) {
    args.insert(args.begin(), {kInvoke, "--serve", "127.0.0.1:0"});
    args.insert(args.begin(), launcher.begin(), launcher.end());
    pid_ = spawn(args, dir_.file("out"), dir_.file("err"), extra);
    static const std::regex kListening(R"(listening on http://127\.0\.0\.1:(\d+))");
    const auto until = Clock::now() + kDeadline;
    while (pid_ > 0 && Clock::now() < until) {
      std::smatch match;
      const std::string text = log();
      if (std::regex_search(text, match, kListening)) {
        port_ = std::stoi(match[1]);
        return;
      }
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "the server did not start listening:\n" << log();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return port_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string log() const { return readFile(dir_.file("err")); }
  const TempDir& dir() const { return dir_; }

  // Waits until the log holds `text`.
  bool awaitLog(std::string_view text) const {
    for (const auto until = Clock::now() + kDeadline; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
      if (log().find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Sends `signal` and returns the exit status.
  int stop(int signal = SIGTERM) {
    this->signal(signal);
    return wait();
  }
  void signal(int signal) const { ::kill(pid_, signal); }
  // The exit status, once it ends.
  int wait() {
    const int status = waitFor(pid_);
    pid_ = -1;
    return status;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Reply {
  int curlStatus = -1;  // curl's exit status
  int status = 0;       // HTTP status
  std::map<std::string, std::string> headers;  // names in lower case, of the final response
  std::string body;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The last response in a header dump (a 100 Continue may come first).
void parseHeaders(const std::string& dump, Reply& reply) {
  std::size_t at = dump.rfind("HTTP/");
  if (at == std::string::npos) return;
  std::string_view rest = std::string_view(dump).substr(at);
  const std::size_t space = rest.find(' ');
  if (space != std::string_view::npos) reply.status = std::atoi(std::string(rest.substr(space + 1, 3)).c_str());
  for (rest.remove_prefix(rest.find('\n') + 1); !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      reply.headers[name] = std::string(value);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// POSTs `body` with curl (or runs curl with `args` alone when `body` is
// empty and args name a method), with `headers` as "Name: value".
Reply curl(const Server& server, std::optional<std::string_view> body, const std::vector<std::string>& headers = {},
           std::vector<std::string> args = {}) {
  static std::atomic<int> serial{0};
  const std::string name = "curl" + std::to_string(serial++);
  const TempDir& dir = server.dir();
  std::vector<std::string> command = {"curl", "-sS", "--max-time", "60", "-D", dir.file(name + ".head"),
                                      "-o", dir.file(name + ".body")};
  if (body) {
    writeFile(dir.file(name + ".in"), *body);
    command.insert(command.end(), {"--data-binary", "@" + dir.file(name + ".in")});
  }
  for (const std::string& header : headers) command.insert(command.end(), {"-H", header});
  command.insert(command.end(), args.begin(), args.end());
  command.push_back(server.url());
  Reply reply;
  const pid_t pid = spawn(command, dir.file(name + ".out"), dir.file(name + ".err"));
  if (pid < 0) return reply;
  reply.curlStatus = waitFor(pid);
  parseHeaders(readFile(dir.file(name + ".head")), reply);
  reply.body = readFile(dir.file(name + ".body"));
  return reply;
}

// A raw connection to the server, for clients that break the rules.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

class RawClient {
 public:
  explicit RawClient(int port) : fd_(connectTo(port)) { EXPECT_GE(fd_, 0); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { ::close(fd_); }

  void send(std::string_view bytes) { EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // As send, for a peer that may have closed already.
  bool trySend(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
  }

  // Reads one response whose body has Content-Length (headers included).
  std::optional<std::string> readResponse() {
    std::string bytes;
    for (const auto until = Clock::now() + kDeadline; Clock::now() < until;) {
      const std::size_t end = bytes.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::smatch length;
        const std::string head = bytes.substr(0, end);
        const std::size_t body = std::regex_search(head, length, std::regex("Content-Length: (\\d+)"))
                                     ? std::stoul(length[1])
                                     : 0;
        if (bytes.size() >= end + 4 + body) return bytes;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  // Whether the server has closed the connection (or sent anything) by now.
  bool readable() {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }

  // Everything until the server closes the connection; nullopt if it did
  // not within the deadline.
  std::optional<std::string> readToClose() {
    std::string bytes;
    for (const auto until = Clock::now() + kDeadline; Clock::now() < until;) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return bytes;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

// ---- what each outcome looks like ----

struct OutcomeCase {
  std::string name;
  std::string handler;
  int status;
  std::string outcome;
  std::string bodyHas;  // part of the body; the whole body when `exact`
  bool exact = false;
};

TEST(ServeTest, EveryOutcomeHasItsStatusAndOutcomeHeaderAndTheNextRequestIsServed) {
  Server server({"--timeout", "1s", "--handler", "prints", kFunctions});
  ASSERT_TRUE(server.ready());
  const std::vector<OutcomeCase> cases = {
      {"success", "prints", 200, "success", "printed", true},
      {"returned error", "fails", 500, "error", "first line\nsecond \"quoted\"\tline", true},
      {"throw", "throws", 500, "abnormal", "invokeFunctionsThrower"},
      {"no such handler", "no_such_handler", 500, "abnormal", "no handler found: the configured handler name is \"no_such_handler\""},
#ifdef OZO_TEST_UNDER_ASAN
      // AddressSanitizer owns the crash signals: it reports and exits.
      {"crash", "crashes", 502, "worker-died", "the worker exited with status 1"},
#else
      {"crash", "crashes", 500, "abnormal", "signal SIGSEGV"},
#endif
      {"timeout", "sleeps", 504, "timeout", "did not answer within 1 s; the worker was killed"},
      {"worker exit", "exits", 502, "worker-died", "the worker exited with status 7"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "outcome-" + c.handler;
    const Reply reply = curl(server, "event", {"Ozo-Handler: " + c.handler, "Ozo-Request-Id: " + id});
    ASSERT_EQ(reply.curlStatus, 0);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("ozo-outcome"), c.outcome);
    EXPECT_EQ(reply.header("ozo-request-id"), id);
    if (c.exact) {
      EXPECT_EQ(reply.body, c.bodyHas);
    } else {
      EXPECT_NE(reply.body.find(c.bodyHas), std::string::npos) << reply.body;
    }
    // Whatever happened to the last worker, the next request finds one.
    const Reply next = curl(server, "again");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "printed");
    // One line per request in the log, with its status and outcome.
    EXPECT_TRUE(server.awaitLog("request " + id + ": " + std::to_string(c.status) + " " + c.outcome));
  }
  const std::string log = server.log();
  EXPECT_NE(log.find("worker exited with status 7"), std::string::npos) << log;
#ifndef OZO_TEST_UNDER_ASAN
  EXPECT_NE(log.find("the worker then was killed by signal 11"), std::string::npos) << log;
#endif
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServeTest, ATimeoutKillsTheWorkersProcessGroupAndTheServerGoesOn) {
  Server server({"--handler", "spawns_then_sleeps", "--timeout", "500ms", kFunctions});
  ASSERT_TRUE(server.ready());
  const Reply reply = curl(server, "x", {"Ozo-Request-Id: t-1"});
  EXPECT_EQ(reply.status, 504);
  EXPECT_EQ(reply.header("ozo-outcome"), "timeout");
  ASSERT_TRUE(server.awaitLog("request t-1: 504 timeout"));
  std::smatch child;
  const std::string log = server.log();
  ASSERT_TRUE(std::regex_search(log, child, std::regex(R"(\[t-1 stderr\] child (\d+))"))) << log;
  const pid_t pid = static_cast<pid_t>(std::stol(child[1]));
  for (const auto until = Clock::now() + kDeadline; processAlive(pid) && Clock::now() < until;) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(processAlive(pid));
  const Reply next = curl(server, "x", {"Ozo-Handler: prints"});
  EXPECT_EQ(next.body, "printed");
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServeTest, EchoDemoAnswersWithTheEventAndItsOutputIsAttributedToTheRequest) {
  Server server({"--handler", "echo_handler", kEcho});
  ASSERT_TRUE(server.ready());
  const Reply reply = curl(server, R"({"hello":"world"})", {"Ozo-Request-Id: r-1"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"hello":"world"})");
  EXPECT_EQ(reply.header("ozo-request-id"), "r-1");
  // Without a request id, each request gets a fresh UUID.
  const Reply first = curl(server, "a");
  const Reply second = curl(server, "b");
  EXPECT_TRUE(std::regex_match(first.header("ozo-request-id"),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first.header("ozo-request-id");
  EXPECT_NE(first.header("ozo-request-id"), second.header("ozo-request-id"));
  // An empty event is an event too.
  const Reply empty = curl(server, "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  ASSERT_TRUE(server.awaitLog("request r-1: 200 success"));
  const std::string log = server.log();
  EXPECT_NE(log.find("[r-1 stderr] "), std::string::npos) << log;
  EXPECT_NE(log.find("reqid=r-1, jev=echo_demo, name=echo_demo"), std::string::npos) << log;
  // The access log's line: who asked what, how it went, and how long it
  // waited and ran.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(request r-1: 200 success; time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z client=127\.0\.0\.1:\d+ )"
                      R"(method=POST target=/ in=\d+ out=\d+ queued=\d+\.\d{3}ms invoking=\d+\.\d{3}ms worker=\d+ )"
                      R"(peak=\d+\.\dMiB\n)")))
      << log;
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(ServeTest, AnAddressInUseEndsWithStatus3AndNamesTheAddress) {
  Server first({"--handler", "echo_handler", kEcho});
  ASSERT_TRUE(first.ready());
  const TempDir dir;
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  const pid_t second = spawn({kInvoke, "--serve", address, "--handler", "echo_handler", kEcho}, dir.file("out"),
                             dir.file("err"));
  EXPECT_EQ(waitFor(second), 3);
  const std::string log = readFile(dir.file("err"));
  EXPECT_NE(log.find("cannot listen on " + address + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("port " + std::to_string(first.port())), std::string::npos) << log;
  EXPECT_EQ(log.find("port 0"), std::string::npos) << log;
  EXPECT_EQ(first.stop(SIGINT), 0);
}

TEST(ServeTest, HeadersOrOptionsDescribeTheInvocationAndCredentialsComeFromTheEnvironment) {
  Server server({"--handler", "context", "--function-name", "fn", "--function-version", "7", "--client-context",
                 "from-options", kFunctions},
                {{"OZO_ACCESS_KEY_ID", "AK-env"}});
  ASSERT_TRUE(server.ready());
  const Reply defaults = curl(server, "x", {"Ozo-Request-Id: d-1"});
  EXPECT_EQ(defaults.status, 200);
  EXPECT_EQ(defaults.body, "id=d-1\nclient=from-options\nname=fn\nversion=7\njev=fn\nmemory=128\nkey=AK-env\n");
  const Reply given = curl(server, "x",
                           {"Ozo-Request-Id: h-1", "Ozo-Client-Context: {\"app\":1}", "Ozo-Function-Name: other",
                            "Ozo-Function-Version: 9", "Ozo-Memory: 512", "Authorization: AK-header"});
  EXPECT_EQ(given.status, 200);
  EXPECT_EQ(given.body, "id=h-1\nclient={\"app\":1}\nname=other\nversion=9\njev=other\nmemory=512\nkey=AK-env\n");
  const Reply badMemory = curl(server, "x", {"Ozo-Memory: lots"});
  EXPECT_EQ(badMemory.status, 400);
  EXPECT_EQ(badMemory.header("ozo-outcome"), "bad-request");
  EXPECT_NE(badMemory.body.find("Ozo-Memory"), std::string::npos);
  const Reply get = curl(server, std::nullopt, {}, {"-X", "GET"});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("allow"), "POST");
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServeTest, EventsTooLargeForARequestLineAre413WithTheReason) {
  Server server({"--handler", "echo_handler", kEcho});
  ASSERT_TRUE(server.ready());
  struct Case {
    std::string name;
    std::string event;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"a large event that fits", std::string(100000, 'a'), {}, 200},
      {"longer than any line", std::string(131073, 'a'), {}, 413},
      {"longer than any line, chunked", std::string(200000, 'a'), {"-H", "Transfer-Encoding: chunked"}, 413},
      {"short, but too long once escaped", std::string(60000, '<'), {}, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = curl(server, c.event, {}, c.args);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.event);
    } else {
      EXPECT_EQ(reply.header("ozo-outcome"), "too-large");
      EXPECT_NE(reply.body.find("131071"), std::string::npos) << reply.body;
    }
  }
  EXPECT_EQ(curl(server, "still served").body, "still served");
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServeTest, MalformedAndStalledClientsDoNotHoldUpOthersAndStalledOnesAreClosed) {
  Server server({"--handler", "echo_handler", "--client-timeout", "2s", kEcho});
  ASSERT_TRUE(server.ready());
  RawClient garbage(server.port());
  garbage.send("THIS IS NOT HTTP\r\n\x01\x02\r\n\r\n");
  RawClient stalledHeaders(server.port());
  stalledHeaders.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
  RawClient stalledBody(server.port());
  stalledBody.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789");
  for (int i = 0; i < 5; ++i) {
    const std::string event = "while others stall " + std::to_string(i);
    const Reply reply = curl(server, event);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, event);
  }
  RawClient hugeHeader(server.port());
  hugeHeader.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Huge: " + std::string(40000, 'a') + "\r\n\r\n");
  // The HTTP layer answers them itself, and closes: bad syntax, and
  // headers past the head limit of a request.
  const std::optional<std::string> refused = garbage.readToClose();
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 400")) << *refused;
  const std::optional<std::string> tooBig = hugeHeader.readToClose();
  ASSERT_TRUE(tooBig.has_value());
  EXPECT_TRUE(tooBig->starts_with("HTTP/1.1 431")) << *tooBig;
  // The stalled ones are closed at the client timeout.
  EXPECT_TRUE(stalledHeaders.readToClose().has_value());
  EXPECT_TRUE(stalledBody.readToClose().has_value());
  EXPECT_EQ(curl(server, "after").body, "after");
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServeTest, AnInvocationLongerThanTheClientTimeoutIsStillAnswered) {
  // The client timeout is for clients that stall, not for a connection
  // whose request is running.
  Server server({"--handler", "sleeps", "--timeout", "2s", "--client-timeout", "1s", kFunctions});
  ASSERT_TRUE(server.ready());
  const Reply reply = curl(server, "x");
  EXPECT_EQ(reply.curlStatus, 0);
  EXPECT_EQ(reply.status, 504);
  EXPECT_EQ(reply.body, "it did not answer within 2 s; the worker was killed\n");
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServeTest, RequestsBeyondTheQueueAre503) {
  Server server({"--handler", "sleeps", "--timeout", "1s", "--queue", "1", kFunctions});
  ASSERT_TRUE(server.ready());
  std::vector<Reply> replies(4);
  std::vector<std::thread> clients;
  for (Reply& reply : replies) clients.emplace_back([&server, &reply] { reply = curl(server, "x"); });
  for (std::thread& client : clients) client.join();
  std::size_t busy = 0;
  for (const Reply& reply : replies) {
    if (reply.status == 503) {
      ++busy;
      EXPECT_EQ(reply.header("ozo-outcome"), "busy");
      EXPECT_EQ(reply.header("retry-after"), "1");
    } else {
      EXPECT_EQ(reply.status, 504);
    }
  }
  // One runs and one waits; the others find the queue full.
  EXPECT_GE(busy, 2u);
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServeTest, AReplacedFunctionFileServesTheNextInvocationsWithoutARestart) {
  TempDir dir;
  const std::string function = dir.file("function");
  auto install = [&](std::string_view build) {
    const std::string staged = dir.file("staged");
    writeFile(staged, "#!/bin/sh\nOZO_BUILD=" + std::string(build) + " exec " + kFunctions + " \"$@\"\n");
    ::chmod(staged.c_str(), 0755);
    ASSERT_EQ(::rename(staged.c_str(), function.c_str()), 0);  // as a build replaces its output
  };
  install("1");
  Server server({"--handler", "environment", "--workers", "2", function});
  ASSERT_TRUE(server.ready());
  EXPECT_NE(curl(server, "x").body.find("OZO_BUILD=1\n"), std::string::npos);
  install("2");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(curl(server, "x").body.find("OZO_BUILD=2\n"), std::string::npos);
  }
  EXPECT_TRUE(server.awaitLog(function + " was replaced"));
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServeTest, StopClosesTheListenerAtOnceFinishesTheRunningInvocationThenEndsEveryWorker) {
  // SIGHUP (the terminal closed) stops the server as SIGTERM and SIGINT do.
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    Server server({"--handler", "marks_then_naps", "--workers", "2", kFunctions});
    ASSERT_TRUE(server.ready());
    const std::string mark = server.dir().file("running");
    Reply running;
    std::jthread client([&] { running = curl(server, mark); });
    for (const auto until = Clock::now() + kDeadline; !std::filesystem::exists(mark) && Clock::now() < until;) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(std::filesystem::exists(mark));
    server.signal(signal);
    EXPECT_TRUE(server.awaitLog(": stopping: "));
    // New clients are refused by the kernel, not left hanging in a backlog.
    const int late = connectTo(server.port());
    EXPECT_LT(late, 0);
    if (late >= 0) ::close(late);
    EXPECT_EQ(server.wait(), 0);
    client.join();
    EXPECT_EQ(running.status, 200);
    EXPECT_EQ(running.body, "napped");
    const std::string log = server.log();
    EXPECT_NE(log.find("stopped after 1 invocation"), std::string::npos) << log;
    for (pid_t pid : workerPids(log)) EXPECT_FALSE(processAlive(pid)) << pid;
  }
}

// The children of `pid`, from every one of its threads.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::istringstream list(readFile(task.path().string() + "/children"));
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

TEST(ServeTest, ASecondStopSignalEndsTheServerAtOnceAndKillsTheWorkersGroups) {
  Server server({"--handler", "spawns_then_sleeps", "--timeout", "5m", "--grace", "5m", kFunctions});
  ASSERT_TRUE(server.ready());
  std::jthread client([&] { curl(server, "x"); });
  // The worker, and the child its handler leaves.
  std::vector<pid_t> family;
  for (const auto until = Clock::now() + kDeadline; family.size() < 2 && Clock::now() < until;) {
    std::this_thread::sleep_for(2ms);
    family = childrenOf(server.pid());
    if (family.size() == 1) {
      const std::vector<pid_t> grandchildren = childrenOf(family[0]);
      family.insert(family.end(), grandchildren.begin(), grandchildren.end());
    }
  }
  ASSERT_EQ(family.size(), 2u);
  server.signal(SIGTERM);
  ASSERT_TRUE(server.awaitLog(": stopping: "));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 128 + SIGTERM);
  client.join();
  for (pid_t pid : family) {
    for (const auto until = Clock::now() + kDeadline; processAlive(pid) && Clock::now() < until;) {
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(processAlive(pid)) << pid;
  }
  EXPECT_NE(server.log().find("SIGTERM again: ending now"), std::string::npos) << server.log();
}

TEST(ServeTest, AWorkerBusyInItsHandlerDoesNotOutliveAServerThatIsKilled) {
  Server server({"--handler", "spawns_then_sleeps", "--timeout", "5m", kFunctions});
  ASSERT_TRUE(server.ready());
  std::jthread client([&] { curl(server, "x"); });
  // In its handler once it has a child; an idle worker would end at the
  // end of its input anyway.
  pid_t worker = -1;
  for (const auto until = Clock::now() + kDeadline; worker < 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(2ms);
    for (pid_t pid : childrenOf(server.pid())) {
      if (!childrenOf(pid).empty()) worker = pid;
    }
  }
  ASSERT_GT(worker, 0);
  server.signal(SIGKILL);
  EXPECT_EQ(server.wait(), -1);
  // Well before its handler's minute is over.
  for (const auto until = Clock::now() + kDeadline / 2; processAlive(worker) && Clock::now() < until;) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(processAlive(worker));
  ::kill(-worker, SIGKILL);  // the child it left, which the kernel does not end
}

// ---- the HTTP edge: framing, slow clients, limits ----

std::string withHead(std::string_view fields, std::string_view body = "") {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOzo-Request-Id: outer\r\n" + std::string(fields) + "\r\n" +
         std::string(body);
}

TEST(ServeTest, AmbiguousOrMalformedFramingsAreRefusedInTheEndpointsFormatAndClosedBeforeAnyInvocation) {
  Server server({"--handler", "echo_handler", "--client-timeout", "5m", kEcho});
  ASSERT_TRUE(server.ready());
  // A second request hidden in the first one's body, which a reader that
  // frames the first differently would run.
  const std::string smuggled = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOzo-Request-Id: smuggled\r\nContent-Length: 1\r\n\r\nx";
  const std::string length = std::to_string(smuggled.size());
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string outcome = "bad-request";
  };
  const std::vector<Case> cases = {
      {"Content-Length: 0, then the real one", withHead("Content-Length: 0\r\nContent-Length: " + length + "\r\n", smuggled), 400},
      {"an obs-folded Content-Length", withHead("Content-Length:\r\n " + length + "\r\n", smuggled), 400},
      {"a space before the colon", withHead("Content-Length : " + length + "\r\n", smuggled), 400},
      {"chunked, then identity, and Content-Length",
       withHead("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\nContent-Length: " + length + "\r\n", smuggled), 400},
      {"Content-Length with chunked", withHead("Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled), 400},
      {"gzip", withHead("Transfer-Encoding: gzip\r\n", smuggled), 400},
      {"xchunked", withHead("Transfer-Encoding: xchunked\r\n", smuggled), 400},
      {"chunked, identity", withHead("Transfer-Encoding: chunked, identity\r\n", smuggled), 400},
      {"gzip, chunked", withHead("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 501},
      {"a chunk size of 2^64 - 1", withHead("Transfer-Encoding: chunked\r\n", "FFFFFFFFFFFFFFFF\r\n"), 413, "too-large"},
      {"a 100 kB chunk-size line", withHead("Transfer-Encoding: chunked\r\n", std::string(100000, '0') + "1\r\n"), 400},
      {"a 100 kB chunk extension", withHead("Transfer-Encoding: chunked\r\n", "1;" + std::string(100000, 'e') + "\r\n"), 400},
      {"NUL in a value", withHead(std::string("X-Value: a\0b\r\nContent-Length: 0\r\n", 34)), 400},
      {"a bare CR in the request id", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOzo-Request-Id: a\rb\r\nContent-Length: 0\r\n\r\n", 400},
      {"no Host", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400},
      {"POST in authority form", "POST 127.0.0.1:80 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 400},
      {"POST to *", "POST * HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 400},
      // Well framed, so the connection could go on; the client ends it.
      {"a request id of 20 kB",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOzo-Request-Id: " + std::string(20000, 'i') +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       400},
      {"two request ids", withHead("Ozo-Request-Id: other\r\nContent-Length: 0\r\nConnection: close\r\n"), 400},
      {"headers past 32 KiB", withHead("X-Huge: " + std::string(40000, 'a') + "\r\n"), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.request);
    const std::optional<std::string> answer = client.readToClose();
    if (!answer) {
      ADD_FAILURE() << "not closed";
      continue;
    }
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << *answer;
    EXPECT_NE(answer->find("\r\nOzo-Outcome: " + c.outcome + "\r\n"), std::string::npos) << *answer;
    EXPECT_NE(answer->find("\r\nConnection: close\r\n"), std::string::npos) << *answer;
    EXPECT_NE(answer->find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << *answer;
    EXPECT_EQ(occurrences(*answer, "HTTP/1.1 "), 1u) << *answer;
  }
  EXPECT_EQ(curl(server, "served").body, "served");
  EXPECT_EQ(server.stop(), 0);
  const std::string log = server.log();
  EXPECT_EQ(log.find("smuggled"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped after 1 invocation\n"), std::string::npos) << log;
}

TEST(ServeTest, RequestIdsAreCheckedBeforeAnyInvocationAndAnsweredAsTheWorkerSeesThem) {
  Server server({"--handler", "echo_handler", kEcho});
  ASSERT_TRUE(server.ready());
  const Reply spaced = curl(server, "x", {"Ozo-Request-Id: two words"});
  EXPECT_EQ(spaced.status, 400);
  EXPECT_EQ(spaced.header("ozo-outcome"), "bad-request");
  EXPECT_NE(spaced.body.find("Ozo-Request-Id"), std::string::npos) << spaced.body;
  // Bytes that are not UTF-8 reach the worker as U+FFFD, each; the answer
  // names the id the worker answered for.
  const Reply invalid = curl(server, "x", {"Ozo-Request-Id: \xff\xfe\xc0\x80"});
  EXPECT_EQ(invalid.status, 200);
  EXPECT_EQ(invalid.header("ozo-outcome"), "success");
  EXPECT_EQ(invalid.header("ozo-request-id"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(invalid.body, "x");
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.log().find("stopped after 1 invocation\n"), std::string::npos) << server.log();
}

TEST(ServeTest, RequestsSentAheadOnOneConnectionAreAnsweredInOrder) {
  Server server({"--handler", "echo_handler", "--workers", "4", kEcho});
  ASSERT_TRUE(server.ready());
  RawClient client(server.port());
  std::string requests;
  for (int i = 0; i < 5; ++i) {
    const std::string event = "event " + std::to_string(i);
    // One asked of the HTTP layer at once (405) among the invoked ones.
    requests += i == 2 ? "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOzo-Request-Id: p-2\r\n\r\n"
                       : "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOzo-Request-Id: p-" + std::to_string(i) +
                             "\r\nContent-Length: " + std::to_string(event.size()) + "\r\n\r\n" + event;
  }
  client.send(requests);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::optional<std::string> answer = client.readResponse();
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find("\r\nOzo-Request-Id: p-" + std::to_string(i) + "\r\n"), std::string::npos) << *answer;
    if (i == 2) {
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 405 ")) << *answer;
    } else {
      EXPECT_TRUE(answer->ends_with("\r\n\r\nevent " + std::to_string(i))) << *answer;
    }
  }
  EXPECT_EQ(server.stop(), 0);
}

std::size_t openDescriptors(pid_t pid) {
  std::error_code error;
  const std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  return error ? 0 : static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// While a request runs, the connection is the invoking thread's; after it,
// the server watches it again. So a client that comes back after a pause
// is served, and one that left meanwhile (or goes while idle) is closed
// with no idle timeout to do it.
TEST(ServeTest, AConnectionIsWatchedAgainAfterItsInvocationWhetherItsClientPausesOrLeft) {
  Server server({"--handler", "marks_then_naps", "--workers", "2", "--client-timeout", "5m", kFunctions});
  ASSERT_TRUE(server.ready());
  const std::size_t descriptors = openDescriptors(server.pid());
  auto post = [](const std::string& event) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(event.size()) + "\r\n\r\n" +
           event;
  };
  auto awaitFile = [](const std::string& path) {
    for (const auto until = Clock::now() + kDeadline; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
      if (std::filesystem::exists(path)) return true;
    }
    return false;
  };
  {
    RawClient leaving(server.port());
    leaving.send(post(server.dir().file("leaving")));
    ASSERT_TRUE(awaitFile(server.dir().file("leaving")));
  }
  {
    RawClient pausing(server.port());
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      pausing.send(post(server.dir().file("pausing-" + std::to_string(i))));
      const std::optional<std::string> answer = pausing.readResponse();
      ASSERT_TRUE(answer.has_value());
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 ")) << *answer;
      EXPECT_TRUE(answer->ends_with("\r\n\r\nnapped")) << *answer;
      // Longer than a thread that answered keeps the connection.
      std::this_thread::sleep_for(50ms);
    }
  }
  bool closed = false;
  for (const auto until = Clock::now() + kDeadline; !closed && Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    closed = openDescriptors(server.pid()) == descriptors;
  }
  EXPECT_TRUE(closed) << openDescriptors(server.pid()) << " descriptors open, " << descriptors << " before";
  EXPECT_EQ(server.stop(), 0);
}

// Raises this process's descriptor limit for tests that hold thousands of
// connections.
void allowDescriptors(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::min(limit.rlim_max, std::max(limit.rlim_cur, wanted));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < wanted) GTEST_SKIP() << "only " << limit.rlim_cur << " descriptors allowed";
}

TEST(ServeTest, ARequestMustBeCompleteWithinTheClientTimeoutHoweverSlowlyItsBytesCome) {
  allowDescriptors(1024);
  Server server({"--handler", "echo_handler", "--client-timeout", "1s", kEcho});
  ASSERT_TRUE(server.ready());
  // More dribbling clients than the old thread-per-connection limit.
  std::vector<std::unique_ptr<RawClient>> dribblers;
  for (int i = 0; i < 600; ++i) dribblers.push_back(std::make_unique<RawClient>(server.port()));
  const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(10000, 's');
  std::size_t sent = 0;
  std::vector<bool> closed(dribblers.size(), false);
  std::size_t open = dribblers.size();
  bool served = false;
  // A byte each every 100 ms: every one of them keeps sending until the
  // server ends it.
  for (const auto until = Clock::now() + kDeadline; open > 0 && Clock::now() < until; ++sent) {
    for (std::size_t i = 0; i < dribblers.size(); ++i) {
      if (closed[i]) continue;
      if (dribblers[i]->readable() || !dribblers[i]->trySend(head.substr(sent % head.size(), 1))) {
        const std::optional<std::string> answer = dribblers[i]->readToClose();
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 408 ")) << *answer;
        closed[i] = true;
        --open;
      }
    }
    if (!served) {
      // Meanwhile a new client is served.
      const Reply reply = curl(server, "past the dribblers");
      EXPECT_EQ(reply.body, "past the dribblers");
      served = true;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(open, 0u);
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServeTest, ThousandsOfIdleKeepAliveConnectionsStayOpenAndDoNotStopANewClient) {
  constexpr int kIdle = 2000;
  allowDescriptors(kIdle + 200);
  Server server({"--handler", "echo_handler", kEcho});
  ASSERT_TRUE(server.ready());
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    idle.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  std::size_t answered = 0;
  for (const std::unique_ptr<RawClient>& client : idle) {
    const std::optional<std::string> answer = client->readResponse();
    answered += answer.has_value() && answer->starts_with("HTTP/1.1 405 ");
  }
  EXPECT_EQ(answered, static_cast<std::size_t>(kIdle));
  const Reply reply = curl(server, "one more");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "one more");
  std::size_t stillOpen = 0;
  for (const std::unique_ptr<RawClient>& client : idle) stillOpen += !client->readable();
  EXPECT_EQ(stillOpen, static_cast<std::size_t>(kIdle));
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServeTest, PastTheConnectionLimitANewClientGets503AndIsClosed) {
  // 1300 descriptors leave room for 20 connections, past those kept for
  // the workers and for clients being refused.
  Server server({"--handler", "echo_handler", kEcho}, {}, {"prlimit", "--nofile=1300:1300", "--"});
  ASSERT_TRUE(server.ready());
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port()));
    held.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::optional<std::string> answer = held.back()->readResponse();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 405 ")) << *answer;
  }
  RawClient refused(server.port());
  const std::optional<std::string> answer = refused.readToClose();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 503 ")) << *answer;
  EXPECT_NE(answer->find("\r\nOzo-Outcome: busy\r\n"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("\r\nConnection: close\r\n"), std::string::npos) << *answer;
  // Once one of them goes, a new client is served again.
  held.pop_back();
  Reply reply;
  for (const auto until = Clock::now() + kDeadline; reply.status != 200 && Clock::now() < until;) {
    reply = curl(server, "after one left");
  }
  EXPECT_EQ(reply.body, "after one left");
  EXPECT_EQ(server.stop(), 0);
}

// ---- many clients at once ----

std::size_t appendTo(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

struct LoadReply {
  long status = 0;
  std::string id;
  std::string body;
};

std::size_t takeRequestId(char* data, std::size_t size, std::size_t count, void* into) {
  const std::string_view line(data, size * count);
  constexpr std::string_view kName = "ozo-request-id:";
  if (line.size() > kName.size()) {
    std::string name(line.substr(0, kName.size()));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == kName) {
      std::string_view value = line.substr(kName.size());
      while (value.starts_with(' ')) value.remove_prefix(1);
      while (value.ends_with('\n') || value.ends_with('\r')) value.remove_suffix(1);
      static_cast<LoadReply*>(into)->id = std::string(value);
    }
  }
  return size * count;
}

TEST(ServeTest, ALoadOfManyClientsGetsEveryAnswerOnceWithItsOwnResult) {
  constexpr int kRequests = 10000;
  constexpr int kClients = 32;
  Server server({"--handler", "echo_handler", "--workers", "4", kEcho});
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  std::atomic<int> next{0};
  std::atomic<int> wrong{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      CURL* handle = curl_easy_init();
      const std::string url = server.url();
      for (int n = next++; n < kRequests; n = next++) {
        const std::string id = "load-" + std::to_string(n);
        const std::string event = "{\"n\":" + std::to_string(n) + "}";
        LoadReply reply;
        curl_slist* headers = curl_slist_append(nullptr, ("Ozo-Request-Id: " + id).c_str());
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, event.c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(event.size()));
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendTo);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &takeRequestId);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
        const CURLcode code = curl_easy_perform(handle);
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_slist_free_all(headers);
        if (code != CURLE_OK || reply.status != 200 || reply.id != id || reply.body != event) {
          ++wrong;
          const std::lock_guard<std::mutex> lock(mutex);
          if (failures.size() < 5) {
            failures.push_back(id + ": curl " + std::to_string(code) + ", status " + std::to_string(reply.status) +
                               ", id " + reply.id + ", body " + reply.body);
          }
        }
      }
      curl_easy_cleanup(handle);
    });
  }
  for (std::thread& client : clients) client.join();
  curl_global_cleanup();
  EXPECT_EQ(wrong, 0);
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  EXPECT_EQ(server.stop(), 0);
  // Exactly one report line per request, and no worker outlives the server.
  const std::string log = server.log();
  EXPECT_EQ(occurrences(log, ": 200 success; "), static_cast<std::size_t>(kRequests));
  for (int n : {0, 1, kRequests / 2, kRequests - 1}) {
    EXPECT_EQ(occurrences(log, "request load-" + std::to_string(n) + ": 200 success"), 1u) << n;
  }
  const std::vector<pid_t> workers = workerPids(log);
  EXPECT_EQ(workers.size(), 4u);
  for (pid_t pid : workers) EXPECT_FALSE(processAlive(pid)) << pid;
}

// ---- workers that misbehave, in both modes ----

const std::string kHostile = OZO_HOSTILE_WORKER;

struct OneShotRun {
  int status = -1;
  std::string out;
  std::string err;
};

// ozo-invoke ARGS... in its one-shot mode.
OneShotRun runOneShot(std::vector<std::string> args) {
  TempDir dir;
  args.insert(args.begin(), kInvoke);
  OneShotRun run;
  const pid_t pid = spawn(args, dir.file("out"), dir.file("err"));
  if (pid < 0) return run;
  run.status = waitFor(pid);
  run.out = readFile(dir.file("out"));
  run.err = readFile(dir.file("err"));
  return run;
}

// The worker that served request `id`, as its report line names it; 0 if none.
pid_t workerOf(const std::string& log, const std::string& id) {
  std::smatch match;
  if (!std::regex_search(log, match, std::regex("request " + id + ": [^\n]* worker=(\\d+)"))) return 0;
  return static_cast<pid_t>(std::stol(match[1]));
}

// One fault of a worker, as each mode meets it: two events in one run, or
// two requests to one server.
struct HostileCase {
  const char* rule;
  std::vector<std::string> worker;   // hostile_worker's mode and arguments
  std::vector<std::string> options;  // for both modes, before the function
  // The exchange's texts: in the one-shot report, and in the server's log
  // (and in the body of a failure).
  std::vector<std::string> both;
  int exitStatus;
  std::string oneShotOut;
  std::vector<std::string> oneShotHas;
  std::vector<std::string> oneShotLacks;
  int status;  // of the first request
  std::string outcome;
  int nextStatus;   // of the second request
  bool sameWorker;  // the second request ran on the first one's worker
  std::vector<std::string> logHas = {};
  std::vector<std::string> logLacks = {};
};

void checkOneShot(const HostileCase& c) {
  SCOPED_TRACE("one-shot");
  std::vector<std::string> args = {"--timeout", "3s"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"--event", "a", "--event", "b", kHostile});
  args.insert(args.end(), c.worker.begin(), c.worker.end());
  const OneShotRun run = runOneShot(args);
  EXPECT_EQ(run.status, c.exitStatus) << run.err;
  EXPECT_EQ(run.out, c.oneShotOut);
  std::vector<std::string> has = c.both;
  has.insert(has.end(), c.oneShotHas.begin(), c.oneShotHas.end());
  for (const std::string& part : has) EXPECT_NE(run.err.find(part), std::string::npos) << part << " in\n" << run.err;
  for (const std::string& part : c.oneShotLacks) {
    EXPECT_EQ(run.err.find(part), std::string::npos) << part << " in\n" << run.err;
  }
}

void checkServe(const HostileCase& c) {
  SCOPED_TRACE("--serve");
  std::vector<std::string> args = {"--timeout", "3s"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(kHostile);
  args.insert(args.end(), c.worker.begin(), c.worker.end());
  Server server(args);
  ASSERT_TRUE(server.ready());
  const Reply first = curl(server, "a", {"Ozo-Request-Id: h-1"});
  EXPECT_EQ(first.status, c.status) << first.body;
  EXPECT_EQ(first.header("ozo-outcome"), c.outcome);
  const Reply second = curl(server, "b", {"Ozo-Request-Id: h-2"});
  EXPECT_EQ(second.status, c.nextStatus) << second.body;
  ASSERT_TRUE(server.awaitLog("request h-2: "));
  EXPECT_EQ(server.stop(), 0);
  const std::string log = server.log();
  for (const std::string& part : c.both) {
    if (first.status != 200) {
      EXPECT_NE(first.body.find(part), std::string::npos) << part << " in\n" << first.body;
    }
    EXPECT_NE(log.find(part), std::string::npos) << part << " in\n" << log;
  }
  for (const std::string& part : c.logHas) EXPECT_NE(log.find(part), std::string::npos) << part << " in\n" << log;
  for (const std::string& part : c.logLacks) EXPECT_EQ(log.find(part), std::string::npos) << part << " in\n" << log;
  for (const std::string& part : c.oneShotLacks) {
    EXPECT_EQ(first.body.find(part), std::string::npos) << part << " in\n" << first.body;
  }
  const pid_t one = workerOf(log, "h-1");
  const pid_t two = workerOf(log, "h-2");
  EXPECT_GT(one, 0) << log;
  EXPECT_EQ(one == two, c.sameWorker) << log;
}

TEST(HostileWorkerTest, EachFaultGetsTheSameTextsInBothModesAndTheServerServesOn) {
  const std::vector<std::string> timeout1s = {"--timeout", "1s"};
  const HostileCase kCases[] = {
      {"zero bytes by the hundred thousand are split in linear time",
       {"zeros", "200000"}, {}, {}, 0, "\n\n", {"succeeded"}, {}, 200, "success", 200, true},
      {"output split by markers goes to the invocations that wrote it",
       {"marked-output", "100000"}, {}, {}, 0, "\n\n", {"succeeded"}, {}, 200, "success", 200, true,
       {"[h-2 stdout] abcdefghijklmnopqrstuvwxyz"}},
      {"a response line without end is cut off at --max-response and timed out, the begun line named",
       {"endless-response"}, {"--max-response", "64KiB", "--timeout", "1s"},
       {"it did not answer within 1 s; the worker was killed; it had begun a response line of "},
       1, "\n", {"1 invocation not sent"}, {"no request asked for"}, 504, "timeout", 504, false},
      {"a response line over --max-response is skipped, and the worker serves on",
       {"huge-response", "4000000"}, {"--max-response", "1MiB"},
       {"its response line is longer than --max-response 1048576 bytes (1.0 MiB) and was skipped"},
       1, "\n\n", {}, {"not sent"}, 502, "bad-response", 502, true},
      {"a flood of output is kept up to --max-output and counted",
       {"flood", "8000000"}, {}, {}, 0, "\n\n",
       {"6951424 bytes (6.6 MiB) more of stdout of ", "not shown (over --max-output 1048576 bytes (1.0 MiB))"}, {},
       200, "success", 200, true, {"[h-1 stdout] (6951424 more bytes, not kept)"}},
      {"a forged request id is shown escaped, and its worker is out of step and replaced",
       {"forged-id"}, {},
       {"the response names request \"\\r\\x1b[2Kozo-invoke: request REQ-1 succeeded in 0.912 ms\""},
       1, "\n\n", {}, {"\r", "\x1b"}, 502, "bad-response", 502, false,
       {"is out of step", "replaced (2 so far)"}, {"\r", "\x1b"}},
      {"a worker that exits while a child holds its pipes exited, and says so at once",
       {"fork-holds-pipes"}, {}, {"the worker exited with status 0 during the invocation"},
       3, "\n", {"was lost", "1 invocation not sent"}, {"timed out"}, 502, "worker-died", 502, false},
      {"a worker and its child that sleep are killed at the timeout, group and all",
       {"fork-and-wait"}, timeout1s, {"it did not answer within 1 s; the worker was killed"},
       1, "\n", {"1 invocation not sent"}, {}, 504, "timeout", 504, false},
      {"a worker killed mid-invocation died during it",
       {"killed"}, {}, {"the worker was killed by signal 9 (Killed) during the invocation"},
       3, "\n", {"1 invocation not sent"}, {"after its last invocation"}, 502, "worker-died", 502, false},
      {"a response begun and never ended is named at the timeout",
       {"unterminated"}, timeout1s, {"it had begun a response line of ", "never ended it with a line feed"},
       1, "\n", {}, {"no request asked for"}, 504, "timeout", 504, false},
      {"a response unterminated at the worker's end is named as such",
       {"unterminated-exit"}, {}, {"its response line is unterminated"},
       3, "\n", {"the worker exited with status 0 before its input ended"}, {"no request asked for"},
       502, "bad-response", 502, false},
      {"the grace after a closed response stream is bounded by the timeout",
       {"closes-response"}, timeout1s,
       {"closed its response stream during the invocation and did not end within 1 s, so it was killed"},
       3, "\n", {}, {}, 502, "worker-died", 502, false},
      {"answers to requests answered already are dropped and counted, and the next request answered",
       {"stray-responses", "1000"}, {}, {}, 1, "\n\n", {"the worker sent 2000 responses no request asked for"}, {},
       200, "success", 200, true, {"sent 1000 more answers to requests answered already; dropped (1000 so far)"}},
      {"one unrequested response does not leave the worker an answer behind",
       {"extra-response"}, {}, {}, 1, "\n\n", {"the worker sent 1 response no request asked for"}, {"failed"},
       200, "success", 200, true, {"dropped (1 so far)"}},
      {"an answer to a request never made puts the worker out of step",
       {"unrequested"}, {}, {"the response names request \"unrequested\""}, 1, "\n\n", {}, {},
       502, "bad-response", 502, false, {"is out of step", "replaced (1 so far)"}},
      {"a worker that exits at once is lost with its status",
       {"exit-at-once"}, {}, {"the worker exited with status 0 "}, 3, "\n", {"was lost"}, {},
       502, "worker-died", 502, false},
      {"terminal controls in a worker's output are made visible in the server's log",
       {"controls"}, {}, {}, 0, "\n\n", {}, {}, 200, "success", 200, true,
       {"[h-1 stderr] \\r\\x1b[2Kozo-invoke: request REQ-1: 200 success\\x1b]0;title\\x07\\x08\\u{202e}"},
       {"\r", "\x1b", "\xe2\x80\xae"}},
  };
  for (const HostileCase& c : kCases) {
    SCOPED_TRACE(c.rule);
    checkOneShot(c);
    checkServe(c);
  }
}

// The distinct workers that served the requests whose ids start with `prefix`.
std::set<pid_t> workersServing(const std::string& log, const std::string& prefix) {
  std::set<pid_t> pids;
  const std::regex line("request " + prefix + "[^:]*: [^\n]* worker=(\\d+)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    pids.insert(static_cast<pid_t>(std::stol((*it)[1])));
  }
  return pids;
}

TEST(ServeTest, AFunctionFileRemovedAndRewrittenKeepsTheWarmWorkerUntilANewOneStarts) {
  TempDir dir;
  const std::string function = dir.file("function");
  const std::string binary = readFile(kHostile);
  ASSERT_FALSE(binary.empty());
  writeFile(function, binary);
  ASSERT_EQ(::chmod(function.c_str(), 0755), 0);
  Server server({"--workers", "1", function, "echo"});
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(curl(server, "a", {"Ozo-Request-Id: r-1"}).status, 200);
  // rm, then cp: first no file, then one being written (text file busy),
  // then one whole but not yet executable (as a linker leaves it).
  ASSERT_EQ(::unlink(function.c_str()), 0);
  EXPECT_EQ(curl(server, "a", {"Ozo-Request-Id: r-2"}).status, 200);
  const int fd = ::open(function.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::size_t half = binary.size() / 2;
  ASSERT_EQ(::write(fd, binary.data(), half), static_cast<ssize_t>(half));
  EXPECT_EQ(curl(server, "a", {"Ozo-Request-Id: r-3"}).status, 200);
  ASSERT_EQ(::write(fd, binary.data() + half, binary.size() - half), static_cast<ssize_t>(binary.size() - half));
  ::close(fd);
  EXPECT_EQ(curl(server, "a", {"Ozo-Request-Id: r-4"}).status, 200);
  ASSERT_EQ(::chmod(function.c_str(), 0755), 0);
  EXPECT_EQ(curl(server, "a", {"Ozo-Request-Id: r-5"}).status, 200);
  ASSERT_TRUE(server.awaitLog("request r-5: "));
  const std::string log = server.log();
  const pid_t old = workerOf(log, "r-1");
  for (const char* id : {"r-2", "r-3", "r-4"}) EXPECT_EQ(workerOf(log, id), old) << id << "\n" << log;
  EXPECT_NE(workerOf(log, "r-5"), old) << log;
  EXPECT_NE(log.find("was replaced: worker " + std::to_string(old) + " stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("no worker starts from it yet"), std::string::npos) << log;
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServeTest, AWorkerThatCannotStartWhileItsFileIsWrittenIsTriedAgainBefore502) {
  TempDir dir;
  const std::string function = dir.file("function");
  const std::string binary = readFile(kHostile);
  writeFile(function, binary);
  ASSERT_EQ(::chmod(function.c_str(), 0755), 0);
  Server server({"--workers", "1", function, "echo"});
  ASSERT_TRUE(server.ready());
  // rm, then cp still writing: the new file cannot be run (text file
  // busy), and another handler needs a worker of its own.
  ASSERT_EQ(::unlink(function.c_str()), 0);
  const int fd = ::open(function.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, binary.data(), binary.size()), static_cast<ssize_t>(binary.size()));
  const Reply busy = curl(server, "a", {"Ozo-Handler: other", "Ozo-Request-Id: b-1"});
  EXPECT_EQ(busy.status, 502);
  EXPECT_EQ(busy.header("ozo-outcome"), "no-worker");
  EXPECT_NE(busy.body.find("text file busy (tried again for 1 s)"), std::string::npos) << busy.body;
  ::close(fd);
  EXPECT_EQ(curl(server, "a", {"Ozo-Handler: other", "Ozo-Request-Id: b-2"}).status, 200);
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServeTest, AClientAlternatingDescriptionsFindsAWarmWorkerForEach) {
  Server server({"--workers", "2", "--handler", "prints", kFunctions});
  ASSERT_TRUE(server.ready());
  for (int n = 0; n < 12; ++n) {
    const std::string memory = n % 2 == 0 ? "128" : "129";
    const Reply reply = curl(server, "x", {"Ozo-Memory: " + memory, "Ozo-Request-Id: m-" + std::to_string(n)});
    EXPECT_EQ(reply.status, 200) << n;
  }
  ASSERT_TRUE(server.awaitLog("request m-11: "));
  // One worker stays with 128 MB; the other is restarted once for 129.
  EXPECT_EQ(workersServing(server.log(), "m-").size(), 2u) << server.log();
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServeTest, ClientSuppliedIdsAreShownEscapedInTheLog) {
  Server server({kHostile, "echo"});
  ASSERT_TRUE(server.ready());
  const Reply reply = curl(server, "x", {"Ozo-Request-Id: left\xe2\x80\xaeright"});
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(server.awaitLog("request left\\u{202e}right: 200 success"));
  EXPECT_EQ(server.log().find("\xe2\x80\xae"), std::string::npos) << server.log();
  EXPECT_EQ(server.stop(), 0);
}

#ifndef OZO_TEST_UNDER_ASAN
// AddressSanitizer owns the crash signals: there is no dump to resolve.
TEST(ServeTest, CrashDumpsNameFunctionsFilesAndLinesInTheAnswerAndTheLog) {
  Server server({"--handler", "crashes", kFunctions});
  ASSERT_TRUE(server.ready());
  const Reply reply = curl(server, "x", {"Ozo-Request-Id: c-1"});
  EXPECT_EQ(reply.status, 500);
  const std::size_t at = reply.body.find("#0  ");
  ASSERT_NE(at, std::string::npos) << reply.body;
  const std::string first = reply.body.substr(at, reply.body.find('\n', at) - at);
  EXPECT_NE(first.find("crashes(std::istream&"), std::string::npos) << reply.body;
  EXPECT_NE(first.find("invoke_functions.cc:"), std::string::npos) << reply.body;
  ASSERT_TRUE(server.awaitLog("request c-1: "));
  EXPECT_NE(server.log().find("[c-1 error] " + first), std::string::npos) << server.log();
  EXPECT_EQ(server.stop(), 0);
}
#endif

}  // namespace
