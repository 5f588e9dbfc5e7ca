/*
 * Invokes the handlers registered as greet, whoami and session by name, in-process, and checks the
 * response fields. The tests build their TestInvocation through one helper and then override just
 * the fields the case depends on. The session handler carries state from call to call, so its
 * tests depend on their order.
 */
#include <string>

#include <gtest/gtest.h>
#include <ozo/testing.h>

namespace {

ozo::TestInvocation invocation(std::string event) {
  ozo::TestInvocation test;  // defaults for everything else
  test.event = std::move(event);
  return test;
}

TEST(Greet, GreetsByNameAndRefusesAnEmptyEvent) {
  const ozo::InvokeResponse hello = ozo::InvokeNamedForTest("greet", invocation("Ada"));
  EXPECT_TRUE(hello.Success);
  EXPECT_EQ(hello.FuncResult, "Hello, Ada!");

  const ozo::InvokeResponse empty = ozo::InvokeNamedForTest("greet", invocation(""));
  EXPECT_FALSE(empty.Success);
  EXPECT_EQ(empty.FuncError, "greet: the event must be a name");
}

TEST(WhoAmI, NamesTheCallerFromTheCredential) {
  ozo::TestInvocation test = invocation("");
  test.credential.AccessKeyId = "AKID-1";
  test.functionName = "greeter";
  EXPECT_EQ(ozo::InvokeNamedForTest("whoami", test).FuncResult, "AKID-1 calls greeter");
}

// Both calls reach the same registered object. The first answer is empty only if nothing in the
// process invoked session earlier, so this test has to run before the next one.
TEST(Session, KeepsACopyOfThePreviousRequestId) {
  ozo::TestInvocation first = invocation("");
  first.requestId = "r-1";
  EXPECT_EQ(ozo::InvokeNamedForTest("session", first).FuncResult, "");
  ozo::TestInvocation second = invocation("");
  second.requestId = "r-2";
  EXPECT_EQ(ozo::InvokeNamedForTest("session", second).FuncResult, "previous: r-1");
}

TEST(Session, AnExceptionAnswersWithAStackDumpWithoutItsMessage) {
  ozo::TestInvocation small = invocation("");
  // Below Session's threshold of 64, so Handle throws after it has already stored the request ID.
  small.memoryMB = 32;
  const ozo::InvokeResponse response = ozo::InvokeNamedForTest("session", small);
  EXPECT_FALSE(response.Success);
  EXPECT_NE(response.FuncError.find("stack trace"), std::string::npos);
  EXPECT_EQ(response.FuncError.find("too little memory"), std::string::npos);
}

TEST(ResponseLine, IsTheLineTheHostReads) {
  ozo::TestInvocation test = invocation("<Ada>");
  test.requestId = "7";
  EXPECT_EQ(ozo::ResponseLine(ozo::InvokeNamedForTest("greet", test)),
            R"({"RequestID":"7","Success":true,"result":"Hello, \u003cAda\u003e!"})" "\n");
}

}  // namespace
