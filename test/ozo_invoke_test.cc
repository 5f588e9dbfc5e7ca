// ozo-invoke as its users run it: a real process driving real function
// executables, its output and exit status checked from outside.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Far above what any run takes, sanitizers included; a run that needs it
// has hung.
constexpr auto kRunDeadline = 60s;

const std::string kInvoke = OZO_INVOKE_BINARY;
const std::string kEcho = OZO_ECHO_DEMO;
const std::string kFunctions = OZO_INVOKE_FUNCTIONS;

// A file of its own under the test's temporary directory, removed at the end.
class TempFile {
 public:
  explicit TempFile(std::string_view contents = {}) {
    path_ = testing::TempDir() + "ozo_invoke_XXXXXX";
    fd_ = ::mkstemp(path_.data());
    EXPECT_GE(fd_, 0) << path_;
    EXPECT_EQ(::write(fd_, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  std::string contents() const {
    std::string bytes;
    char buffer[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return bytes;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

struct InvokeRun {
  bool exited = false;
  int status = -1;  // the exit status when `exited`
  std::string out;
  std::string err;
};

using Variables = std::vector<std::pair<std::string, std::string>>;

// The test's own environment (sanitizer settings included) with `extra` set.
std::vector<std::string> environmentWith(const Variables& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [n, v] : extra) replaced = replaced || n == name;
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [n, v] : extra) entries.push_back(n + "=" + v);
  return entries;
}

// Runs ozo-invoke with `args`, `input` on its standard input, and waits for
// it with a deadline. Files, not pipes, take its output, so it never
// blocks on the test.
InvokeRun runInvoke(std::vector<std::string> args, std::string_view input = {}, const Variables& extra = {}) {
  TempFile in(input);
  TempFile out;
  TempFile err;
  args.insert(args.begin(), kInvoke);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = environmentWith(extra);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.path().c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd(), STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kInvoke.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  InvokeRun run;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << kInvoke << ": " << rc;
    return run;
  }
  int raw = 0;
  const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
  while (::waitpid(pid, &raw, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      ADD_FAILURE() << "ozo-invoke did not end within the deadline";
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  run.exited = WIFEXITED(raw);
  run.status = run.exited ? WEXITSTATUS(raw) : -1;
  run.out = out.contents();
  run.err = err.contents();
  return run;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void expectStatus(const InvokeRun& run, int status) {
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, status) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;
}

struct Case {
  const char* rule;
  std::vector<std::string> args;
  int status;
  std::optional<std::string> out;  // exactly, when set
  std::vector<std::string> errHas;
  std::vector<std::string> errLacks = {};
  std::string input = {};
};

void check(const Case& c) {
  SCOPED_TRACE(c.rule);
  const InvokeRun run = runInvoke(c.args, c.input);
  expectStatus(run, c.status);
  if (c.out) {
    EXPECT_EQ(run.out, *c.out);
  }
  for (const std::string& part : c.errHas) {
    EXPECT_NE(run.err.find(part), std::string::npos) << part << " in\n" << run.err;
  }
  for (const std::string& part : c.errLacks) {
    EXPECT_EQ(run.err.find(part), std::string::npos) << part << " in\n" << run.err;
  }
}

TEST(OzoInvokeTest, ResultsGoToStdoutAndTheFunctionsOutputToStderr) {
  const Case kCases[] = {
      {"the echoed event is printed exactly, with one line feed",
       {"--handler", "echo_handler", "--event", R"({"hello":"world"})", kEcho},
       0,
       "{\"hello\":\"world\"}\n",
       {"--- stderr of ", "reqid=", "succeeded in ", "peak memory "}},
      {"several events run in order",
       {"--handler", "echo_handler", "--event", "one", "--event", "", "--event", "three", kEcho},
       0,
       "one\n\nthree\n",
       {}},
      {"every line of standard input is an event",
       {"--handler", "echo_handler", "--stdin", kEcho},
       0,
       "a\nb b\n{\"c\":3}\n",
       {},
       {},
       "a\nb b\r\n{\"c\":3}\n"},
      {"one socket pair serves both directions",
       {"--one-descriptor", "--handler", "echo_handler", "--event", "over a socket", kEcho},
       0,
       "over a socket\n",
       {"succeeded in "}},
      {"--json prints the response line",
       {"--json", "--request-id", "req-1", "--handler", "echo_handler", "--event", "say \"hi\"", kEcho},
       0,
       "{\"RequestID\":\"req-1\",\"Success\":true,\"result\":\"say \\\"hi\\\"\"}\n",
       {"request req-1 succeeded"}},
      {"the function's stdout and stderr are relayed under headers",
       {"--request-id", "r-9", "--handler", "prints", "--event", "", kFunctions},
       0,
       "printed\n",
       {"--- stdout of r-9 ---\nvia cout\nvia printf\n", "--- stderr of r-9 ---\nvia cerr\n"}},
      {"--quiet keeps only the results",
       {"--quiet", "--handler", "prints", "--event", "", kFunctions},
       0,
       "printed\n",
       {},
       {"via cout", "via cerr", "succeeded"}},
      {"an error response's text is printed decoded",
       {"--request-id", "r-2", "--handler", "fails", "--event", "", kFunctions},
       1,
       "",
       {"--- error of r-2 ---\nfirst line\nsecond \"quoted\"\tline\n", "request r-2 failed in "},
       {"\\n", "\\\""}},
      {"a thrown exception shows its stack dump one frame per line",
       {"--handler", "throws", "--event", "", kFunctions},
       1,
       "",
       {"--- error of ", "\n#0 ", "\n#1 ", "invokeFunctionsThrower"},
       {"\\n"}},
      {"a timeout kills the worker and later events are not sent",
       {"--timeout", "300ms", "--request-id", "slow", "--handler", "sleeps", "--event", "a", "--event", "b", kFunctions},
       1,
       "",
       {"request slow timed out after 300.000 ms", "1 invocation not sent"}},
      {"a worker exiting mid-invocation is reported with its status and the lost request",
       {"--request-id", "lost-1", "--handler", "exits", "--event", "a", "--event", "b", "--event", "c", kFunctions},
       3,
       "",
       {"exiting mid-invocation", "request lost-1 was lost", "exited with status 7", "2 invocations not sent"}},
      {"a worker that exits at once is reported with its stderr",
       {"--handler", "echo_handler", "--event", "a", kEcho, "--no-such-flag"},
       3,
       "",
       {"no-such-flag", "was lost", "exited with status 2"}},
      {"a function that does not exist could not be started",
       {"--event", "a", "/nonexistent/function"},
       3,
       "",
       {"cannot start the worker", "/nonexistent/function"}},
      {"an event too long for a worker is not sent; the next one is",
       {"--handler", "echo_handler", "--stdin", kEcho},
       1,
       "small\n",
       {"not sent: its request line of", "131071"},
       {},
       std::string(200000, 'x') + "\nsmall\n"},
      {"the function's context comes from the options",
       {"--function-name", "fn-x", "--function-version", "v3", "--function-jev", "jev-9", "--memory", "512",
        "--handler", "echo_handler", "--event", "", kEcho},
       0,
       "\n",
       {"jev=jev-9, name=fn-x, ver=v3, mem=512"}},
  };
  for (const Case& c : kCases) check(c);
}

TEST(OzoInvokeTest, EachInvocationsOutputIsRelayedUnderItsOwnRequestId) {
  const InvokeRun run = runInvoke({"--handler", "echo_handler", "--event", "a", "--event", "b", "--event", "c", kEcho});
  expectStatus(run, 0);
  static const std::regex kSection("--- stderr of ([^ ]+) ---\n[^\n]* reqid=([^,]+),[^\n]*\n[^\n]*\nozo-invoke: request ([^ ]+) succeeded");
  std::size_t sections = 0;
  for (std::sregex_iterator it(run.err.begin(), run.err.end(), kSection), end; it != end; ++it, ++sections) {
    EXPECT_EQ((*it)[1], (*it)[2]);
    EXPECT_EQ((*it)[1], (*it)[3]);
  }
  EXPECT_EQ(sections, 3u) << run.err;
}

// The worker's crash dump names modules and offsets; ozo-invoke, which has
// the executable, shows functions, files and lines in their place.
TEST(OzoInvokeTest, CrashFramesAreShownAsFunctionsAtFilesAndLines) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer installs its own handlers for crash signals";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer installs its own handlers for crash signals";
#endif
#endif
  const InvokeRun run = runInvoke({"--handler", "crashes", "--event", "x", kFunctions});
  expectStatus(run, 3);
  EXPECT_NE(run.err.find("signal SIGSEGV"), std::string::npos) << run.err;
  const std::size_t at = run.err.find("#0  ");
  ASSERT_NE(at, std::string::npos) << run.err;
  const std::string first = run.err.substr(at, run.err.find('\n', at) - at);
  EXPECT_NE(first.find("crashes(std::istream&"), std::string::npos) << run.err;
  EXPECT_NE(first.find("invoke_functions.cc:"), std::string::npos) << run.err;
  // ozo's own frames too: the guard that called the handler.
  EXPECT_NE(run.err.find("ozo::internal::runHandler("), std::string::npos) << run.err;
}

TEST(OzoInvokeTest, UsageErrorsExitWithTwoAndStartNothing) {
  TempFile event;
  const std::vector<std::string> kArgs[] = {
      {},
      {"--bogus", "--event", "a", kEcho},
      {"--event", "a"},
      {kEcho},
      {"--repeat", "0", "--event", "a", kEcho},
      {"--timeout", "forever", "--event", "a", kEcho},
      {"--event-file", event.path() + ".missing", kEcho},
  };
  for (const auto& args : kArgs) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args.front());
    const InvokeRun run = runInvoke(args);
    expectStatus(run, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("ozo-invoke: "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("reqid="), std::string::npos) << run.err;
  }
}

TEST(OzoInvokeTest, HelpDocumentsOptionsCredentialsAndExitStatuses) {
  const InvokeRun run = runInvoke({"--help"});
  expectStatus(run, 0);
  for (const char* part : {"--event-file", "--timeout", "OZO_ACCESS_KEY_SECRET", "Exit status", "Example"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  }
}

TEST(OzoInvokeTest, AnEventFileIsOneEventWithoutItsFinalLineFeed) {
  const TempFile event("{\"a\":\n 1}\n");
  const InvokeRun run = runInvoke({"--handler", "echo_handler", "--event-file", event.path(), kEcho});
  expectStatus(run, 0);
  EXPECT_EQ(run.out, "{\"a\":\n 1}\n");
}

TEST(OzoInvokeTest, RepeatSummarisesInsteadOfReportingEachInvocation) {
  const InvokeRun run = runInvoke({"--repeat", "1000", "--handler", "echo_handler", "--event", "abc", kEcho});
  expectStatus(run, 0);
  EXPECT_EQ(run.out, "abc\n");
  EXPECT_NE(run.err.find("ozo-invoke: 1000 invocations, 0 failed, "), std::string::npos) << run.err;
  for (const char* part : {" per second, median ", " ms, p99 ", "peak memory "}) {
    EXPECT_NE(run.err.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(occurrences(run.err, "reqid="), 0u);
  EXPECT_EQ(occurrences(run.err, "\n"), 1u) << run.err;
}

TEST(OzoInvokeTest, RepeatPrintsOnlyTheFirstFailureInFull) {
  const InvokeRun run = runInvoke({"--repeat", "50", "--handler", "fails", "--event", "", kFunctions});
  expectStatus(run, 1);
  EXPECT_EQ(occurrences(run.err, "--- error of "), 1u) << run.err;
  EXPECT_EQ(occurrences(run.err, " failed in "), 1u) << run.err;
  EXPECT_NE(run.err.find("50 invocations, 50 failed"), std::string::npos) << run.err;
}

TEST(OzoInvokeTest, RepeatWithAFixedIdSendsThatIdEveryTime) {
  const InvokeRun run = runInvoke({"--repeat", "3", "--request-id", "same", "--handler", "echo_handler", "--event", "x", kEcho});
  expectStatus(run, 0);
  // A response naming another request than the one sent counts as failed.
  EXPECT_NE(run.err.find("3 invocations, 0 failed"), std::string::npos) << run.err;
}

TEST(OzoInvokeTest, RequestIdsAreFreshRandomUuids) {
  const InvokeRun run = runInvoke({"--json", "--handler", "echo_handler", "--event", "a", "--event", "b", kEcho});
  expectStatus(run, 0);
  static const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::size_t first = run.out.find("\"RequestID\":\"");
  const std::size_t second = run.out.find("\"RequestID\":\"", first + 1);
  ASSERT_NE(second, std::string::npos) << run.out;
  const std::string a = run.out.substr(first + 13, 36);
  const std::string b = run.out.substr(second + 13, 36);
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
}

const Variables kCredentials = {{"OZO_ACCESS_KEY_ID", "AK-visible"},
                                {"OZO_ACCESS_KEY_SECRET", "hush-secret-31"},
                                {"OZO_SECURITY_TOKEN", "hush-token-47"}};

TEST(OzoInvokeTest, CredentialsComeFromTheEnvironmentAndTheSecretsAreNeverPrinted) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "raw");
    std::vector<std::string> args = {"--handler", "echo_handler", "--event", "e", kEcho};
    if (json) args.insert(args.begin(), "--json");
    const InvokeRun run = runInvoke(args, {}, kCredentials);
    expectStatus(run, 0);
    EXPECT_NE(run.err.find("ak=AK-visible"), std::string::npos) << run.err;
    for (const char* secret : {"hush-secret-31", "hush-token-47"}) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    }
  }
}

TEST(OzoInvokeTest, TheWorkerSeesItsYalVariablesButNoCredentialsOrStrayYalOnes) {
  Variables extra = kCredentials;
  extra.emplace_back("YAL_STRAY", "from-the-invoker");
  extra.emplace_back("YAL_USER_FUNCTION_NAME", "stale");
  const std::string dir = std::filesystem::path(kFunctions).parent_path().string();
  for (const bool oneDescriptor : {false, true}) {
    SCOPED_TRACE(oneDescriptor ? "socket pair" : "pipes");
    std::vector<std::string> args = {"--memory", "256", "--handler", "environment", "--event", "", kFunctions};
    if (oneDescriptor) args.insert(args.begin(), "--one-descriptor");
    const InvokeRun run = runInvoke(args, {}, extra);
    expectStatus(run, 0);
    std::string want = "YAL_OZO_INVOKE_PIPE=3\n";
    if (!oneDescriptor) want += "YAL_OZO_RESPONSE_PIPE=4\n";
    want += "YAL_USER_CODE_ROOT=" + dir + "\n";
    want += "YAL_USER_FUNCTION_HANDLER=environment\n";
    want += "YAL_USER_FUNCTION_JEV=invoke_functions\n";
    want += "YAL_USER_FUNCTION_MEMSIZE=256\n";
    want += "YAL_USER_FUNCTION_NAME=invoke_functions\n";
    want += "YAL_USER_FUNCTION_VERSION=LATEST\n";
    EXPECT_EQ(run.out, want + "\n");
  }
}

}  // namespace
