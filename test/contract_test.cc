/*
 * Checks the handler registry, the context built for a request and the arithmetic of deadlines by
 * calling the library directly. Registry tests register a do-nothing handler through one helper,
 * keep its address and compare it with what a lookup returns, so no handler is ever run.
 * Registrations last as long as the process, so a name used by one test is visible to those that
 * run after it. Context tests build a configuration and a credential on the stack and read the
 * values back. Deadline tests pass in the clock reading, so they neither wait nor depend on the
 * current time.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ozo/client.h"
#include "ozo/context.h"
#include "ozo/internal/request_context.h"

namespace ozo {
namespace {

class NamedHandler final : public InvokeHandler {
 public:
  Error Handle(std::istream&, std::ostream&, const InvokeContext&) override { return {}; }
};

InvokeHandler* registerNew(const std::string& name) {
  auto handler = std::make_unique<NamedHandler>();
  // The address is taken before the move, since handler is null afterwards. The registry owns the
  // object from then on, so the returned pointer is for comparison only.
  InvokeHandler* raw = handler.get();
  RegisterNamedHandler(name, std::move(handler));
  return raw;
}

// Registered before main, from another static initialiser, as function
// executables do: the registry must already exist.
InvokeHandler* const gStartupHandler = registerNew("startup_handler");

// Each test uses names of its own: the registry is process-wide.
TEST(Registry, FindsAHandlerRegisteredAtStartUp) {
  EXPECT_EQ(GetInvokeHandler("startup_handler"), gStartupHandler);
}

TEST(Registry, NamesAreComparedExactly) {
  InvokeHandler* echo = registerNew("exact_handler");
  EXPECT_EQ(GetInvokeHandler("exact_handler"), echo);
  // Near misses as well as the empty name: other case, a trailing blank and a prefix must all fail
  // to match.
  for (const char* other : {"", "Exact_Handler", "EXACT_HANDLER", "exact_handler ", "exact"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(GetInvokeHandler(other), nullptr);
  }
}

TEST(Registry, LaterRegistrationReplacesEarlier) {
  registerNew("twice");
  // The second handler is allocated while the first is still registered, so their addresses differ
  // and equality can only mean that the later one won.
  InvokeHandler* second = registerNew("twice");
  EXPECT_EQ(GetInvokeHandler("twice"), second);
}

TEST(Registry, EmptyNameIsAName) {
  InvokeHandler* unnamed = registerNew("");
  EXPECT_EQ(GetInvokeHandler(""), unnamed);
}

// A "_default_" would answer every later lookup in this process, so it is
// registered in a child process.
TEST(RegistryDeathTest, DefaultServesOnlyUnregisteredNames) {
  // The child reports through its exit status, as expectations made there would not reach the
  // parent. GoogleTest runs suites named *DeathTest first, which matters here: once
  // EmptyNameIsAName has registered "" in this process, a child forked from it would inherit that
  // entry and the lookup of "" would not reach the fallback.
  EXPECT_EXIT(
      {
        InvokeHandler* named = registerNew("registered");
        InvokeHandler* fallback = registerNew("_default_");
        const bool ok = GetInvokeHandler("registered") == named &&
                        GetInvokeHandler("unregistered") == fallback &&
                        GetInvokeHandler("") == fallback &&
                        GetInvokeHandler("_default_") == fallback;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NewInvokeContext, CopiesIdentityAndKeepsRequestBytes) {
  const RuntimeConfig config(3, 3, "/code", "jev:fn", "fn", "v7", -12, "h");
  const Credential credential{"ak", "sk", "token"};
  // The explicit length, 3 + 1 + 4 + 1 + 5 = 14, keeps the zero bytes; without it the string would
  // end after "ctx".
  const std::string clientContext("ctx\0with\0zeros", 14);
  const std::unique_ptr<InvokeContext> context =
      NewInvokeContext("req-1", config, credential, clientContext);

  EXPECT_EQ(context->GetRequestID(), "req-1");
  EXPECT_EQ(context->GetFunctionJev(), "jev:fn");
  EXPECT_EQ(context->GetFunctionName(), "fn");
  EXPECT_EQ(context->GetFunctionVersion(), "v7");
  EXPECT_EQ(context->GetMemoryLimitMB(), -12);
  EXPECT_EQ(context->GetClientContext(), clientContext);
  ASSERT_NE(context->GetCredential(), nullptr);
  // Addresses are compared, not texts: the context hands out the caller's own object, so the
  // credential must outlive it.
  EXPECT_EQ(context->GetCredential(), &credential);
}

TEST(NewInvokeContext, EmptyRequestStillHasACredential) {
  const RuntimeConfig config(3, 3, "", "", "", "", 0, "");
  const Credential empty{};
  const std::unique_ptr<InvokeContext> context = NewInvokeContext("", config, empty, "");
  ASSERT_NE(context->GetCredential(), nullptr);
  EXPECT_EQ(context->GetCredential()->AccessKeyId, "");
  EXPECT_EQ(context->GetCredential()->AccessKeySecret, "");
  EXPECT_EQ(context->GetCredential()->SessionToken, "");
  EXPECT_EQ(context->GetClientContext(), "");
  EXPECT_EQ(context->GetMemoryLimitMB(), 0);
}

// A context written against the seven original operations only, as an
// author's test double would be: it still compiles, and has no deadline.
class SevenOperationContext final : public InvokeContext {
 public:
  std::string_view GetClientContext() const override { return {}; }
  const Credential* GetCredential() const override { return nullptr; }
  std::string_view GetFunctionJev() const override { return {}; }
  std::string_view GetFunctionName() const override { return {}; }
  std::string_view GetFunctionVersion() const override { return {}; }
  std::int64_t GetMemoryLimitMB() const override { return 0; }
  std::string_view GetRequestID() const override { return {}; }
};

TEST(InvokeContext, ContextsWithoutADeadlineOfTheirOwnHaveNone) {
  EXPECT_EQ(SevenOperationContext().GetDeadline(), std::nullopt);
  const RuntimeConfig config(3, 3, "", "", "", "", 0, "");
  const Credential empty{};
  EXPECT_EQ(NewInvokeContext("", config, empty, "")->GetDeadline(), std::nullopt);
}

TEST(DeadlineAfter, CountsWholeSecondsFromTheReadAndSaturatesAtTheClocksEnd) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::seconds;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const Clock::time_point read{seconds(1000)};
  // Adding 10 seconds to nearEnd gives exactly the clock's maximum, so 10 still fits and 11 is the
  // first timeout that has to be clamped.
  const Clock::time_point nearEnd = Clock::time_point::max() - seconds(10);
  struct Case {
    const char* rule;
    Clock::time_point readAt;
    std::int64_t timeout;
    std::optional<Clock::time_point> deadline;
  };
  const Case cases[] = {
      {"zero is no deadline", read, 0, std::nullopt},
      {"negative is no deadline", read, -1, std::nullopt},
      {"the most negative is no deadline", read, kMin, std::nullopt},
      {"one second", read, 1, read + seconds(1)},
      {"a day", read, 86400, read + seconds(86400)},
      {"the last whole second before the end", nearEnd, 10, nearEnd + seconds(10)},
      {"past the end is the end", nearEnd, 11, Clock::time_point::max()},
      {"the largest timeout is the end", read, kMax, Clock::time_point::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(internal::deadlineAfter(c.readAt, c.timeout), c.deadline);
  }
}

}  // namespace
}  // namespace ozo
