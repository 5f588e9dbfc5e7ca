// The json_sum handler, tested in-process with ozo's test helper: the
// responses are the ones the runtime would send.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ozo/testing.h>

#include "json_sum.h"

namespace {

// Sets the event alone; a test that checks the request ID fills it in afterwards.
ozo::TestInvocation event(std::string text) {
  ozo::TestInvocation invocation;
  invocation.event = std::move(text);
  return invocation;
}

TEST(JsonSum, AnswersTheSumAndCountOfTheNumbers) {
  struct Case {
    const char* event;
    const char* result;
  };
  // The third case puts spaces, a line feed and a tab between tokens. The last adds the largest
  // and the smallest 64-bit integer, which proves that both parse and gives -1 without overflowing
  // on the way.
  for (const Case& c : std::vector<Case>{
           {R"({"numbers":[1,2,3]})", R"({"sum":6,"count":3})"},
           {R"({"numbers":[]})", R"({"sum":0,"count":0})"},
           {" {\n \"numbers\" : [ -4 , 10\t] } ", R"({"sum":6,"count":2})"},
           {R"({"numbers":[9223372036854775807,-9223372036854775808]})",
            R"({"sum":-1,"count":2})"},
       }) {
    SCOPED_TRACE(c.event);
    const ozo::InvokeResponse response = ozo::InvokeNamedForTest("json_sum", event(c.event));
    EXPECT_TRUE(response.Success) << response.FuncError;
    EXPECT_EQ(response.FuncResult, c.result);
  }
}

TEST(JsonSum, BadEventsFailWithAMessageSayingWhatWasExpected) {
  struct Case {
    const char* event;
    const char* error;
  };
  // Offsets count from 0, and {"numbers":[ takes up 0 to 11, so the first number starts at 12. In
  // [1 2] the 1 is at 12 and the space at 13, which is skipped before the error, giving 14. In
  // [1.5] the parser stops at the dot, 13. The number with twenty nines is reported at its start
  // because nothing of it was consumed. The last case parses well and fails while adding, hence no
  // "bad event" prefix.
  for (const Case& c : std::vector<Case>{
           {"", "bad event: expected '{' at offset 0"},
           {R"({"values":[1]})", "bad event: expected \"numbers\" at offset 1"},
           {R"({"numbers":[1,]})", "bad event: expected a 64-bit integer at offset 14"},
           {R"({"numbers":[1 2]})", "bad event: expected ',' or ']' at offset 14"},
           {R"({"numbers":[1.5]})", "bad event: expected ',' or ']' at offset 13"},
           {R"({"numbers":[99999999999999999999]})",
            "bad event: expected a 64-bit integer at offset 12"},
           {R"({"numbers":[1]} x)", "bad event: expected the end of the event at offset 16"},
           {R"({"numbers":[9223372036854775807,1]})", "sum overflows a 64-bit integer"},
       }) {
    SCOPED_TRACE(c.event);
    const ozo::InvokeResponse response = ozo::InvokeNamedForTest("json_sum", event(c.event));
    EXPECT_FALSE(response.Success);
    EXPECT_EQ(response.FuncResult, "");
    EXPECT_EQ(response.FuncError, c.error);
  }
}

TEST(JsonSum, ResponseLineIsWhatTheHostReceives) {
  ozo::TestInvocation invocation = event(R"({"numbers":[1,2,3]})");
  invocation.requestId = "1";
  // The handler's answer travels as a string, not as a nested object, so its quotes are escaped.
  EXPECT_EQ(ozo::ResponseLine(ozo::InvokeNamedForTest("json_sum", invocation)),
            R"({"RequestID":"1","Success":true,"result":"{\"sum\":6,\"count\":3}"})" "\n");
}

}  // namespace
