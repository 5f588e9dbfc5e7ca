// The in-process handler test helper and the one-line registration, checked
// against the runtime itself: a real echo_demo process answers the same
// invocations the helper runs.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "host/worker.h"
#include "ozo/ozo.h"
#include "ozo/testing.h"

namespace ozo {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string readAll(std::istream& input) {
  return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

Error upper(std::istream& input, std::ostream& output, const InvokeContext&) {
  for (char c : readAll(input)) output.put(static_cast<char>(std::toupper(c)));
  return {};
}

class Reverse final : public InvokeHandler {
 public:
  Error Handle(std::istream& input, std::ostream& output, const InvokeContext&) override {
    std::string event = readAll(input);
    std::reverse(event.begin(), event.end());
    output << event;
    return {};
  }
};

const HandlerRegistration kUpper("upper", &upper);
const HandlerRegistration kReverse("reverse", std::make_unique<Reverse>());
// The body's commas must not split the macro's arguments.
OZO_REGISTER_HANDLER("count", [](std::istream& input, std::ostream& output,
                                 const InvokeContext&) -> Error {
  const std::vector<int> unused{1, 2, 3};
  output << readAll(input).size() << ',' << unused.size();
  return {};
});

[[gnu::noinline]] void throwFromDeepInside() { throw std::runtime_error("secret detail"); }

// Defined and registered in one go: registered as "doubled", called
// handler "doubled" in stack dumps.
OZO_HANDLER(doubled)(std::istream& input, std::ostream& output, const InvokeContext&) {
  const std::string event = readAll(input);
  output << event << event;
  return {};
}

OZO_HANDLER(named_thrower)(std::istream&, std::ostream&, const InvokeContext&) {
  throwFromDeepInside();
  return {};
}

bool isStackDump(const std::string& error) {
  return error.find("stack trace") != std::string::npos &&
         std::count(error.begin(), error.end(), '\n') >= 2;
}

TestInvocation withEvent(std::string event) {
  TestInvocation invocation;
  invocation.event = std::move(event);
  return invocation;
}

using Function = std::function<Error(std::istream&, std::ostream&, const InvokeContext&)>;

TEST(InvokeForTest, OutcomesAreTheRuntimesSuccessErrorAndAbnormalFailure) {
  struct Case {
    const char* rule;
    Function handler;
    bool success;
    std::string result;
    std::string error;  // ignored when a stack dump is expected
    bool stackDump;
  };
  const std::vector<Case> cases = {
      {"success answers with the output",
       [](std::istream& in, std::ostream& out, const InvokeContext&) {
         out << "got " << readAll(in);
         return Error();
       },
       true, "got ev\0nt"s, "", false},
      {"a returned error answers with its message and drops the output",
       [](std::istream&, std::ostream& out, const InvokeContext&) {
         out << "dropped";
         return Error("bad input: \"x\"");
       },
       false, "", "bad input: \"x\"", false},
      {"a returned error may have no message",
       [](std::istream&, std::ostream&, const InvokeContext&) { return Error(""); },
       false, "", "", false},
      {"an escaping exception answers with a stack dump, never its message",
       [](std::istream&, std::ostream& out, const InvokeContext&) -> Error {
         out << "dropped";
         throwFromDeepInside();
         return {};
       },
       false, "", "", true},
      {"an exception of any type is an abnormal failure",
       [](std::istream&, std::ostream&, const InvokeContext&) -> Error { throw 42; },
       false, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const InvokeResponse response = InvokeForTest(c.handler, withEvent("ev\0nt"s));
    EXPECT_EQ(response.RequestID, TestInvocation().requestId);
    EXPECT_EQ(response.Success, c.success);
    EXPECT_EQ(response.FuncResult, c.result);
    if (c.stackDump) {
      EXPECT_TRUE(isStackDump(response.FuncError)) << response.FuncError;
      EXPECT_EQ(response.FuncError.find("secret detail"), std::string::npos);
    } else {
      EXPECT_EQ(response.FuncError, c.error);
    }
  }
}

std::string describe(const InvokeContext& context) {
  std::ostringstream out;
  const Credential* credential = context.GetCredential();
  out << context.GetRequestID() << '|' << context.GetFunctionJev() << '|'
      << context.GetFunctionName() << '|' << context.GetFunctionVersion() << '|'
      << context.GetMemoryLimitMB() << '|' << context.GetClientContext() << '|'
      << (credential == nullptr ? "no credential"
                                : credential->AccessKeyId + "/" + credential->AccessKeySecret +
                                      "/" + credential->SessionToken);
  return out.str();
}

TEST(InvokeForTest, ContextReportsWhatTheTestSetAndDefaultsOtherwise) {
  TestInvocation everything;
  everything.requestId = "req-1";
  everything.functionJev = "jev-9";
  everything.functionName = "fn";
  everything.functionVersion = "v3";
  everything.memoryMB = -5;
  everything.credential = {"ak", "sk", "token"};
  everything.clientContext = "cli\0ent"s;
  struct Case {
    const char* rule;
    TestInvocation invocation;
    std::string described;
  };
  const std::vector<Case> cases = {
      {"every field reaches the context unchanged", everything,
       "req-1|jev-9|fn|v3|-5|cli\0ent|ak/sk/token"s},
      {"defaults: a credential is present with empty texts", TestInvocation(),
       "test-request-id||test-function|1|128||//"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const InvokeResponse response = InvokeForTest(
        [](std::istream&, std::ostream& out, const InvokeContext& context) {
          out << describe(context);
          return Error();
        },
        c.invocation);
    EXPECT_TRUE(response.Success);
    EXPECT_EQ(response.FuncResult, c.described);
    EXPECT_EQ(response.RequestID, c.invocation.requestId);
  }
}

TEST(InvokeForTest, DeadlineIsTheOneTheTestSetOrNone) {
  const auto deadlineOf = [](const TestInvocation& invocation) {
    std::optional<std::chrono::steady_clock::time_point> seen;
    const InvokeResponse response = InvokeForTest(
        [&seen](std::istream&, std::ostream&, const InvokeContext& context) {
          seen = context.GetDeadline();
          return Error();
        },
        invocation);
    EXPECT_TRUE(response.Success);
    return seen;
  };
  EXPECT_EQ(deadlineOf(TestInvocation()), std::nullopt);
  TestInvocation timed;
  timed.deadline = std::chrono::steady_clock::time_point(std::chrono::seconds(42));
  EXPECT_EQ(deadlineOf(timed), timed.deadline);
}

// Handlers get the streams an std::stringstream user expects: seeking and
// telling on the event, telling on the result.
TEST(InvokeForTest, StreamsSeekAndTellLikeStringStreams) {
  TestInvocation invocation;
  invocation.event = "0123456789";
  const InvokeResponse response = InvokeForTest(
      [](std::istream& in, std::ostream& out, const InvokeContext&) {
        in.seekg(0, std::ios::end);
        out << "size=" << in.tellg();
        in.seekg(-3, std::ios::cur);
        out << " tail=" << std::string(std::istreambuf_iterator<char>(in), {});
        in.clear();
        in.seekg(2);
        out << " from2=" << static_cast<char>(in.get());
        in.seekg(11);
        out << " past-end=" << (in.fail() ? "fails" : "seeks");
        out << " written=" << out.tellp();
        return Error();
      },
      invocation);
  EXPECT_TRUE(response.Success);
  EXPECT_EQ(response.FuncResult, "size=10 tail=789 from2=2 past-end=fails written=48");
}

TEST(InvokeNamedForTest, NamespaceScopeRegistrationsAreFoundByName) {
  struct Case {
    const char* name;
    std::string result;
  };
  for (const Case& c : std::vector<Case>{
           {"upper", "ABC"}, {"reverse", "cba"}, {"count", "3,3"}, {"doubled", "abcabc"}}) {
    SCOPED_TRACE(c.name);
    const InvokeResponse response = InvokeNamedForTest(c.name, withEvent("abc"));
    EXPECT_TRUE(response.Success) << response.FuncError;
    EXPECT_EQ(response.FuncResult, c.result);
  }
}

TEST(InvokeNamedForTest, HandlerFramesOfTheNamingMacroCarryTheHandlersName) {
  const InvokeResponse response = InvokeNamedForTest("named_thrower", withEvent(""));
  ASSERT_FALSE(response.Success);
  EXPECT_TRUE(isStackDump(response.FuncError)) << response.FuncError;
  EXPECT_NE(response.FuncError.find("in handler \"named_thrower\" at "), std::string::npos)
      << response.FuncError;
  EXPECT_EQ(response.FuncError.find("ozoHandlerRegistration_"), std::string::npos)
      << response.FuncError;
  // The file's own code calls it like any function.
  std::istringstream in("x");
  std::ostringstream out;
  const Credential credential;
  const RuntimeConfig config(-1, -1, "", "", "", "", 0, "");
  EXPECT_TRUE(doubled(in, out, *NewInvokeContext("", config, credential, "")).ok());
  EXPECT_EQ(out.str(), "xx");
}

[[gnu::noinline]] Error registeredLate(std::istream&, std::ostream&, const InvokeContext&) {
  throwFromDeepInside();
  return {};
}

// The dump before the registration resolved the function's frame; the one
// after names it after the handler all the same.
TEST(InvokeNamedForTest, ARegistrationAfterADumpNamesTheFramesOfTheNextOne) {
  RegisterNamedHandler("unrecorded", std::make_unique<FunctionHandler<decltype(&registeredLate)>>(
                                         &registeredLate));
  const std::string before = InvokeNamedForTest("unrecorded", withEvent("")).FuncError;
  EXPECT_NE(before.find(" in ozo::(anonymous namespace)::registeredLate("), std::string::npos) << before;

  const HandlerRegistration late("late", &registeredLate);
  const std::string after = InvokeNamedForTest("unrecorded", withEvent("")).FuncError;
  EXPECT_NE(after.find(" in handler \"late\" (registeredLate) at "), std::string::npos) << after;
  EXPECT_EQ(after.find(" in ozo::(anonymous namespace)::registeredLate("), std::string::npos) << after;
}

TEST(InvokeNamedForTest, ALaterRegistrationReplacesTheEarlierAndOutlivesItsObject) {
  {
    const HandlerRegistration first("replaced", [](std::istream&, std::ostream& out,
                                                   const InvokeContext&) {
      out << "first";
      return Error();
    });
  }
  {
    const HandlerRegistration second("replaced", [](std::istream&, std::ostream& out,
                                                    const InvokeContext&) {
      out << "second";
      return Error();
    });
  }
  EXPECT_EQ(InvokeNamedForTest("replaced", TestInvocation()).FuncResult, "second");
}

// One test, in order: the registry is process-wide and "_default_" cannot
// be unregistered once the second half adds it.
TEST(InvokeNamedForTest, UnknownNamesFailAbnormallyUntilADefaultIsRegistered) {
  ASSERT_EQ(GetInvokeHandler("_default_"), nullptr) << "a default was registered elsewhere";
  const InvokeResponse missing = InvokeNamedForTest("not_registered", withEvent("x"));
  EXPECT_FALSE(missing.Success);
  EXPECT_EQ(missing.FuncResult, "");
  EXPECT_TRUE(isStackDump(missing.FuncError)) << missing.FuncError;

  const HandlerRegistration fallback("_default_", [](std::istream&, std::ostream& out,
                                                     const InvokeContext&) {
    out << "default";
    return Error();
  });
  EXPECT_EQ(InvokeNamedForTest("not_registered", withEvent("x")).FuncResult, "default");
  EXPECT_EQ(InvokeNamedForTest("upper", withEvent("x")).FuncResult, "X");
}

// The helper's response line against the runtime's own, byte for byte: the
// echo function runs in-process here (echo.cc is linked in) and as a real
// worker process.
TEST(ResponseLine, EqualsTheLineTheRuntimeWritesForTheSameInvocation) {
  host::FunctionDescription function;
  function.handler = "echo_handler";
  host::WorkerOptions options;
  options.executable = OZO_ECHO_DEMO;
  options.environment = host::WorkerEnvironment(function, options);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) options.environment.Set(name, value);
  }
  Result<host::Worker> worker = host::Worker::Start(options);
  ASSERT_TRUE(worker.ok()) << worker.error().message();

  struct Case {
    const char* rule;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"plain text", "hello"},
      {"an empty result leaves the key out", ""},
      {"escapes: html, separators, controls, quotes", "<a>&b\u2028\u2029\x01\t\n\r\"\\/"},
      {"non-ASCII text passes as UTF-8", "caf\u00e9 \U0001F600"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    InvokeRequest request;
    request.RequestID = "id-" + std::to_string(++id);
    request.EventObject = c.event;
    ASSERT_TRUE(worker->Send(request, 20s).ok());
    Result<host::Response> answer = worker->Receive(20s);
    ASSERT_TRUE(answer.ok()) << answer.error().message();

    TestInvocation invocation = withEvent(c.event);
    invocation.requestId = request.RequestID;
    EXPECT_EQ(ResponseLine(InvokeNamedForTest("echo_handler", invocation)), answer->line + "\n");
  }
}

}  // namespace
}  // namespace ozo
