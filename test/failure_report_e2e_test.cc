// Failure reports as the host sees them: a real function executable whose
// handlers throw or crash, on real pipes, driven through the host library.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "host/worker.h"
#include "test/support/process.h"
#include "test/support/worker.h"

namespace ozo {
namespace {

using host::Environment;
using host::ExitStatus;
using host::FunctionDescription;
using host::Response;
using host::Worker;
using host::WorkerOptions;

using test::kWait;
// Needs escaping in JSON, so a prefix encoded by hand would show.
constexpr char kTrickyId[] = "id \"7\" \\ <&> \x01";

#ifdef OZO_TEST_UNDER_ASAN
#define SKIP_WHERE_THE_SANITIZER_OWNS_CRASH_SIGNALS() \
  GTEST_SKIP() << "AddressSanitizer installs its own handlers for crash signals"
#else
#define SKIP_WHERE_THE_SANITIZER_OWNS_CRASH_SIGNALS() (void)0
#endif

WorkerOptions failingFunction(const std::string& handler, const char* mode = nullptr,
                              const char* executable = OZO_FAILING_FUNCTION) {
  FunctionDescription function;
  function.name = "failing-fn";
  function.handler = handler;
  WorkerOptions options;
  options.executable = executable;
  options.argv = {executable};
  if (mode != nullptr) options.argv.push_back(mode);
  Environment base;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) base.Set(name, value);
  }
  options.environment = host::WorkerEnvironment(function, options, base);
  return options;
}

std::optional<Response> call(Worker& worker, std::string id) {
  InvokeRequest request;
  request.RequestID = std::move(id);
  request.EventObject = "event";
  Result<Response> response = test::call(worker, request);
  EXPECT_TRUE(response.ok()) << response.error().message();
  if (!response.ok()) return std::nullopt;
  return std::move(response).value();
}

ExitStatus waitExit(Worker& worker) {
  Result<ExitStatus> status = worker.WaitExit(kWait);
  EXPECT_TRUE(status.ok()) << status.error().message();
  return status.ok() ? *status : ExitStatus{};
}

void expectCleanExit(Worker& worker) {
  ASSERT_TRUE(worker.CloseInvoke().ok());
  const ExitStatus status = waitExit(worker);
  EXPECT_TRUE(status.exited) << "signal " << status.signal;
  EXPECT_EQ(status.code, 0);
}

// Where `names` appear in `text`, in order; npos for a missing one.
std::vector<std::size_t> positions(const std::string& text, const std::vector<std::string>& names) {
  std::vector<std::size_t> found;
  for (const std::string& name : names) found.push_back(text.find(name));
  return found;
}

struct ExceptionCase {
  const char* handler;
  const char* type;                     // the dump's first line names it
  const char* heading;                  // the dump's second line starts so
  std::vector<std::string> shownInOrder;  // innermost first
  std::vector<std::string> absent;
  const char* lineShown = nullptr;  // a pattern a line of the dump matches
};

TEST(ExceptionReport, ShowsTheFramesBetweenTheThrowAndTheHandler) {
  const std::string throwSite = "stack trace at the throw site (most recent call first):\n";
  const std::string unrecorded = "stack trace at the failure guard; the throw site was not recorded";
  const ExceptionCase cases[] = {
      {"throws_deep", "std::runtime_error", throwSite.c_str(),
       {"failingFunctionInnermostThrower", "failingFunctionMiddleFrame", "failingFunctionOuterFrame",
        "Failing::Handle"},
       // The exception's message, and the runtime's frames below the guard.
       {"secret detail", "runHandler", "WaitInvoke", "__cxa_throw"}},
      {"throws_int", "int", throwSite.c_str(), {"failingFunctionThrowsAnInt", "Failing::Handle"}, {"runHandler"}},
      // A function inlined into its caller is a frame of its own, at its
      // line, and its caller is at the call.
      {"throws_inlined", "std::runtime_error", throwSite.c_str(),
       {"failingFunctionInlinedThrower", "failing_function.cc:", " (inlined)\n",
        "failingFunctionCallsAnInlinedThrower", "Failing::Handle"},
       {"secret detail", "runHandler"}},
      // Past 1000 bytes, long template argument lists are elided; file and
      // line stay.
      {"throws_from_a_long_template", "std::runtime_error", throwSite.c_str(),
       {"failingFunctionThrowsFromALongTemplate<...>() at ", "Failing::Handle"},
       {"std::map<", "secret detail"},
       R"(in void \(anonymous namespace\)::failingFunctionThrowsFromALongTemplate<\.\.\.>\(\) at /\S*/failing_function\.cc:[0-9]+\n)"},
      {"rethrows", "std::runtime_error", throwSite.c_str(),
       {"failingFunctionInnermostThrower", "failingFunctionMiddleFrame", "failingFunctionRethrows"},
       {"secret detail"}},
      // A registered handler's frames are named after it, not after
      // the variable the macro holds its lambda in, nor the lambda's type.
      {"lambda_throws_deep", "std::runtime_error", throwSite.c_str(),
       {"failingFunctionInnermostThrower", "failingFunctionOuterFrame", "in handler \"lambda_throws_deep\" at "},
       {"ozoHandlerRegistration_", "{lambda", "$_", "runHandler"},
       R"(in handler "lambda_throws_deep" at /\S*/failing_function\.cc:[0-9]+)"},
      {"lambda_throws", "std::runtime_error", throwSite.c_str(),
       {"in handler \"lambda_throws\" at "},
       {"ozoHandlerRegistration_", "{lambda", "$_", "runHandler"},
       R"(in handler "lambda_throws" at /\S*/failing_function\.cc:[0-9]+)"},
      {"odd \"name\"", "std::runtime_error", throwSite.c_str(),
       {"failingFunctionMiddleFrame", "in handler \"odd \\\"name\\\"\" at "},
       {"ozoHandlerRegistration_", "{lambda", "$_"}},
      {"function_throws", "std::runtime_error", throwSite.c_str(),
       {"failingFunctionOuterFrame",
        "in handler \"function_throws\" (failingFunctionRegisteredByItsAddress) at "},
       {"ozoHandlerRegistration_", "runHandler"}},
      // The record of an exception caught earlier is not this one's.
      {"throws_and_catches_then_rethrows_a_made_exception", "std::runtime_error", unrecorded.c_str(),
       {"runHandler", "WaitInvoke"},
       {"failingFunctionInnermostThrower", "made, not thrown"}},
  };
  // However the executable links the C++ runtime.
  std::vector<const char*> executables = {OZO_FAILING_FUNCTION};
#ifdef OZO_FAILING_FUNCTION_STATIC_CXX
  executables.push_back(OZO_FAILING_FUNCTION_STATIC_CXX);
#endif
  for (const char* executable : executables) {
    SCOPED_TRACE(executable);
    for (const ExceptionCase& c : cases) {
      SCOPED_TRACE(c.handler);
      std::optional<Worker> worker = test::startWorker(failingFunction(c.handler, nullptr, executable));
      ASSERT_TRUE(worker.has_value());
      // Twice: the guard answers and the worker serves the next request.
      for (const char* id : {"first", "second"}) {
        SCOPED_TRACE(id);
        const std::optional<Response> response = call(*worker, id);
        ASSERT_TRUE(response.has_value());
        const std::string& dump = response->message.FuncError;
        EXPECT_FALSE(response->message.Success);
        EXPECT_EQ(dump.rfind(std::string("exception of type ") + c.type + "\n" + c.heading, 0), 0u) << dump;
        const std::vector<std::size_t> at = positions(dump, c.shownInOrder);
        for (std::size_t i = 0; i < at.size(); ++i) {
          EXPECT_NE(at[i], std::string::npos) << c.shownInOrder[i] << " missing from\n" << dump;
          if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]) << c.shownInOrder[i] << " out of order in\n" << dump;
          }
        }
        for (const std::string& name : c.absent) {
          EXPECT_EQ(dump.find(name), std::string::npos) << name << " shown in\n" << dump;
        }
        if (c.lineShown != nullptr) {
          EXPECT_TRUE(std::regex_search(dump, std::regex(c.lineShown))) << c.lineShown << " not in\n" << dump;
        }
      }
      ASSERT_TRUE(worker->CloseInvoke().ok());
      const ExitStatus status = waitExit(*worker);
      EXPECT_TRUE(status.exited);
      EXPECT_EQ(status.code, 0);
    }
  }
}

TEST(ExceptionReport, TheMessageIsShownOnlyWhereTheLocalOptInAsksForIt) {
  const struct {
    const char* rule;
    const char* handler;
    const char* optIn;  // OZO_UNSAFE_EXCEPTION_MESSAGES, or none
    const char* start;  // of the dump
  } cases[] = {
      {"not by default", "throws_deep", nullptr,
       "exception of type std::runtime_error\nstack trace at the throw site"},
      {"not for another value", "throws_deep", "yes",
       "exception of type std::runtime_error\nstack trace at the throw site"},
      {"a std::exception's what(), quoted, on the second line", "throws_deep", "1",
       "exception of type std::runtime_error\nmessage: \"secret detail of the failure\"\nstack trace at the throw site"},
      {"nothing for what has no message", "throws_int", "1", "exception of type int\nstack trace at the throw site"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    WorkerOptions options = failingFunction(c.handler);
    if (c.optIn != nullptr) options.environment.Set("OZO_UNSAFE_EXCEPTION_MESSAGES", c.optIn);
    std::optional<Worker> worker = test::startWorker(options);
    ASSERT_TRUE(worker.has_value());
    const std::optional<Response> response = call(*worker, "opt-in");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->message.FuncError.rfind(c.start, 0), 0u) << response->message.FuncError;
    expectCleanExit(*worker);
  }
}

TEST(ExceptionReport, CodeWithoutDebugInformationIsNamedByItsModuleNotByAnotherUnitsFile) {
  std::optional<Worker> worker = test::startWorker(failingFunction("throws", nullptr, OZO_NO_DEBUG_INFO_FUNCTION));
  ASSERT_TRUE(worker.has_value());
  const std::optional<Response> response = call(*worker, "no debug information");
  ASSERT_TRUE(response.has_value());
  const std::string& dump = response->message.FuncError;
  const std::size_t frame = dump.find("Throws::Handle(");
  ASSERT_NE(frame, std::string::npos) << dump;
  const std::string line = dump.substr(frame, dump.find('\n', frame) - frame);
  EXPECT_NE(line.find(") from /"), std::string::npos) << line;
  EXPECT_EQ(line.find(" at "), std::string::npos) << line;
  expectCleanExit(*worker);
}

TEST(ExceptionReport, AnExceptionTheHandlerCatchesItselfLeavesItsSuccess) {
  std::optional<Worker> worker = test::startWorker(failingFunction("throws_and_catches"));
  ASSERT_TRUE(worker.has_value());
  const std::optional<Response> response = call(*worker, "caught");
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->message.Success) << response->line;
  EXPECT_EQ(response->message.FuncResult, "survived");
}

struct CrashCase {
  const char* handler;
  int signal;
  const char* error;  // what the error text starts with
};

TEST(CrashReport, AnswersTheRequestInFlightThenDiesOfTheSameSignal) {
  SKIP_WHERE_THE_SANITIZER_OWNS_CRASH_SIGNALS();
  const CrashCase cases[] = {
      {"dereferences_null", SIGSEGV, "signal SIGSEGV (segmentation fault) at address 0x0\n"},
      {"crashes_on_another_thread", SIGSEGV, "signal SIGSEGV (segmentation fault) at address 0x0\n"},
      {"overflows_the_stack", SIGSEGV, "signal SIGSEGV (segmentation fault) at address 0x"},
      {"overflows_the_stack_of_a_std_thread", SIGSEGV, "signal SIGSEGV (segmentation fault) at address 0x"},
      {"overflows_the_stack_of_a_pthread", SIGSEGV, "signal SIGSEGV (segmentation fault) at address 0x"},
#if defined(__aarch64__)
      // __builtin_trap() is a breakpoint instruction there; integer
      // division by zero does not trap at all (see below).
      {"traps", SIGTRAP, "signal SIGTRAP (trace/breakpoint trap) at address 0x"},
#else
      {"divides_by_zero", SIGFPE, "signal SIGFPE (integer divide by zero) at address 0x"},
      {"traps", SIGILL, "signal SIGILL (illegal instruction) at address 0x"},
#endif
      {"reads_past_a_shrunk_file", SIGBUS, "signal SIGBUS (bus error) at address 0x"},
      {"aborts", SIGABRT, "signal SIGABRT (aborted)\n"},
      {"terminates", SIGABRT, "signal SIGABRT (aborted)\n"},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.handler);
    std::optional<Worker> worker = test::startWorker(failingFunction(c.handler));
    ASSERT_TRUE(worker.has_value());
    const std::optional<Response> response = call(*worker, kTrickyId);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->message.RequestID, kTrickyId);
    EXPECT_FALSE(response->message.Success);
    EXPECT_TRUE(response->message.FuncResult.empty());
    const std::string& error = response->message.FuncError;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_NE(error.find("\nstack trace at the crash (most recent call first):\n#0  0x"),
              std::string::npos) << error;
    // The crashing frames are the executable's own code.
    EXPECT_NE(error.find(std::string(" in ") + OZO_FAILING_FUNCTION + "+0x"), std::string::npos) << error;
    // Both markers were out before the response.
    EXPECT_EQ(response->stdoutMarkers, 1u);
    EXPECT_EQ(response->stderrMarkers, 1u);

    const ExitStatus status = waitExit(*worker);
    EXPECT_FALSE(status.exited) << "exit code " << status.code;
    EXPECT_EQ(status.signal, c.signal);
    EXPECT_EQ(worker->QueuedResponses(), 0u);
    EXPECT_EQ(worker->Stdout().markerCount(), 1u);
    EXPECT_EQ(worker->Stderr().markerCount(), 1u);
  }
}

#if defined(__aarch64__)
// An integer division by zero gives 0 on aarch64, with no signal: the
// handler goes on and the worker keeps serving.
TEST(CrashReport, DivisionByZeroDoesNotTrapOnAarch64) {
  std::optional<Worker> worker = test::startWorker(failingFunction("divides_by_zero"));
  ASSERT_TRUE(worker.has_value());
  const std::optional<Response> response = call(*worker, kTrickyId);
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->message.Success) << response->line;
  EXPECT_EQ(response->message.FuncResult, "survived");
}
#endif

TEST(CrashReport, AHandlerTheAuthorInstallsLaterReplacesTheRuntimes) {
  SKIP_WHERE_THE_SANITIZER_OWNS_CRASH_SIGNALS();
  std::optional<Worker> worker = test::startWorker(failingFunction("installs_its_own_handler_then_crashes"));
  ASSERT_TRUE(worker.has_value());
  InvokeRequest request;
  request.RequestID = "own";
  ASSERT_TRUE(worker->Send(request, kWait).ok());
  const ExitStatus status = waitExit(*worker);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 42);
  EXPECT_EQ(worker->QueuedResponses(), 0u);
  EXPECT_EQ(worker->Stdout().markerCount(), 0u);
  EXPECT_NE(worker->Stderr().bytes().find("author's own SIGSEGV handler"), std::string::npos);
}

TEST(CrashReport, OutsideAnInvocationACrashDiesAsIfUnhandled) {
  SKIP_WHERE_THE_SANITIZER_OWNS_CRASH_SIGNALS();
  struct Case {
    const char* mode;
    std::size_t requests;  // answered before the crash
  };
  const Case cases[] = {{"crash-before-main", 0}, {"crash-after-main", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::optional<Worker> worker = test::startWorker(failingFunction("throws_and_catches", c.mode));
    ASSERT_TRUE(worker.has_value());
    for (std::size_t i = 0; i < c.requests; ++i) {
      const std::optional<Response> response = call(*worker, "served");
      ASSERT_TRUE(response.has_value());
      EXPECT_TRUE(response->message.Success);
    }
    ASSERT_TRUE(worker->CloseInvoke().ok());
    const ExitStatus status = waitExit(*worker);
    EXPECT_FALSE(status.exited) << "exit code " << status.code;
    EXPECT_EQ(status.signal, SIGSEGV);
    EXPECT_EQ(worker->QueuedResponses(), 0u);
    EXPECT_EQ(worker->Stdout().markerCount(), c.requests);
    EXPECT_EQ(worker->Stderr().markerCount(), c.requests);
  }
}


// ---- what the runtime itself writes and keeps ----

TEST(RuntimeOutput, ALoggedZeroByteIsWrittenAsFourCharactersNotAsAMarker) {
  std::optional<Worker> worker = test::startWorker(failingFunction("logs_a_zero_byte"));
  ASSERT_TRUE(worker.has_value());
  for (const char* id : {"first", "second"}) {
    SCOPED_TRACE(id);
    const std::optional<Response> response = call(*worker, id);
    ASSERT_TRUE(response.has_value());
    EXPECT_TRUE(response->message.Success);
  }
  expectCleanExit(*worker);
  ASSERT_EQ(worker->Stderr().markerCount(), 2u) << worker->Stderr().bytes();
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string_view chunk = worker->Stderr().chunk(i);
    EXPECT_TRUE(chunk.ends_with(" nul\\x00inside\n")) << chunk;
  }
}

TEST(RuntimeOutput, WideAndNarrowStreamsWithBuffersOfTheirOwnPrecedeTheMarker) {
  std::optional<Worker> worker = test::startWorker(failingFunction("prints_wide_unsynced"));
  ASSERT_TRUE(worker.has_value());
  const std::optional<Response> response = call(*worker, "wide");
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->message.Success);
  ASSERT_EQ(worker->Stdout().markerCount(), 1u);
  ASSERT_EQ(worker->Stderr().markerCount(), 1u);
  const std::string_view out = worker->Stdout().chunk(0);
  EXPECT_NE(out.find("WOUT"), std::string_view::npos) << out;
  EXPECT_NE(out.find("NOUT"), std::string_view::npos) << out;
  EXPECT_EQ(worker->Stderr().chunk(0), "WLOG");
  expectCleanExit(*worker);
  EXPECT_EQ(worker->Stdout().pending(), "");
}

TEST(RuntimeOutput, AFlushThatThrowsBeforeTheMarkerIsIgnoredAndTheLoopGoesOn) {
  std::optional<Worker> worker = test::startWorker(failingFunction("flush_throws"));
  ASSERT_TRUE(worker.has_value());
  for (const char* id : {"closes stdout", "after"}) {
    SCOPED_TRACE(id);
    const std::optional<Response> response = call(*worker, id);
    ASSERT_TRUE(response.has_value());
    EXPECT_TRUE(response->message.Success) << response->line;
    EXPECT_EQ(response->message.FuncResult, "survived");
  }
  expectCleanExit(*worker);
}

TEST(Registry, AReplacedHandlerIsKeptAliveAndItsPointerStaysValid) {
  std::optional<Worker> worker = test::startWorker(failingFunction("registered_twice"));
  ASSERT_TRUE(worker.has_value());
  const std::optional<Response> response = call(*worker, "twice");
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->message.Success);
  EXPECT_EQ(response->message.FuncResult, "second, then first");
  expectCleanExit(*worker);
  EXPECT_EQ(worker->Stderr().bytes().find("destroyed"), std::string::npos) << worker->Stderr().bytes();
}

// ---- the handler's streams ----

TEST(HandlerStreams, ASeekOutsideTheEventFailsTheStreamAsAStringStreamDoes) {
  std::optional<Worker> worker = test::startWorker(failingFunction("seeks_out_of_range"));
  ASSERT_TRUE(worker.has_value());
  const std::optional<Response> response = call(*worker, "seeks");
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->message.Success) << response->line;
  // std::istringstream("event") answers these seeks so.
  EXPECT_EQ(response->message.FuncResult, "1 fail fail fail fail fail fail 3 4 ");
  expectCleanExit(*worker);
}

TEST(HandlerStreams, ACallbackOnTheOutputRunsWhenItsInvocationEndsBeforeTheMarker) {
  std::optional<Worker> worker = test::startWorker(failingFunction("registers_a_callback"));
  ASSERT_TRUE(worker.has_value());
  for (const char* id : {"first", "second"}) {
    const std::optional<Response> response = call(*worker, id);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->message.FuncResult, "registered");
  }
  expectCleanExit(*worker);
  ASSERT_EQ(worker->Stderr().markerCount(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(worker->Stderr().chunk(i), "erase_event|");
  }
  EXPECT_EQ(worker->Stderr().pending(), "");
}

TEST(HandlerStreams, AStreamKeptPastItsInvocationIsReportedByAddressSanitizer) {
#if defined(OZO_FAILING_FUNCTION_ASAN_ONLY)
  // Only the function's code is built with AddressSanitizer, not ozo.
  const char* const executable = OZO_FAILING_FUNCTION_ASAN_ONLY;
#elif defined(OZO_TEST_UNDER_ASAN)
  const char* const executable = OZO_FAILING_FUNCTION;
#else
  GTEST_SKIP() << "AddressSanitizer cannot be linked here";
  const char* const executable = nullptr;
#endif
  std::optional<Worker> worker =
      test::startWorker(failingFunction("keeps_its_output_stream", nullptr, executable));
  ASSERT_TRUE(worker.has_value());
  const std::optional<Response> first = call(*worker, "first");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->message.FuncResult, "fresh");
  InvokeRequest request;
  request.RequestID = "second";
  ASSERT_TRUE(worker->Send(request, kWait).ok());
  const ExitStatus status = waitExit(*worker);
  EXPECT_FALSE(status.exited && status.code == 0);
  EXPECT_EQ(worker->QueuedResponses(), 0u) << "the stale write must not be answered";
  // A use after free where the access is instrumented; inside the C++
  // library, which is not, a fault on the freed object's overwritten
  // virtual table pointer. Reported either way.
  EXPECT_NE(worker->Stderr().bytes().find("ERROR: AddressSanitizer"), std::string::npos)
      << worker->Stderr().bytes();
}

// The quoted names of a report's second line, in order.
std::vector<std::string> quotedNames(std::string_view line) {
  std::vector<std::string> names;
  for (std::size_t at = line.find('"'); at != std::string_view::npos;) {
    const std::size_t end = line.find('"', at + 1);
    if (end == std::string_view::npos) break;
    names.emplace_back(line.substr(at + 1, end - at - 1));
    at = line.find('"', end + 1);
  }
  return names;
}

TEST(NoHandlerReport, NamesTheHandlerAndWhatIsRegisteredWithoutListingTheRuntimesFrames) {
  const struct {
    const char* rule;
    std::string configured;
    std::string shown;  // as the first line quotes it
    std::string tail = ", and nothing is registered under it nor under \"_default_\"";
  } cases[] = {
      {"a plain name", "no_such_handler", "\"no_such_handler\""},
      {"an empty name", "", "\"\""},
      {"quotes, backslashes and control bytes escaped, UTF-8 kept",
       "a\"b\\c\n\x01\xff \xc3\xa9", "\"a\\\"b\\\\c\\x0a\\x01\\xff \xc3\xa9\""},
      {"a long name cut, its length given", std::string(300, 'n'),
       "\"" + std::string(64, 'n') + "\"... (300 bytes)"},
      {"the default name, not named twice", "_default_", "\"_default_\"",
       ", and nothing is registered under it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    std::optional<Worker> worker = test::startWorker(failingFunction(c.configured));
    ASSERT_TRUE(worker.has_value());
    std::string first;
    for (const char* id : {"first", "second"}) {
      SCOPED_TRACE(id);
      const std::optional<Response> response = call(*worker, id);
      ASSERT_TRUE(response.has_value());
      EXPECT_FALSE(response->message.Success);
      const std::string& report = response->message.FuncError;
      if (first.empty()) first = report;
      EXPECT_EQ(report, first) << "the same failure, the same report";
      std::vector<std::string> lines;
      for (std::size_t at = 0; at < report.size();) {
        const std::size_t feed = report.find('\n', at);
        ASSERT_NE(feed, std::string::npos) << report;
        lines.push_back(report.substr(at, feed - at));
        at = feed + 1;
      }
      ASSERT_EQ(lines.size(), 3u) << report;
      EXPECT_EQ(lines[0], "no handler found: the configured handler name is " + c.shown + c.tail);
      // The first few names, sorted, then how many more.
      const std::string listed = "registered handlers (";
      ASSERT_EQ(lines[1].rfind(listed, 0), 0u) << lines[1];
      const std::size_t count = std::stoul(lines[1].substr(listed.size()));
      ASSERT_GT(count, 8u);
      const std::vector<std::string> names = quotedNames(lines[1]);
      ASSERT_EQ(names.size(), 8u) << lines[1];
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << lines[1];
      EXPECT_EQ(names.front(), "aborts");
      EXPECT_TRUE(lines[1].ends_with(", and " + std::to_string(count - 8) + " more")) << lines[1];
      EXPECT_EQ(lines[2], "stack trace at the failure guard: only the runtime's own frames, not shown");
    }
    expectCleanExit(*worker);
  }
}

// ---- the client's line buffer ----

// Whether an address-space limit a process sets holds it. Under qemu-user
// (the aarch64 tests) it does not: the emulator keeps the guest's limit to
// itself and maps what the guest asks for all the same.
bool addressSpaceLimitsHold() {
  static const bool hold = [] {
    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit limit{64 << 20, 64 << 20};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
      void* block = mmap(nullptr, 256 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      _exit(block == MAP_FAILED ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return hold;
}

WorkerOptions servingWithLineLimit(const char* limit, const char* extra = nullptr) {
  WorkerOptions options = failingFunction("throws_and_catches", "line-limit");
  options.argv.push_back(limit);
  if (extra != nullptr) options.argv.push_back(extra);
  return options;
}

TEST(LineLimit, AnyLimitMakesAClientAndMemoryFollowsTheLinesSeen) {
  for (const char* limit : {"17179869184", "4611686018427387904", "9223372036854775807"}) {
    SCOPED_TRACE(limit);
    std::optional<Worker> worker = test::startWorker(servingWithLineLimit(limit));
    ASSERT_TRUE(worker.has_value());
    InvokeRequest request;
    request.RequestID = "large";
    // Over the smallest limit, so the buffer grows for it.
    request.EventObject = std::string(1 << 20, 'e');
    const Result<Response> response = test::call(*worker, request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_TRUE(response->message.Success);
    EXPECT_EQ(response->message.FuncResult, "survived");
    const Result<host::ResourceUsage> usage = worker->Usage();
    ASSERT_TRUE(usage.ok());
    EXPECT_LT(usage->peakRssKiB, 64 * 1024);
    expectCleanExit(*worker);
    EXPECT_NE(worker->Stderr().bytes().find("loop ended: EOF\n"), std::string::npos)
        << worker->Stderr().bytes();
  }
}

// The process may map only 24 MiB more than it has at start: the line
// buffer can double to 16 MiB, not to 32.
TEST(LineLimit, MemoryRunningOutEndsTheLoopWithAnErrorNotAnException) {
#ifdef OZO_TEST_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer's allocator does not return null under an address-space limit";
#endif
  if (!addressSpaceLimitsHold()) GTEST_SKIP() << "address-space limits do not hold here (qemu-user)";
  const struct {
    const char* rule;
    std::string bytes;  // sent after one small request is served
    const char* ended;
  } cases[] = {
      {"a line the buffer cannot grow for is answered as too long", std::string(40 << 20, 'x') + "\n",
       "loop ended: invoke message is too long\n"},
      {"a request whose strings do not fit beside its line",
       "{\"RequestID\":\"" + std::string(15 << 20, 'i') + "\"}\n",
       "loop ended: serve request: cannot allocate memory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    std::optional<Worker> worker =
        test::startWorker(servingWithLineLimit("9223372036854775807", "and-24-mib"));
    ASSERT_TRUE(worker.has_value());
    const std::optional<Response> response = call(*worker, "small");
    ASSERT_TRUE(response.has_value());
    EXPECT_TRUE(response->message.Success);
    (void)worker->SendRaw(c.bytes, kWait);
    const ExitStatus status = waitExit(*worker);
    EXPECT_TRUE(status.exited) << "signal " << status.signal;
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(worker->QueuedResponses(), 0u);
    EXPECT_NE(worker->Stderr().bytes().find(c.ended), std::string::npos) << worker->Stderr().bytes();
  }
}

// ---- crashes: what the handler printed, and code loaded later ----

TEST(CrashReport, OutputStillBufferedWhenTheHandlerCrashesPrecedesTheMarker) {
  SKIP_WHERE_THE_SANITIZER_OWNS_CRASH_SIGNALS();
  const struct {
    const char* handler;
    std::vector<std::string> stdoutHolds;
    std::string stderrHolds;
  } cases[] = {
      {"prints_then_crashes", {"printf before the crash|", "cout before the crash|"}, ""},
      {"prints_unsynced_then_crashes", {"unsynced cout|", "printf|"}, "unsynced clog|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler);
    std::optional<Worker> worker = test::startWorker(failingFunction(c.handler));
    ASSERT_TRUE(worker.has_value());
    const std::optional<Response> response = call(*worker, "prints");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->message.FuncError.rfind("signal SIGSEGV", 0), 0u) << response->message.FuncError;
    const ExitStatus status = waitExit(*worker);
    EXPECT_EQ(status.signal, SIGSEGV);
    ASSERT_EQ(worker->Stdout().markerCount(), 1u);
    ASSERT_EQ(worker->Stderr().markerCount(), 1u);
    for (const std::string& text : c.stdoutHolds) {
      EXPECT_NE(worker->Stdout().chunk(0).find(text), std::string_view::npos) << worker->Stdout().bytes();
    }
    EXPECT_EQ(worker->Stderr().chunk(0), c.stderrHolds);
    EXPECT_EQ(worker->Stdout().pending(), "");
  }
}

#ifdef OZO_LOADED_MODULE
TEST(LoadedModule, FramesInCodeLoadedAfterStartAreNamed) {
  const struct {
    const char* handler;
    bool crashes;
    std::string named;  // in the dump of the second invocation
  } cases[] = {
      {"loads_a_module_then_throws_in_it", false, "loadedModuleThrows at "},
      {"loads_a_module_then_crashes_in_it", true, std::string(" in ") + OZO_LOADED_MODULE + "+0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler);
#ifdef OZO_TEST_UNDER_ASAN
    if (c.crashes) continue;
#endif
    std::optional<Worker> worker = test::startWorker(failingFunction(c.handler));
    ASSERT_TRUE(worker.has_value());
    // A dump before the module is loaded.
    const std::optional<Response> before = call(*worker, "throws");
    ASSERT_TRUE(before.has_value());
    EXPECT_NE(before->message.FuncError.find("failingFunctionInnermostThrower"), std::string::npos);
    const std::optional<Response> loaded = call(*worker, "loads");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->message.Success) << loaded->line;
    const std::optional<Response> failed = call(*worker, "fails");
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed->message.Success);
    EXPECT_NE(failed->message.FuncError.find(c.named), std::string::npos) << failed->message.FuncError;
    EXPECT_EQ(failed->message.FuncError.find("secret detail"), std::string::npos);
    if (c.crashes) {
      EXPECT_EQ(waitExit(*worker).signal, SIGSEGV);
    } else {
      expectCleanExit(*worker);
    }
  }
}

TEST(LoadedModule, ACrashInCodeLoadedDuringTheSameInvocationNamesItsModule) {
  SKIP_WHERE_THE_SANITIZER_OWNS_CRASH_SIGNALS();
  std::optional<Worker> worker = test::startWorker(failingFunction("loads_a_module_and_crashes_in_it"));
  ASSERT_TRUE(worker.has_value());
  const std::optional<Response> response = call(*worker, "loads and crashes");
  ASSERT_TRUE(response.has_value());
  const std::string& error = response->message.FuncError;
  EXPECT_NE(error.find(std::string("\n#0  0x")), std::string::npos) << error;
  EXPECT_NE(error.find(std::string(" in ") + OZO_LOADED_MODULE + "+0x"), std::string::npos) << error;
  EXPECT_EQ(waitExit(*worker).signal, SIGSEGV);
}
#endif

}  // namespace
}  // namespace ozo
