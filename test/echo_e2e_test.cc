// The echo function as the host sees it: a real process on real pipes and
// sockets, driven through the host library.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/worker.h"
#include "ozo/internal/host_wire.h"
#include "ozo/internal/wire.h"
#include "ozo/log.h"
#include "test/support/worker.h"

namespace ozo {
namespace {

using host::Environment;
using host::ExitStatus;
using host::FunctionDescription;
using host::Response;
using host::StandardStream;
using host::Transport;
using host::Worker;
using host::WorkerOptions;
using namespace std::chrono_literals;

using test::call;
using test::kWait;
// A zone of its own, half an hour off any whole-hour zone, so a timestamp
// in UTC or in the machine's zone cannot pass for local time.
constexpr char kZone[] = "OZT-05:30";
// A POSIX zone string counts westwards, so the minus sign means ahead of UTC: local time is UTC
// plus 19800 seconds.
constexpr long kZoneOffsetSeconds = 5 * 3600 + 30 * 60;
// With its line feed, the longest line the worker serves is exactly MAX_INVOKE_EVENT_LENGTH bytes.
constexpr std::size_t kLineLimit = MAX_INVOKE_EVENT_LENGTH - 1;  // bytes before the line feed
// The stars are a fixed text: the log is expected to show them even for a request with neither
// secret nor token.
constexpr char kMasked[] = "sk=******, token=******";

// contextLine repeats the jev, name, version and memory set here, so the two change together.
FunctionDescription echoFunction() {
  FunctionDescription function;
  function.codeRoot = "/code/root";
  function.jev = "jev-42";
  function.name = "echo-fn";
  function.version = "v7";
  function.memoryMB = 256;
  function.handler = "echo_handler";
  return function;
}

// What every worker sees besides the YAL_ variables: the test's zone and
// whatever tunes the sanitizers of an instrumented build.
Environment baseEnvironment() {
  Environment env;
  env.Set("TZ", kZone);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.Set(name, value);
  }
  return env;
}

WorkerOptions echoOptions(Transport transport = Transport::kPipes) {
  WorkerOptions options;
  options.executable = OZO_ECHO_DEMO;
  options.argv = {OZO_ECHO_DEMO};
  options.transport = transport;
  // Built last because it takes the options filled in above. Tests then set or unset single
  // variables in the result, which leaves the rest of the worker's environment as it was.
  options.environment = host::WorkerEnvironment(echoFunction(), options, baseEnvironment());
  return options;
}

InvokeRequest request(std::string id, std::string event) {
  InvokeRequest r;
  r.RequestID = std::move(id);
  r.AccessKeyID = "AKID-public";
  r.AccessKeySecret = "secret-value";
  r.SecurityToken = "token-value";
  // Differs from the configured jev-42, so the context line in the log shows that the context
  // takes its jev from the worker's environment and not from the request.
  r.FunctionJev = "ignored-by-context";
  r.FunctionTimeout = 3;
  r.EventObject = std::move(event);
  return r;
}

// Ends the request stream and expects the normal end: exit status 0.
void expectCleanExit(Worker& worker) {
  // The close comes first: the worker leaves its loop when the request stream ends, and waiting
  // before that would only run out the time limit.
  EXPECT_TRUE(worker.CloseInvoke().ok());
  Result<ExitStatus> status = worker.WaitExit(kWait);
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE(status->exited) << "signal " << status->signal;
  EXPECT_EQ(status->code, 0);
}

struct LogLine {
  std::string stamp;    // "YYYY/MM/DD HH:MM:SS", empty when the line has none
  std::string message;  // the rest, line feed excluded
};

// Splits logged text into lines; every line must end with a line feed.
std::vector<LogLine> logLines(std::string_view text) {
  static const std::regex kStamped("([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) (.*)");
  std::vector<LogLine> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    EXPECT_NE(feed, std::string_view::npos) << "unterminated log text: " << text;
    const std::string line(text.substr(0, feed));
    // npos + 1 wraps to 0, which would remove nothing and loop for ever; hence the separate case
    // for text with no feed.
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    std::smatch match;
    if (std::regex_match(line, match, kStamped)) {
      lines.push_back({match[1], match[2]});
    } else {
      lines.push_back({"", line});
    }
  }
  return lines;
}

std::vector<std::string> messages(std::string_view text) {
  std::vector<std::string> out;
  for (LogLine& line : logLines(text)) out.push_back(std::move(line.message));
  return out;
}

// The timestamp the logger should print at `t` in kZone.
std::string zoneStamp(std::time_t t) {
  // The offset is added first and the sum read as UTC, so the result does not depend on the zone
  // of the test process. For t = 0 it gives 1970/01/01 05:30:00.
  const std::time_t shifted = t + kZoneOffsetSeconds;
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
  return text;
}

std::string contextLine(std::string_view id) {
  return "reqid=" + std::string(id) + ", jev=jev-42, name=echo-fn, ver=v7, mem=256";
}

// ---- one invocation, looked at closely ----

TEST(EchoInvocation, EchoesTheEventAfterLoggingTheContextAndMarkingTheEnd) {
  std::optional<Worker> worker = test::startWorker(echoOptions());
  ASSERT_TRUE(worker);
  // The two readings enclose the invocation, so its log lines carry a second from before to after,
  // both included.
  const std::time_t before = std::time(nullptr);
  Result<Response> got = call(*worker, request("req-1", "hello, echo"));
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(got.ok()) << got.error().message();

  EXPECT_EQ(got->line, R"({"RequestID":"req-1","Success":true,"result":"hello, echo"})");
  EXPECT_EQ(got->stdoutMarkers, 1u) << "the stdout marker must come before the response";
  EXPECT_EQ(got->stderrMarkers, 1u) << "the stderr marker must come before the response";
  EXPECT_EQ(worker->Stdout().bytes(), std::string(1, '\0'));

  const std::string& err = worker->Stderr().bytes();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\0');
  // chunk(0) is the text before the first marker, so the zero byte does not reach logLines.
  const std::vector<LogLine> lines = logLines(worker->Stderr().chunk(0));
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_EQ(lines[0].message, contextLine("req-1"));
  EXPECT_EQ(lines[1].message, "ak=AKID-public, " + std::string(kMasked));
  std::set<std::string> stamps;
  // One stamp for each second that may have passed: if before is 100 and after is 102, three
  // stamps are accepted. A single expected stamp would fail whenever the clock ticked during the
  // call.
  for (std::time_t t = before; t <= after; ++t) stamps.insert(zoneStamp(t));
  for (const LogLine& line : lines) {
    EXPECT_TRUE(stamps.count(line.stamp)) << "stamp '" << line.stamp << "' is not local time now";
  }
  expectCleanExit(*worker);
}

// Separate pipes cannot prove an order; one shared stream can. The
// response goes to the standard stream under test, after its marker.
TEST(EchoInvocation, MarkerPrecedesTheResponseOnASharedStream) {
  // In a raw literal \n would be two characters, so the line feed comes from an ordinary literal
  // joined to it.
  const std::string response = R"({"RequestID":"shared","Success":true,"result":"ev"})" "\n";
  const struct {
    const char* rule;
    const char* responseFd;
    std::string expectedStdout;
    std::string expectedStderrTail;  // after the log lines
  } cases[] = {
      {"response on stdout", "1", std::string(1, '\0') + response, std::string(1, '\0')},
      {"response on stderr", "2", std::string(1, '\0'), std::string(1, '\0') + response},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    WorkerOptions options = echoOptions();
    options.environment.Set("YAL_OZO_RESPONSE_PIPE", c.responseFd);
    std::optional<Worker> worker = test::startWorker(options);
    ASSERT_TRUE(worker);
    // Send alone, as no response reaches the host's own response reader here. The streams are
    // compared only after the exit, when all output has been collected.
    ASSERT_TRUE(worker->Send(request("shared", "ev"), kWait).ok());
    expectCleanExit(*worker);
    EXPECT_EQ(worker->Stdout().bytes(), c.expectedStdout);
    const std::string& err = worker->Stderr().bytes();
    // The first zero byte is the marker, as the logger writes zero bytes in messages as text. From
    // there on the bytes are compared exactly: the marker first, then the response or nothing.
    const std::size_t logEnd = err.find('\0');
    ASSERT_NE(logEnd, std::string::npos);
    EXPECT_EQ(messages(std::string_view(err).substr(0, logEnd)).size(), 2u);
    EXPECT_EQ(err.substr(logEnd), c.expectedStderrTail);
  }
}

// ---- the shapes a request can take, served by one process ----

struct ShapeCase {
  const char* rule;
  std::string line;  // sent as is
  std::string expectedResponse;
  std::vector<std::string> expectedLog;
};

std::string encoded(const InvokeRequest& r) {
  std::string line;
  // encodeRequest adds the line feed, so the size of the result counts it too.
  internal::encodeRequest(r, line);
  return line;
}

TEST(EchoInvocation, RequestShapesAreAnsweredAsTheyShouldBe) {
  const std::string masked = kMasked;
  InvokeRequest sparse;
  sparse.EventObject = "x";
  std::string asciiOnlyLine = "{\"RequestID\":\"ascii-only\",\"EventObject\":\"";
  std::string asciiOnlyText;
  for (int i = 0; i < 40; ++i) {
    asciiOnlyLine += "caf\\u00e9, \\u4e2d\\u6587\\u5b57\\u7b26 \\ud83d\\ude00\\r\\n";
    asciiOnlyText += "caf\xc3\xa9, \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6 \xf0\x9f\x98\x80\\r\\n";
  }
  asciiOnlyLine += "\"}\n";
  const ShapeCase cases[] = {
      {"an event is echoed byte for byte, escaped on the way out",
       encoded(request("esc", "<a href=\"x\">&\\\n\t\x01 \xc3\xbc \xe6\x97\xa5")),
       R"({"RequestID":"esc","Success":true,"result":"\u003ca href=\"x\"\u003e\u0026\\\n\t\u0001 )"
       "\xc3\xbc \xe6\x97\xa5\"}",
       {contextLine("esc"), "ak=AKID-public, " + masked}},
      {"an empty event gives no result key", encoded(request("empty", "")),
       R"({"RequestID":"empty","Success":true})", {contextLine("empty"), "ak=AKID-public, " + masked}},
      {"a request without an event key gives no result key", "{\"RequestID\":\"no-event\"}\n",
       R"({"RequestID":"no-event","Success":true})", {contextLine("no-event"), "ak=, " + masked}},
      {"a request without credential keys logs an empty key id",
       "{\"RequestID\":\"no-cred\",\"EventObject\":\"e\"}\n",
       R"({"RequestID":"no-cred","Success":true,"result":"e"})", {contextLine("no-cred"), "ak=, " + masked}},
      {"empty texts print as nothing", encoded(sparse), R"({"RequestID":"","Success":true,"result":"x"})",
       {contextLine(""), "ak=, " + masked}},
      {"a null request is an empty one", "null\n", R"({"RequestID":"","Success":true})",
       {contextLine(""), "ak=, " + masked}},
      // Logged raw, the zero byte would be a second marker, and every later
      // chunk of standard error would belong to the wrong invocation.
      {"a zero byte in the request id is logged as \\x00",
       "{\"RequestID\":\"a\\u0000b\",\"EventObject\":\"z\"}\n",
       R"({"RequestID":"a\u0000b","Success":true,"result":"z"})",
       {contextLine("a\\x00b"), "ak=, " + masked}},
      // As encoders that keep their output ASCII send text: long enough
      // for the decoder's blocks, which decode the event in place.
      {"characters beyond ASCII sent as \\u escapes are echoed as UTF-8", asciiOnlyLine,
       R"({"RequestID":"ascii-only","Success":true,"result":")" + asciiOnlyText + "\"}",
       {contextLine("ascii-only"), "ak=, " + masked}},
      {"the invocation after it keeps its own log lines", encoded(request("after", "y")),
       R"({"RequestID":"after","Success":true,"result":"y"})",
       {contextLine("after"), "ak=AKID-public, " + masked}},
  };
  std::optional<Worker> worker = test::startWorker(echoOptions());
  ASSERT_TRUE(worker);
  std::size_t index = 0;
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.rule);
    ASSERT_TRUE(worker->SendRaw(c.line, kWait).ok());
    Result<Response> got = worker->Receive(kWait);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->line, c.expectedResponse);
    EXPECT_EQ(messages(worker->Stderr().chunk(index)), c.expectedLog);
    EXPECT_EQ(worker->Stdout().chunk(index), "");
    ++index;
  }
  expectCleanExit(*worker);
  EXPECT_EQ(worker->Stderr().markerCount(), index);
  EXPECT_EQ(worker->Stdout().markerCount(), index);
}

TEST(EchoInvocation, SecretAndTokenNeverAppearInAnyOutput) {
  const std::string secret = "SK-9c1e7f-must-not-leak";
  const std::string token = "TOK-4d7a22-must-not-leak";
  std::optional<Worker> worker = test::startWorker(echoOptions());
  ASSERT_TRUE(worker);
  std::string responses;
  for (const char* event : {"first", "", "third"}) {
    InvokeRequest r = request(event, event);
    r.AccessKeySecret = secret;
    r.SecurityToken = token;
    Result<Response> got = call(*worker, r);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got->message.Success);
    responses += got->line + "\n";
  }
  expectCleanExit(*worker);
  const std::pair<const char*, std::string> outputs[] = {
      {"stdout", worker->Stdout().bytes()},
      {"stderr", worker->Stderr().bytes()},
      {"responses", responses},
  };
  for (const auto& [name, bytes] : outputs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    EXPECT_EQ(bytes.find(token), std::string::npos);
  }
  // Shows that the credential line was logged at all; without it the searches above would pass on
  // empty output.
  EXPECT_NE(worker->Stderr().bytes().find(kMasked), std::string::npos);
}

// ---- no handler to run ----

TEST(EchoWithoutHandler, EveryRequestFailsWithAStackDumpAndTheLoopGoesOn) {
  const struct {
    const char* rule;
    std::optional<std::string> handler;
  } cases[] = {
      {"handler variable unset", std::nullopt},
      {"a name nothing is registered under, and no default", "no_such_handler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    WorkerOptions options = echoOptions();
    if (c.handler) {
      options.environment.Set("YAL_USER_FUNCTION_HANDLER", *c.handler);
    } else {
      options.environment.Unset("YAL_USER_FUNCTION_HANDLER");
    }
    std::optional<Worker> worker = test::startWorker(options);
    ASSERT_TRUE(worker);
    // Three rounds, because a single failure would not show that the loop goes on.
    for (int i = 0; i < 3; ++i) {
      Result<Response> got = call(*worker, request("id-" + std::to_string(i), "event"));
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->message.RequestID, "id-" + std::to_string(i));
      EXPECT_FALSE(got->message.Success);
      EXPECT_TRUE(got->message.FuncResult.empty());
      EXPECT_GE(std::count(got->message.FuncError.begin(), got->message.FuncError.end(), '\n'), 2)
          << "not a multi-line stack dump: " << got->message.FuncError;
    }
    expectCleanExit(*worker);
    // The markers are written even when no handler is found, so three requests leave three zero
    // bytes; a context line would mean that the handler ran.
    EXPECT_EQ(worker->Stderr().bytes(), std::string(3, '\0')) << "the handler must not have run";
    EXPECT_EQ(worker->Stdout().bytes(), std::string(3, '\0'));
  }
}

// ---- the command line ----

TEST(EchoCommandLine, FirstArgumentDecidesBetweenUsageAndRuntime) {
  // The usage shows argv[0], which the test sets to a name other than the executable's path, so
  // text built from the path would not match.
  const std::string usage = "Usage of echo-as-invoked:\n";
  const struct {
    const char* rule;
    std::vector<std::string> args;
    std::optional<int> exitStatus;  // none: the runtime starts
    std::string stderrText;
  } cases[] = {
      {"-h prints the usage", {"-h"}, 2, usage},
      {"-help with a value prints the usage", {"-help=x"}, 2, usage},
      {"--h prints the usage", {"--h"}, 2, usage},
      {"an undefined flag is named", {"-v"}, 2, "flag provided but not defined: -v\n" + usage},
      {"an undefined flag with two dashes and a value", {"--v=1"}, 2,
       "flag provided but not defined: -v\n" + usage},
      {"three dashes are bad syntax", {"---x"}, 2, "bad flag syntax: ---x\n" + usage},
      {"a dash then equals is bad syntax", {"-=x"}, 2, "bad flag syntax: -=x\n" + usage},
      {"a double dash starts the runtime", {"--"}, std::nullopt, ""},
      {"an operand starts the runtime, later flags ignored", {"run", "-v"}, std::nullopt, ""},
      {"no arguments start the runtime", {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    WorkerOptions options = echoOptions();
    options.argv = {"echo-as-invoked"};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    std::optional<Worker> worker = test::startWorker(options);
    ASSERT_TRUE(worker);
    // With an expected status the worker must leave by itself: its request stream is still open,
    // so only the arguments can have ended it.
    if (c.exitStatus) {
      Result<ExitStatus> status = worker->WaitExit(kWait);
      ASSERT_TRUE(status.ok()) << status.error().message();
      EXPECT_TRUE(status->exited);
      EXPECT_EQ(status->code, *c.exitStatus);
      EXPECT_EQ(worker->Stderr().bytes(), c.stderrText);
      EXPECT_EQ(worker->Stdout().bytes(), "");
      continue;
    }
    Result<Response> got = call(*worker, request("served", "by the runtime"));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->message.FuncResult, "by the runtime");
    ASSERT_EQ(worker->Stderr().markerCount(), 1u);
    EXPECT_EQ(messages(worker->Stderr().chunk(0)).at(0), contextLine("served"));
    expectCleanExit(*worker);
  }
}

// ---- a host that describes the invoke descriptor badly ----

TEST(EchoInvokeDescriptor, UnusableInvokeDescriptorEndsAtOnceWithNothingWritten) {
  // In the first five cases the descriptor is passed, so only the variable is at fault;
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. In the last the
  // variable is right and the descriptor is missing.
  const struct {
    const char* rule;
    std::optional<std::string> invokeVariable;  // none: unset
    bool passInvokeFd;
  } cases[] = {
      {"variable unset", std::nullopt, true},
      {"variable empty", "", true},
      {"variable not a number", "three", true},
      {"variable with trailing blank", "3 ", true},
      {"variable out of range", "9223372036854775808", true},
      {"variable valid but nothing open on it", "3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    WorkerOptions options = echoOptions();
    options.passInvokeFd = c.passInvokeFd;
    if (c.invokeVariable) {
      options.environment.Set("YAL_OZO_INVOKE_PIPE", *c.invokeVariable);
    } else {
      options.environment.Unset("YAL_OZO_INVOKE_PIPE");
    }
    std::optional<Worker> worker = test::startWorker(options);
    ASSERT_TRUE(worker);
    // The exit comes without CloseInvoke, so an end of the request stream cannot be its cause.
    Result<ExitStatus> status = worker->WaitExit(kWait);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(worker->Stdout().bytes(), "");
    EXPECT_EQ(worker->Stderr().bytes(), "");
    Result<Response> response = worker->Receive(kWait);
    ASSERT_FALSE(response.ok()) << response->line;
    EXPECT_EQ(response.error().code(), ErrorCode::kEndOfInput);
  }
}

// ---- readers that go away ----

TEST(EchoGoneReader, ResponseReaderGoneEndsTheLoopButStandardStreamsKill) {
  const struct {
    const char* rule;
    void (*leave)(Worker&);
    int signal;  // 0: exits with status 0
  } cases[] = {
      {"response reader gone: the write fails, the process exits 0",
       [](Worker& w) { EXPECT_TRUE(w.CloseResponseReader().ok()); }, 0},
      {"stdout reader gone: SIGPIPE at the marker",
       [](Worker& w) { EXPECT_TRUE(w.CloseOutputReader(StandardStream::kStdout).ok()); }, SIGPIPE},
      {"stderr reader gone: SIGPIPE at the first log line",
       [](Worker& w) { EXPECT_TRUE(w.CloseOutputReader(StandardStream::kStderr).ok()); }, SIGPIPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    std::optional<Worker> worker = test::startWorker(echoOptions());
    ASSERT_TRUE(worker);
    // The reader goes before the request is sent; otherwise the worker could finish writing first
    // and meet no broken pipe.
    c.leave(*worker);
    ASSERT_TRUE(worker->Send(request("to-nobody", "event"), kWait).ok());
    Result<ExitStatus> status = worker->WaitExit(kWait);
    ASSERT_TRUE(status.ok()) << status.error().message();
    // One row checks both kinds of end: with signal 0 the process has exited, otherwise it was
    // killed and signal names the cause. The code is 0 in both.
    EXPECT_EQ(status->exited, c.signal == 0);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(status->signal, c.signal);
  }
}

// ---- one socket for both directions ----

TEST(EchoSocketPair, OneDescriptorServesBothDirections) {
  // In all three cases the worker has to answer on the descriptor it reads from, whether the
  // response variable is missing, unreadable or names that same descriptor.
  const struct {
    const char* rule;
    std::optional<std::string> responseVariable;  // none: unset
  } cases[] = {
      {"response variable unset", std::nullopt},
      {"response variable not a number", "four"},
      {"response variable naming the invoke descriptor", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    WorkerOptions options = echoOptions(Transport::kSocketPair);
    if (c.responseVariable) options.environment.Set("YAL_OZO_RESPONSE_PIPE", *c.responseVariable);
    std::optional<Worker> worker = test::startWorker(options);
    ASSERT_TRUE(worker);
    for (const char* event : {"one", "two"}) {
      Result<Response> got = call(*worker, request(event, event));
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->message.FuncResult, event);
    }
    // expectCleanExit closes the invoke side again below, so a second CloseInvoke has to succeed
    // as well. The close must also leave the host's reading side usable, as Receive follows.
    ASSERT_TRUE(worker->CloseInvoke().ok());
    // The worker closes its end as it leaves: the host reads end of input.
    Result<Response> after = worker->Receive(kWait);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().code(), ErrorCode::kEndOfInput);
    expectCleanExit(*worker);
  }
}

// ---- non-blocking descriptors and dribbling hosts ----

TEST(EchoNonBlocking, ByteAtATimeRequestsAndLargeResponsesOnNonBlockingDescriptors) {
  WorkerOptions options = echoOptions();
  // On such descriptors an empty or full pipe gives EAGAIN instead of blocking, and the worker has
  // to wait and go on, not take it for the end.
  options.nonBlockingWorkerFds = true;
  std::optional<Worker> worker = test::startWorker(options);
  ASSERT_TRUE(worker);

  const std::string slow = encoded(request("slow", "dribbled <one> byte at a time"));
  for (char byte : slow) {
    ASSERT_TRUE(worker->SendRaw(std::string_view(&byte, 1), kWait).ok());
    // Lets the worker drain the pipe, so its next read finds it empty.
    ASSERT_TRUE(worker->Pump(1ms).ok());
  }
  Result<Response> got = worker->Receive(kWait);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->message.FuncResult, "dribbled <one> byte at a time");

  // Larger than a pipe holds, both ways. The host reads nothing for a
  // while, so the worker's response write meets a full pipe.
  const std::string big(120000, 'b');
  // 120000 bytes exceed the usual 65536 of a Linux pipe, so neither the request nor the response
  // fits in one piece.
  ASSERT_TRUE(worker->Send(request("big", big), kWait).ok());
  // Without the pause the host could empty the pipe as fast as it fills, and the worker might
  // never meet a full one.
  std::this_thread::sleep_for(50ms);
  got = worker->Receive(kWait);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->message.FuncResult, big);
  expectCleanExit(*worker);
}

// ---- many requests in flight ----

// An event of `size` bytes; small ones mix in bytes that need escaping.
std::string makeEvent(std::size_t index, std::size_t size, bool plain) {
  static constexpr std::string_view kMixed = "abc<>&\"\\\n\t\x01\xc3\xa9\xe6\x97\xa5xyz";
  std::string event;
  event.reserve(size);
  while (event.size() < size) {
    if (plain) {
      // Letters cycle from a start that depends on the index, so neighbouring events differ: index
      // 1 begins with b. A result that belongs to another request is then noticed.
      event.push_back(static_cast<char>('a' + (event.size() + index) % 26));
    } else {
      // Appends the 19-byte pattern and cuts the last copy to fit: a size of 20 gives one full
      // copy and the letter a.
      event.append(kMixed.substr(0, std::min(kMixed.size(), size - event.size())));
    }
  }
  // A cut through a multi-byte character would arrive as U+FFFD: keep whole ones.
  while (!plain && !event.empty() && (static_cast<unsigned char>(event.back()) & 0x80) != 0) event.pop_back();
  // Trailing bytes with the high bit set are all gone, complete characters too, so a mixed event
  // may be shorter than asked: size 15 ends inside the second multi-byte character and leaves 11
  // bytes.
  return event;
}

TEST(EchoPipelined, ThousandsOfRequestsInFlightComeBackCompleteAndInOrder) {
  constexpr std::size_t kRequests = 3000;
  constexpr std::size_t kWindow = 32;
  // A fixed seed, so a failure comes back with the same sizes on the next run.
  std::mt19937 random(20240611);
  std::vector<InvokeRequest> requests;
  requests.reserve(kRequests);
  // The framing around the event, to size events so lines hit the limit.
  const std::size_t framing = encoded(request("id-0000", "")).size() - 1;
  for (std::size_t i = 0; i < kRequests; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "id-%04zu", i);
    std::size_t size;
    bool plain = true;
    if (i == 1500) {
      // plain stays true for sizes near the limit: letters are not escaped, so each event byte is
      // one byte of the line. Escaped bytes would push it over.
      size = kLineLimit - framing;  // exactly at the limit
    } else if (i % 100 == 7) {
      size = std::uniform_int_distribution<std::size_t>(50000, kLineLimit - framing)(random);
    } else {
      size = std::uniform_int_distribution<std::size_t>(0, 2000)(random);
      plain = i % 2 == 0;
    }
    requests.push_back(request(id, makeEvent(i, size, plain)));
  }
  ASSERT_EQ(encoded(requests[1500]).size(), kLineLimit + 1) << "the line feed makes the limit";

  std::optional<Worker> worker = test::startWorker(echoOptions());
  ASSERT_TRUE(worker);
  std::size_t sent = 0;
  for (std::size_t received = 0; received < kRequests; ++received) {
    // Refills the window before each receive: 32 requests go out at first, then one per response
    // until all 3000 are sent. sent is never behind received, so the unsigned difference cannot
    // wrap.
    while (sent < kRequests && sent - received < kWindow) {
      ASSERT_TRUE(worker->Send(requests[sent], kWait).ok()) << "request " << sent;
      ++sent;
    }
    Result<Response> got = worker->Receive(kWait);
    ASSERT_TRUE(got.ok()) << "response " << received << ": " << got.error().message();
    ASSERT_EQ(got->message.RequestID, requests[received].RequestID);
    ASSERT_TRUE(got->message.Success) << got->message.FuncError;
    ASSERT_EQ(got->message.FuncResult, requests[received].EventObject) << requests[received].RequestID;
    // Counting from 0, response n needs at least n + 1 markers before it; the worker may already
    // be further on, so the count is only a lower bound.
    ASSERT_GT(got->stdoutMarkers, received);
    ASSERT_GT(got->stderrMarkers, received);
  }
  // Has to be read before expectCleanExit, which reaps the worker.
  Result<host::ResourceUsage> live = worker->Usage();
  ASSERT_TRUE(live.ok()) << live.error().message();
  expectCleanExit(*worker);
  EXPECT_EQ(worker->Stdout().markerCount(), kRequests);
  EXPECT_EQ(worker->Stderr().markerCount(), kRequests);
  EXPECT_EQ(worker->QueuedResponses(), 0u);
  // Read from /proc while it ran, from the kernel's account once reaped.
  // The two sources round differently, so only their presence is compared.
  Result<host::ResourceUsage> atEnd = worker->Usage();
  ASSERT_TRUE(atEnd.ok());
  EXPECT_GT(live->peakRssKiB, 0);
  EXPECT_GT(atEnd->peakRssKiB, 0);
  EXPECT_GT(atEnd->userCpu + atEnd->systemCpu, 0us);
}

// ---- the host's own waits ----

TEST(HostWorker, WaitsRunOutOnAnIdleWorkerWhichThenDiesOfTheSignalSent) {
  std::optional<Worker> worker = test::startWorker(echoOptions());
  ASSERT_TRUE(worker);
  // The wait has to end with ETIMEDOUT, distinct from the kEndOfInput of a worker that is gone,
  // and leave the worker usable for the steps below.
  Result<Response> none = worker->Receive(50ms);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().sys_errno(), ETIMEDOUT);
  Result<ExitStatus> running = worker->WaitExit(50ms);
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().sys_errno(), ETIMEDOUT);

  ASSERT_TRUE(worker->Kill(SIGTERM).ok());
  Result<ExitStatus> status = worker->WaitExit(kWait);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(worker->Kill(SIGTERM).ok()) << "a reaped worker cannot be signalled";
}

// ---- lines that end the loop ----

TEST(EchoLoopEnd, AnUnservableLineEndsTheLoopWithoutAResponse) {
  InvokeRequest tooLong = request("too-long", "");
  // Sizes the event from the encoded length while it is still empty. If the limit were 1000 and
  // the empty request took 200 bytes with its feed, 1001 - 200 + 1 = 802 letters make a line of
  // 1002: 1001 bytes and the feed, one byte too many.
  tooLong.EventObject.assign(kLineLimit + 1 - encoded(tooLong).size() + 1, 'z');
  const std::string tooLongLine = encoded(tooLong);
  ASSERT_EQ(tooLongLine.size(), kLineLimit + 2);
  const struct {
    const char* rule;
    std::string line;
  } cases[] = {
      {"a line one byte over the limit", tooLongLine},
      {"a line that is not JSON", "{\"RequestID\":\"x\",}\n"},
      {"a truncated object", "{\"RequestID\":\"x\"\n"},
      {"a line that is not an object", "[1,2]\n"},
      {"a known key of the wrong type", "{\"FunctionTimeout\":\"soon\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // A new worker for each case, as the bad line ends the process.
    std::optional<Worker> worker = test::startWorker(echoOptions());
    ASSERT_TRUE(worker);
    // The bad line sits between two good ones in one send: the first shows that the loop was
    // running, the last that nothing after the bad line is served.
    const std::string bytes =
        encoded(request("before", "served")) + c.line + encoded(request("after", "never"));
    // The worker may be gone before the last bytes are written.
    const Error sent = worker->SendRaw(bytes, kWait);
    EXPECT_TRUE(sent.ok() || sent.sys_errno() == EPIPE) << sent.message();
    Result<Response> first = worker->Receive(kWait);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->message.RequestID, "before");
    Result<Response> next = worker->Receive(kWait);
    ASSERT_FALSE(next.ok()) << "unexpected response " << next->line;
    EXPECT_EQ(next.error().code(), ErrorCode::kEndOfInput);
    Result<ExitStatus> status = worker->WaitExit(kWait);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    // One marker, from the request before: the bad line ended the loop without reaching the end of
    // an invocation.
    EXPECT_EQ(worker->Stderr().markerCount(), 1u);
  }
}

// ---- the logger, on a real standard error ----

// Points descriptor 2 at a pipe for the fixture's lifetime.
class StderrCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    readEnd_ = fds[0];
    saved_ = dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
    // From here descriptor 2 is the pipe's only write end, so restoring it in TearDown also closes
    // the pipe for writing.
    close(fds[1]);
    // The write end stays open while the test runs, so a blocking read in take would hang once the
    // pipe is empty.
    fcntl(readEnd_, F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when an ASSERT in SetUp failed, so each descriptor is checked
    // before use.
    if (saved_ >= 0) dup2(saved_, STDERR_FILENO);
    if (saved_ >= 0) close(saved_);
    if (readEnd_ >= 0) close(readEnd_);
  }
  std::string take() {
    std::string out;
    char buffer[4096];
    // Stops when read returns -1 with EAGAIN, that is, when the pipe is drained. The logger must
    // have written its whole line before it returns, or the text taken here would be cut short.
    for (ssize_t n; (n = read(readEnd_, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int readEnd_ = -1;
  int saved_ = -1;
};

TEST_F(StderrCapture, LogWritesOneStampedLineAddingAFeedOnlyWhenMissing) {
  static const std::regex kStamp("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  // Long, yet well below what a pipe holds: nothing reads until the log call returns, so a much
  // larger message could block it for ever.
  const std::string longMessage(5000, 'L');
  // The lengths given for texts with zero bytes matter: 6 covers both the first and the last zero
  // byte, and each zero byte becomes the four characters \x00.
  const struct {
    const char* rule;
    void (*log)(const std::string&);
    std::string message;
    std::string expected;  // after the stamp
  } cases[] = {
      {"a line feed is added", [](const std::string& m) { Log(m); }, "plain", "plain\n"},
      {"a final line feed is kept, not doubled", [](const std::string& m) { Log(m); }, "ends\n", "ends\n"},
      {"an empty message is an empty line", [](const std::string& m) { Log(m); }, "", "\n"},
      {"inner line feeds stay", [](const std::string& m) { Log(m); }, "a\nb", "a\nb\n"},
      // A zero byte would be an end-of-invocation marker.
      {"a zero byte is written as \\x00", [](const std::string& m) { Log(m); },
       std::string("\0a\0\0b\0", 6), "\\x00a\\x00\\x00b\\x00\n"},
      {"a long message with zero bytes", [](const std::string& m) { Log(m); },
       longMessage + std::string(1, '\0'), longMessage + "\\x00\n"},
      {"printf's %c of a zero byte", [](const std::string&) { Logf("[%c]", 0); }, "", "[\\x00]\n"},
      {"a message longer than the stack buffer", [](const std::string& m) { Log(m); }, longMessage,
       longMessage + "\n"},
      {"printf formatting", [](const std::string& m) { Logf("%s=%d", m.c_str(), -7); }, "n", "n=-7\n"},
      {"long printf output", [](const std::string& m) { Logf("%s!", m.c_str()); }, longMessage,
       longMessage + "!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    c.log(c.message);
    const std::string got = take();
    // The stamp and its blank take 20 bytes, 10 + 1 + 8 + 1. The size is checked first, as
    // substr(20) throws on anything shorter.
    ASSERT_GE(got.size(), 20u) << got;
    EXPECT_TRUE(std::regex_match(got.substr(0, 20), kStamp)) << got.substr(0, 20);
    EXPECT_EQ(got.substr(20), c.expected);
  }
}

}  // namespace
}  // namespace ozo
