// ozo-invoke as its users run it: a real process driving real function
// executables, its output and exit status checked from outside.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

#include "test/support/process.h"

namespace {

using namespace std::chrono_literals;

// Far above what any run takes, sanitizers included; a run that needs it
// has hung.
constexpr auto kRunDeadline = 60s;

const std::string kInvoke = OZO_INVOKE_BINARY;
const std::string kEcho = OZO_ECHO_DEMO;
const std::string kFunctions = OZO_INVOKE_FUNCTIONS;
const std::string kHostile = OZO_HOSTILE_WORKER;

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
  int signal = 0;   // the signal that ended it otherwise
  std::string out;
  std::string err;
};

using ozo::test::environmentWith;
using ozo::test::Variables;

// Starts ozo-invoke with `args` and `stdinFd` as its standard input; files,
// not pipes, take its output, so it never blocks on the test.
pid_t spawnInvoke(std::vector<std::string> args, int stdinFd, const TempFile& out, const TempFile& err,
                  const Variables& extra) {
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
  posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd(), STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kInvoke.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << kInvoke << ": " << rc;
    return -1;
  }
  return pid;
}

// Waits for ozo-invoke with a deadline and collects what it wrote.
InvokeRun waitInvoke(pid_t pid, const TempFile& out, const TempFile& err) {
  InvokeRun run;
  if (pid < 0) return run;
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
  run.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  run.out = out.contents();
  run.err = err.contents();
  return run;
}

// Runs ozo-invoke with `args` and `input` on its standard input.
InvokeRun runInvoke(std::vector<std::string> args, std::string_view input = {}, const Variables& extra = {}) {
  TempFile in(input);
  TempFile out;
  TempFile err;
  const int inFd = ::open(in.path().c_str(), O_RDONLY | O_CLOEXEC);
  const pid_t pid = spawnInvoke(std::move(args), inFd, out, err, extra);
  ::close(inFd);
  return waitInvoke(pid, out, err);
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
  bool needs_exec_errors = false;  // see spawnReportsExecErrors
};

// Whether posix_spawn reports an exec that fails as its own error, as glibc
// does through the memory the child shares until it execs. Under qemu-user
// (the aarch64 tests) the child is a copy instead and can only exit with
// 127, which ozo-invoke then reports as the worker's exit.
bool spawnReportsExecErrors() {
  static const bool reports = [] {
    char path[] = "/nonexistent/function";
    char* argv[] = {path, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return true;
    int status;
    ::waitpid(pid, &status, 0);
    return false;
  }();
  return reports;
}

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
       "\n",
       {"--- error of r-2 ---\nfirst line\nsecond \"quoted\"\tline\n", "request r-2 failed in "},
       {"\\n", "\\\""}},
      {"a thrown exception shows its stack dump one frame per line",
       {"--handler", "throws", "--event", "", kFunctions},
       1,
       "\n",
       {"--- error of ", "\n#0 ", "\n#1 ", "invokeFunctionsThrower"},
       {"\\n"}},
      {"a timeout kills the worker and later events are not sent",
       {"--timeout", "300ms", "--request-id", "slow", "--handler", "sleeps", "--event", "a", "--event", "b", kFunctions},
       1,
       "\n",
       {"request slow timed out after 300.000 ms", "1 invocation not sent"}},
      {"a worker exiting mid-invocation is reported with its status and the lost request",
       {"--request-id", "lost-1", "--handler", "exits", "--event", "a", "--event", "b", "--event", "c", kFunctions},
       3,
       "\n",
       {"exiting mid-invocation", "request lost-1 was lost", "exited with status 7", "2 invocations not sent"}},
      {"a worker that exits at once is reported with its stderr",
       {"--handler", "echo_handler", "--event", "a", kEcho, "--no-such-flag"},
       3,
       "\n",
       {"no-such-flag", "was lost", "exited with status 2"}},
      {"a function that does not exist could not be started",
       {"--event", "a", "/nonexistent/function"},
       3,
       "",
       {"cannot start the worker", "/nonexistent/function"},
       {},
       {},
       true},
      {"a line too long for a request is not sent, nor held; the next one is",
       {"--handler", "echo_handler", "--stdin", kEcho},
       1,
       "\nsmall\n",
       {"ozo-invoke: not sent: line 1 of standard input is longer than the 131071 bytes"},
       {},
       std::string(200000, 'x') + "\nsmall\n"},
      {"an event whose request line would be too long is not sent; the next one is",
       {"--handler", "echo_handler", "--stdin", kEcho},
       1,
       "\nsmall\n",
       {"not sent: its request line of", "131071"},
       {},
       std::string(30000, '\x01') + "\nsmall\n"},
      {"the function's context comes from the options",
       {"--function-name", "fn-x", "--function-version", "v3", "--function-jev", "jev-9", "--memory", "512",
        "--handler", "echo_handler", "--event", "", kEcho},
       0,
       "\n",
       {"jev=jev-9, name=fn-x, ver=v3, mem=512"}},
  };
  for (const Case& c : kCases) {
    if (c.needs_exec_errors && !spawnReportsExecErrors()) {
      std::printf("skipped here, where spawn cannot report exec errors: %s\n", c.rule);
      continue;
    }
    check(c);
  }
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
  // A FIFO no one writes to would block a plain open.
  const std::string fifo = event.path() + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const TempFile tooLarge(std::string(131072, 'x'));
  const std::vector<std::string> kArgs[] = {
      {},
      {"--bogus", "--event", "a", kEcho},
      {"--event", "a"},
      {kEcho},
      {"--repeat", "0", "--event", "a", kEcho},
      {"--timeout", "forever", "--event", "a", kEcho},
      {"--event-file", event.path() + ".missing", kEcho},
      {"--event-file", testing::TempDir(), kEcho},
      {"--event-file", "/proc/self/mem", kEcho},
      {"--event-file", "/dev/zero", kEcho},
      {"--event-file", fifo, kEcho},
      {"--event-file", tooLarge.path(), kEcho},
      {"--event-file", "-", "--stdin", kEcho},
      {"--event", "a", kEcho, "--handler", "echo_handler"},
      {"--event", "a", kEcho, "--timeout=1s"},
  };
  for (const auto& args : kArgs) {
    std::string shown = "arguments:";
    for (const std::string& arg : args) shown += " " + arg;
    SCOPED_TRACE(shown);
    const InvokeRun run = runInvoke(args);
    expectStatus(run, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("ozo-invoke: "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("reqid="), std::string::npos) << run.err;
  }
  ::unlink(fifo.c_str());
}

TEST(OzoInvokeTest, AFunctionThatCannotBeStartedSaysWhy) {
  const struct {
    const char* rule;
    std::string function;
    std::vector<std::string> errHas;
  } cases[] = {
      {"a directory is named as one", testing::TempDir(), {"is a directory; FUNCTION is the function's executable"}},
      {"a name without a slash is looked for in PATH, with a hint",
       "no_such_function_here",
       {"find no_such_function_here in PATH: ", "named by its path, as ./no_such_function_here"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const InvokeRun run = runInvoke({"--event", "a", c.function});
    expectStatus(run, 3);
    for (const std::string& part : c.errHas) EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("ermission denied"), std::string::npos) << run.err;
  }
}

TEST(OzoInvokeTest, OptionsAfterTheFunctionAreRefusedWithAHint) {
  const InvokeRun refused = runInvoke({"--event", "x", kEcho, "--handler", "echo_handler"});
  expectStatus(refused, 2);
  EXPECT_NE(refused.err.find("--handler comes after FUNCTION"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("put -- before FUNCTION"), std::string::npos) << refused.err;
  // Before "--", they are the function's own.
  const InvokeRun passed = runInvoke({"--handler", "echo_handler", "--event", "x", "--", kEcho, "--handler", "h"});
  expectStatus(passed, 3);
  EXPECT_NE(passed.err.find("exited with status 2"), std::string::npos) << "echo_demo takes no options: " << passed.err;
}

TEST(OzoInvokeTest, HelpFitsEightyColumnsAndVersionNamesTheRelease) {
  const InvokeRun help = runInvoke({"--help"});
  expectStatus(help, 0);
  std::size_t number = 0;
  for (std::size_t begin = 0; begin < help.out.size(); ++number) {
    const std::size_t end = std::min(help.out.find('\n', begin), help.out.size());
    EXPECT_LE(end - begin, 80u) << "line " << number << ": " << help.out.substr(begin, end - begin);
    begin = end + 1;
  }
  const InvokeRun version = runInvoke({"--version"});
  expectStatus(version, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("ozo-invoke [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
}

TEST(OzoInvokeTest, AnEventFileDashIsStandardInput) {
  const InvokeRun run = runInvoke({"--handler", "echo_handler", "--event-file", "-", kEcho}, "{\"a\":\n 1}\n");
  expectStatus(run, 0);
  EXPECT_EQ(run.out, "{\"a\":\n 1}\n");
}

TEST(OzoInvokeTest, EveryEventGivesOneLineSoPipedResultsLineUp) {
  const std::string input = "a\n" + std::string(200000, 'x') + "\nb\n";
  const InvokeRun raw = runInvoke({"--handler", "echo_handler", "--stdin", kEcho}, input);
  expectStatus(raw, 1);
  EXPECT_EQ(raw.out, "a\n\nb\n");
  const InvokeRun json = runInvoke({"--json", "--request-id", "r", "--handler", "echo_handler", "--stdin", kEcho}, input);
  expectStatus(json, 1);
  EXPECT_EQ(json.out, "{\"RequestID\":\"r\",\"Success\":true,\"result\":\"a\"}\nnull\n"
                      "{\"RequestID\":\"r\",\"Success\":true,\"result\":\"b\"}\n");
}

TEST(OzoInvokeTest, TheDefaultHandlerHintComesOnlyWhereItExplains) {
  const InvokeRun unregistered = runInvoke({"--event", "a", kFunctions});
  expectStatus(unregistered, 1);
  EXPECT_NE(unregistered.err.find("ran handler \"_default_\""), std::string::npos) << unregistered.err;
  const InvokeRun wrongId = runInvoke({"--event", "a", kHostile, "forged-id"});
  expectStatus(wrongId, 1);
  EXPECT_EQ(wrongId.err.find("_default_"), std::string::npos) << wrongId.err;
}

TEST(OzoInvokeTest, AnExceptionsMessageIsShownOnlyWithTheUnsafeOption) {
  const std::string message = "message: \"thrown by invokeFunctionsThrower\"\n";
  // Set in ozo-invoke's own environment, it does not reach the worker.
  const InvokeRun plain = runInvoke({"--handler", "throws", "--event", "x", kFunctions}, {},
                                    {{"OZO_UNSAFE_EXCEPTION_MESSAGES", "1"}});
  expectStatus(plain, 1);
  EXPECT_NE(plain.err.find("exception of type std::runtime_error\nstack trace"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find(message), std::string::npos) << plain.err;
  const InvokeRun shown = runInvoke({"--show-exception-messages", "--handler", "throws", "--event", "x", kFunctions});
  expectStatus(shown, 1);
  EXPECT_NE(shown.err.find("exception of type std::runtime_error\n" + message + "stack trace"), std::string::npos)
      << shown.err;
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


// ---- workers that misbehave ----

// The hostile worker's faults, each through both modes, are in serve_test.cc.

// A /proc file's text; empty once the process is gone.
std::string procFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Whether `pid` is gone or a zombie, waiting for it up to the deadline.
bool endsWithin(pid_t pid, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    const std::string status = procFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t state = status.find("\nState:\t");
    if (state == std::string::npos || status.compare(state + 8, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(OzoInvokeHostileTest, NothingTheWorkerStartedIsLeftRunning) {
  const InvokeRun run = runInvoke({"--event", "a", kHostile, "fork-holds-pipes"});
  expectStatus(run, 3);
  const std::size_t at = run.err.find("\nchild ");
  ASSERT_NE(at, std::string::npos) << run.err;
  const pid_t child = static_cast<pid_t>(std::atol(run.err.c_str() + at + 7));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(endsWithin(child, 20s)) << "the worker's child " << child << " still runs";
}

// The processes whose parent is `parent`, and those in the group `group`.
std::vector<pid_t> processes(pid_t parent, pid_t group) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = procFile("/proc/" + name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 4 || stat[close + 2] == 'Z') continue;
    long ppid = 0;
    long pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %ld %ld", &ppid, &pgrp) != 2) continue;
    if ((parent > 0 && ppid == parent) || (group > 0 && pgrp == group)) found.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return found;
}

TEST(OzoInvokeHostileTest, AnInterruptKillsTheWorkersGroupToo) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    TempFile in;
    TempFile out;
    TempFile err;
    const int inFd = ::open(in.path().c_str(), O_RDONLY | O_CLOEXEC);
    const pid_t invoker = spawnInvoke({"--event", "a", kHostile, "fork-and-wait"}, inFd, out, err, {});
    ::close(inFd);
    ASSERT_GT(invoker, 0);
    // The worker and its child, in a group of their own.
    std::vector<pid_t> group;
    const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
    while (group.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      const std::vector<pid_t> workers = processes(invoker, 0);
      if (!workers.empty()) group = processes(0, workers.front());
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(group.size(), 2u);
    ASSERT_EQ(::kill(invoker, signal), 0);
    const InvokeRun run = waitInvoke(invoker, out, err);
    EXPECT_EQ(run.signal, signal) << run.err;
    for (const pid_t pid : group) EXPECT_TRUE(endsWithin(pid, 20s)) << pid << " still runs";
  }
}

TEST(OzoInvokeHostileTest, StandardInputIsInvokedALineAtATimeAsItArrives) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  TempFile out;
  TempFile err;
  const pid_t invoker = spawnInvoke({"--handler", "echo_handler", "--stdin", kEcho}, pipeFds[0], out, err, {});
  ::close(pipeFds[0]);
  ASSERT_GT(invoker, 0);
  // The second line is written only once the first one's result is out:
  // an invoker that read all of its input first would never give it.
  ASSERT_EQ(::write(pipeFds[1], "first\n", 6), 6);
  const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
  while (out.contents() != "first\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(out.contents(), "first\n");
  ASSERT_EQ(::write(pipeFds[1], "second\n", 7), 7);
  ::close(pipeFds[1]);
  const InvokeRun run = waitInvoke(invoker, out, err);
  expectStatus(run, 0);
  EXPECT_EQ(run.out, "first\nsecond\n");
}

}  // namespace
