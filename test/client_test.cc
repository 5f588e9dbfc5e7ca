/*
 * Drives the request loop end to end and checks the exact bytes it writes. The handlers registered
 * here each provoke one behaviour; serve() forks a child that runs the loop with one of them over
 * real descriptors, plays the host in the parent, and returns the captured bytes with the loop's
 * final error. The tests compare these with literal expectations. The child finds the handlers
 * because static initialisation registered them before the fork.
 */
#include "ozo/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ozo/internal/host_wire.h"
#include "ozo/internal/wire.h"
#include "ozo/register.h"

namespace ozo {
namespace {

// With an empty event the insertion copies nothing and sets failbit on `output`. The null request
// case still expects success, so a handler's outcome is its returned Error, not the stream's
// state.
Error copyEvent(std::istream& input, std::ostream& output) {
  output << input.rdbuf();
  return {};
}

// Kept out of line so that the exception starts in a frame below the handler. Its text is what the
// abnormal failure test searches for, to show that an exception's message stays out of the dump.
[[gnu::noinline]] void throwFromDeepInside() { throw std::runtime_error("secret detail"); }

OZO_REGISTER_HANDLER("echo", [](std::istream& in, std::ostream& out, const InvokeContext&) {
  return copyEvent(in, out);
});
OZO_REGISTER_HANDLER("silent",
                     [](std::istream&, std::ostream&, const InvokeContext&) { return Error(); });
OZO_REGISTER_HANDLER("fails", [](std::istream&, std::ostream& out, const InvokeContext&) {
  // Partial output written before the failure: the expected response has no "result", so it has to
  // be discarded.
  out << "dropped";
  return Error("boom \"quoted\"");
});
// An Error built from an empty text is still a failure: the response says Success false and merely
// lacks the "error" key.
OZO_REGISTER_HANDLER("fails_quietly",
                     [](std::istream&, std::ostream&, const InvokeContext&) { return Error(""); });
OZO_REGISTER_HANDLER("throws", [](std::istream&, std::ostream& out, const InvokeContext&) -> Error {
  out << "dropped";
  throwFromDeepInside();
  return {};
});
// Throws something not derived from std::exception, so a guard that caught only that type would
// fail. The return type is spelled out because a body without a return statement would deduce
// void, which HandlerFunction rejects.
OZO_REGISTER_HANDLER("throws_int",
                     [](std::istream&, std::ostream&, const InvokeContext&) -> Error { throw 42; });
// Mixes stdio and C++ streams. std::cerr is tied to std::cout, so writing to it first flushes
// std::cout and, while the streams are synchronised, stdout with it; the pieces therefore arrive
// in call order although stdout is a pipe.
OZO_REGISTER_HANDLER("chatty", [](std::istream&, std::ostream& out, const InvokeContext&) {
  std::printf("printf;");
  std::cout << "cout;";
  std::cerr << "cerr;";
  std::clog << "clog;";
  std::fputs("stderr;", stderr);
  out << "done";
  return Error();
});
// Gives the C++ streams buffers of their own (for the rest of the process,
// which serves this one request).
OZO_REGISTER_HANDLER("unsynced", [](std::istream&, std::ostream& out, const InvokeContext&) {
  // From here std::cout and std::clog no longer write through stdio, so flushing stdout alone
  // would leave both texts behind the markers; the streams themselves must be flushed, std::cout
  // first to give the expected order.
  std::ios_base::sync_with_stdio(false);
  std::cout << "cout;";
  std::clog << "clog;";
  out << "done";
  return Error();
});
// Prints the client context's size instead of its text because it may hold a zero byte. A null
// credential prints "none" and a present but empty one "//", which keeps the two apart.
OZO_REGISTER_HANDLER("context", [](std::istream&, std::ostream& out, const InvokeContext& ctx) {
  const Credential* cred = ctx.GetCredential();
  out << ctx.GetRequestID() << '|' << ctx.GetFunctionJev() << '|' << ctx.GetFunctionName() << '|'
      << ctx.GetFunctionVersion() << '|' << ctx.GetMemoryLimitMB() << '|'
      << ctx.GetClientContext().size() << '|'
      << (cred == nullptr
              ? "none"
              : cred->AccessKeyId + "/" + cred->AccessKeySecret + "/" + cred->SessionToken);
  return Error();
});
// The deadline as a count of the steady clock's ticks, or "none".
OZO_REGISTER_HANDLER("deadline", [](std::istream&, std::ostream& out, const InvokeContext& ctx) {
  const std::optional<std::chrono::steady_clock::time_point> deadline = ctx.GetDeadline();
  if (deadline) {
    // Raw ticks lose no precision, and the parent, being the same program, can turn them back into
    // a time_point of the same clock.
    out << deadline->time_since_epoch().count();
  } else {
    out << "none";
  }
  return Error();
});

// What one client loop, run in a child process, put on the wire. The child's
// stdout, stderr and response descriptor all write into one pipe, so the
// captured bytes show the order of handler output, markers and responses.
struct Served {
  std::string wire;
  ErrorCode code = ErrorCode::kOk;
  std::string message;
  int closedDescriptors = 0;  // how many of the client's descriptors were closed afterwards
};

// Returns once the last copy of the write end is closed, so callers must first close their own
// copy or wait forever. A failed read ends it too, with the bytes gathered so far.
std::string readToEnd(int fd) {
  std::string out;
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

enum class Layout { kTwoPipes, kOneSocket };

// Returns only after the child has exited: the child's descriptors 1 and 2 are copies of the
// wire's write end, so the wire stays open until then even though the client closes its own
// descriptors earlier.
Served serve(const std::string& input, const std::string& handler,
             Layout layout = Layout::kTwoPipes) {
  int requests[2];  // host writes [1], worker reads [0]
  int wire[2];      // worker writes [1], host reads [0]
  // Carries the child's report on the loop's outcome, apart from the wire so that it cannot mix
  // with the bytes under test.
  int status[2];
  EXPECT_EQ(::pipe(wire), 0);
  EXPECT_EQ(::pipe(status), 0);
  if (layout == Layout::kOneSocket) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, requests), 0);
  } else {
    EXPECT_EQ(::pipe(requests), 0);
  }
  // Text still in stdio buffers would be copied by the fork, and the child's flushes would then
  // put it on the wire.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    ::close(requests[1]);
    ::close(wire[0]);
    ::close(status[0]);
    ::dup2(wire[1], STDOUT_FILENO);
    ::dup2(wire[1], STDERR_FILENO);
    const int invoke = requests[0];
    const int response = layout == Layout::kOneSocket ? invoke : wire[1];
    const RuntimeConfig config(invoke, response, "/code", "jev", "name", "ver", 128, handler);
    std::string report;
    {
      OzoClient client = NewOzoClient(config, 0);
      const Error err = client.WaitInvoke();
      client.Close();
      // Closing twice checks that a repeated Close does no harm.
      client.Close();
      int closed = 0;
      for (int fd : {invoke, response}) closed += fcntl(fd, F_GETFD) == -1 ? 1 : 0;
      report = std::to_string(static_cast<int>(err.code())) + " " + std::to_string(closed) + " " +
               err.message();
    }
    (void)::write(status[1], report.data(), report.size());
    // Skips static destructors, exit handlers and stdio flushing, which belong to the parent's
    // copy of the test program.
    _exit(0);
  }
  ::close(requests[0]);
  ::close(wire[1]);
  ::close(status[1]);
  Served served;
  // Requests are sent from a second thread because a pipe holds a limited amount: with the longest
  // lines, writing everything before reading could leave both processes blocked on full pipes. It
  // starts after the fork, so the child never inherits a half-running thread.
  std::thread host([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(requests[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // The worker needs to see the end of input, but the socket still has responses to deliver, so
    // only its sending half is shut down; a pipe end can simply be closed.
    if (layout == Layout::kOneSocket) {
      ::shutdown(requests[1], SHUT_WR);
    } else {
      ::close(requests[1]);
    }
  });
  served.wire = readToEnd(wire[0]);
  if (layout == Layout::kOneSocket) {
    // Responses came back on the shared socket.
    served.wire += "|socket|" + readToEnd(requests[1]);
  }
  // The thread uses requests[1], so it has to finish before that descriptor is closed. With two
  // pipes it has already closed it itself.
  host.join();
  if (layout == Layout::kOneSocket) ::close(requests[1]);
  const std::string report = readToEnd(status[0]);
  ::close(wire[0]);
  ::close(status[0]);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "child status " << wstatus;
  // The report is code, closed count and message, parted by blanks; only the first two blanks
  // separate, as the message may hold more. For "5 2 EOF", first is 1 and second is 3, so the
  // count is the character at 2 and the message starts at 4.
  std::size_t first = report.find(' ');
  std::size_t second = report.find(' ', first + 1);
  served.code = static_cast<ErrorCode>(std::stoi(report.substr(0, first)));
  served.closedDescriptors = std::stoi(report.substr(first + 1, second - first - 1));
  served.message = report.substr(second + 1);
  return served;
}

// The length is given because a string built from the bare literal would stop at the first zero
// byte and be empty. There are two because the child's stdout and stderr both lead into the wire.
const std::string kMarkers("\0\0", 2);

TEST(ClientLoop, ResponsesFollowTheMarkers) {
  struct Case {
    const char* name;
    const char* handler;
    std::string input;
    std::string wire;
  };
  const Case cases[] = {
      {"event echoed as result", "echo",
       R"({"RequestID":"r1","EventObject":"hi"})"
       "\n",
       kMarkers + R"({"RequestID":"r1","Success":true,"result":"hi"})"
                  "\n"},
      {"empty output writes no result", "silent",
       R"({"RequestID":"r1"})"
       "\n",
       kMarkers + R"({"RequestID":"r1","Success":true})"
                  "\n"},
      {"returned error replaces the output", "fails",
       R"({"RequestID":"r2"})"
       "\n",
       kMarkers + R"({"RequestID":"r2","Success":false,"error":"boom \"quoted\""})"
                  "\n"},
      {"error without message writes no error", "fails_quietly", "{}\n",
       kMarkers + R"({"RequestID":"","Success":false})"
                  "\n"},
      {"null request is served empty", "echo", "null\n",
       kMarkers + R"({"RequestID":"","Success":true})"
                  "\n"},
      {"keys match without regard to case", "echo",
       R"({"requestid":"a","EVENTOBJECT":"b"})"
       "\n",
       kMarkers + R"({"RequestID":"a","Success":true,"result":"b"})"
                  "\n"},
      {"unknown keys are skipped", "echo",
       R"({"Extra":[1,{"x":null}],"EventObject":"e"})"
       "\n",
       kMarkers + R"({"RequestID":"","Success":true,"result":"e"})"
                  "\n"},
      {"result is escaped", "echo",
       R"({"EventObject":"<a>&\n"})"
       "\n",
       kMarkers + R"({"RequestID":"","Success":true,"result":"\u003ca\u003e\u0026\n"})"
                  "\n"},
      {"last line needs no line feed", "echo", "{\"EventObject\":\"1\"}\n{\"EventObject\":\"2\"}",
       kMarkers +
           R"({"RequestID":"","Success":true,"result":"1"})"
           "\n" +
           kMarkers +
           R"({"RequestID":"","Success":true,"result":"2"})"
           "\n"},
      {"handler's standard streams come before the markers", "chatty", "{}\n",
       "printf;cout;cerr;clog;stderr;" + kMarkers +
           R"({"RequestID":"","Success":true,"result":"done"})"
           "\n"},
      {"streams with buffers of their own come before the markers too", "unsynced", "{}\n",
       "cout;clog;" + kMarkers +
           R"({"RequestID":"","Success":true,"result":"done"})"
           "\n"},
      {"context carries request and configuration", "context",
       R"({"RequestID":"id","AccessKeyID":"ak","AccessKeySecret":"sk","SecurityToken":"tk","ClientContext":"c\u0000x"})"
       "\n",
       kMarkers + R"({"RequestID":"id","Success":true,"result":"id|jev|name|ver|128|3|ak/sk/tk"})"
                  "\n"},
      {"nothing carries over to the next request", "context",
       R"({"RequestID":"a","AccessKeyID":"ak","ClientContext":"cc","EventObject":"e"})"
       "\n{}\n",
       kMarkers +
           R"({"RequestID":"a","Success":true,"result":"a|jev|name|ver|128|2|ak//"})"
           "\n" +
           kMarkers +
           R"({"RequestID":"","Success":true,"result":"|jev|name|ver|128|0|//"})"
           "\n"},
      {"missing credential is empty, not absent", "context", "{}\n",
       kMarkers + R"({"RequestID":"","Success":true,"result":"|jev|name|ver|128|0|//"})"
                  "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Served served = serve(c.input, c.handler);
    EXPECT_EQ(served.wire, c.wire);
    // Running out of requests is reported as an error code of its own, not as kOk.
    EXPECT_EQ(served.code, ErrorCode::kEndOfInput);
    EXPECT_EQ(served.message, "EOF");
    EXPECT_EQ(served.closedDescriptors, 2);
  }
}

TEST(ClientLoop, EndsWithoutAnswerOnBadLines) {
  struct Case {
    const char* name;
    std::string input;
    ErrorCode code;
  };
  // Each bad line but none of the good ones must stop the loop: the {} after it would earn a
  // second response if the line were merely skipped. The 131072 blanks are one byte more than
  // ServesTheLongestLine sends before its line feed.
  const Case cases[] = {
      {"empty line", "\n{}\n", ErrorCode::kDecode},
      {"request id is a number", "{\"RequestID\":1}\n{}\n", ErrorCode::kDecode},
      {"timeout with a fraction", "{\"FunctionTimeout\":1.5}\n{}\n", ErrorCode::kDecode},
      {"top-level array", "[]\n{}\n", ErrorCode::kDecode},
      {"line longer than the buffer", std::string(131072, ' ') + "\n{}\n",
       ErrorCode::kMessageTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Served served = serve("{}\n" + c.input, "silent");
    // The first, good request is answered; nothing after the bad line is.
    EXPECT_EQ(served.wire, kMarkers + R"({"RequestID":"","Success":true})"
                                      "\n");
    EXPECT_EQ(served.code, c.code);
    EXPECT_EQ(served.closedDescriptors, 2);
  }
}

// The steady clock runs system-wide, so the worker's deadline can be
// bounded by readings taken here before the request is sent and after the
// response has come back.
TEST(ClientLoop, DeadlineIsTheTimeoutInSecondsFromWhenTheLineWasRead) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* rule;
    // Starts with a comma because it is spliced in after RequestID: the fifth case sends
    // {"RequestID":"d","FunctionTimeout":7}.
    const char* timeout;  // the FunctionTimeout member, or empty for none
    std::optional<std::int64_t> seconds;  // expected: the deadline this far past the read
  };
  const Case cases[] = {
      {"absent: none", "", std::nullopt},
      {"null: none", R"(,"FunctionTimeout":null)", std::nullopt},
      {"zero: none", R"(,"FunctionTimeout":0)", std::nullopt},
      {"negative: none", R"(,"FunctionTimeout":-5)", std::nullopt},
      {"seconds, not milliseconds", R"(,"FunctionTimeout":7)", 7},
      {"the key matches without regard to case", R"(,"functiontimeout":3600)", 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const Clock::time_point before = Clock::now();
    const Served served = serve(std::string(R"({"RequestID":"d")") + c.timeout + "}\n", "deadline");
    const Clock::time_point after = Clock::now();
    const std::string prefix = kMarkers + R"({"RequestID":"d","Success":true,"result":")";
    // Must stop the test on a mismatch, since the substr below relies on the prefix being there.
    ASSERT_EQ(served.wire.substr(0, prefix.size()), prefix) << served.wire;
    // The 3 drops the closing quote, the brace and the line feed.
    const std::string result =
        served.wire.substr(prefix.size(), served.wire.size() - prefix.size() - 3);
    if (!c.seconds) {
      EXPECT_EQ(result, "none");
      continue;
    }
    const Clock::time_point deadline{Clock::duration(std::stoll(result))};
    // The line is read at some moment between `before` and `after`, so the deadline lies between
    // both plus the timeout. Were 7 taken as milliseconds, it would fall below this bound.
    EXPECT_GE(deadline, before + std::chrono::seconds(*c.seconds));
    EXPECT_LE(deadline, after + std::chrono::seconds(*c.seconds));
  }
}

// The largest 64-bit number of seconds overflows when converted to the clock's finer ticks; the
// deadline has to stop at time_point::max() instead of wrapping into the past.
TEST(ClientLoop, DeadlineBeyondTheClocksRangeIsItsEnd) {
  const Served served = serve(R"({"FunctionTimeout":9223372036854775807})" "\n", "deadline");
  const auto end = std::chrono::steady_clock::time_point::max().time_since_epoch().count();
  EXPECT_EQ(served.wire, kMarkers + R"({"RequestID":"","Success":true,"result":")" +
                             std::to_string(end) + "\"}\n");
}

TEST(ClientLoop, ServesTheLongestLine) {
  const std::string prefix = R"({"EventObject":")";
  // The prefix has 16 bytes and the closing quote and brace 2, so the event gets 131053 and the
  // line is 131071 bytes, or 131072 with its line feed.
  const std::string event(131071 - prefix.size() - 2, 'e');
  const Served served = serve(prefix + event + "\"}\n", "echo");
  EXPECT_EQ(served.wire,
            kMarkers + R"({"RequestID":"","Success":true,"result":")" + event + "\"}\n");
  EXPECT_EQ(served.code, ErrorCode::kEndOfInput);
}

TEST(ClientLoop, AbnormalFailuresAnswerWithAStackDumpAndGoOn) {
  // Neither "not_registered" nor "_default_" is registered here, so the last name reaches the
  // no-handler report, which also holds the words "stack trace".
  for (const char* handler : {"throws", "throws_int", "not_registered"}) {
    SCOPED_TRACE(handler);
    const Served served = serve("{\"RequestID\":\"1\"}\n{\"RequestID\":\"2\"}\n", handler);
    ASSERT_EQ(served.code, ErrorCode::kEndOfInput);
    // Each response line follows its two markers.
    std::vector<std::string> ids;
    std::size_t at = 0;
    while ((at = served.wire.find(kMarkers, at)) != std::string::npos) {
      at += kMarkers.size();
      // JSON escapes line feeds within strings, so the first raw one ends the response however
      // many lines the dump has.
      const std::size_t end = served.wire.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      InvokeResponse response;
      ASSERT_TRUE(internal::decodeResponse(served.wire.substr(at, end - at), response).ok());
      ids.push_back(response.RequestID);
      EXPECT_FALSE(response.Success);
      EXPECT_EQ(response.FuncResult, "");
      const std::string& dump = response.FuncError;
      EXPECT_NE(dump.find("stack trace"), std::string::npos) << dump;
      EXPECT_GE(std::count(dump.begin(), dump.end(), '\n'), 2) << dump;
      EXPECT_EQ(dump.find("secret detail"), std::string::npos) << dump;
      at = end;
    }
    // Both ids in order show that the loop survived the first failure and answered each request
    // once.
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
  }
}

// The markers go to the wire and the response to the socket. They are captured separately, so
// "|socket|" only joins the two texts and says nothing about their order in time.
TEST(ClientLoop, OneSocketServesBothDirections) {
  const Served served =
      serve("{\"RequestID\":\"s\",\"EventObject\":\"x\"}\n", "echo", Layout::kOneSocket);
  EXPECT_EQ(served.wire, kMarkers + "|socket|" +
                             R"({"RequestID":"s","Success":true,"result":"x"})"
                             "\n");
  EXPECT_EQ(served.code, ErrorCode::kEndOfInput);
  EXPECT_EQ(served.closedDescriptors, 2);  // the same descriptor, counted for both roles
}

// Needs no child: the first read on descriptor -1 fails at once, so the loop returns before any
// handler runs.
TEST(ClientLoop, BadDescriptorIsAReadError) {
  const RuntimeConfig config(-1, -1, "", "", "", "", 0, "echo");
  OzoClient client = NewOzoClient(config, 0);
  const Error err = client.WaitInvoke();
  EXPECT_EQ(err.code(), ErrorCode::kSystem);
  EXPECT_EQ(err.message(), "read invoke-pipe: bad file descriptor");
}

}  // namespace
}  // namespace ozo
