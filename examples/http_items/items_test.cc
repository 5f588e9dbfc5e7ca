// The store's routes, run in-process as the runtime runs the handler.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ozo/http.h>
#include <ozo/testing.h>

namespace {

using namespace std::string_literals;

// Runs "items" on the HTTP event for `method`, `path` and `body`;
// `body` is the event's JSON text from the body's value on.
ozo::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = R"("")") {
  ozo::TestInvocation invocation;
  invocation.event = R"({"method":")" + method + R"(","path":")" + path +
                     R"(","headers":{"content-type":"application/octet-stream"},"body":)" +
                     body + "}";
  const ozo::InvokeResponse response = ozo::InvokeNamedForTest("items", invocation);
  EXPECT_TRUE(response.Success) << response.FuncError;
  // The result is itself an HTTP-shaped message: read it back as a request
  // would be, with its status in place of the method.
  const std::string asRequest = R"({"method":"_",)" + response.FuncResult.substr(1);
  ozo::Result<ozo::HttpRequest> parsed = ozo::ParseHttpRequest(asRequest);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message() << ": " << response.FuncResult;
  ozo::HttpResponse out;
  out.statusCode = std::stoi(response.FuncResult.substr(response.FuncResult.find(':') + 1));
  if (parsed.ok()) {
    for (const ozo::HttpHeader& h : parsed->headers) out.headers.push_back(h);
    out.body = parsed->body;
  }
  return out;
}

TEST(Items, StoresABinaryBodyAndRoutesOnMethodAndPath) {
  // "\xff\x00\x01" as the event carries it.
  const ozo::HttpResponse created = call("POST", "/items", R"("/wAB","isBase64Encoded":true)");
  ASSERT_EQ(created.statusCode, 201);
  ASSERT_EQ(created.headers.size(), 1u);
  EXPECT_EQ(created.headers[0].name, "location");
  const std::string location = created.headers[0].value;
  EXPECT_EQ(location.rfind("/items/", 0), 0u);

  const ozo::HttpResponse got = call("GET", location);
  EXPECT_EQ(got.statusCode, 200);
  EXPECT_EQ(got.body, "\xff\x00\x01"s);

  struct Case {
    const char* rule;
    std::string method, path;
    int status;
  };
  const std::vector<Case> cases = {
      {"an unknown item", "GET", "/items/999", 404},
      {"an unknown path", "GET", "/nothing", 404},
      {"a path that is no number", "GET", "/items/7x", 404},
      {"a known item, another method", "DELETE", location, 405},
      {"the collection, another method", "GET", "/items", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(call(c.method, c.path).statusCode, c.status);
  }
}

TEST(Record, AnswersWithTheAttributesAndTheDataSize) {
  ozo::TestInvocation invocation;
  invocation.event = "12345";
  invocation.clientContext = R"({"type":"t","id":"1"})";
  const ozo::InvokeResponse response = ozo::InvokeNamedForTest("record", invocation);
  ASSERT_TRUE(response.Success) << response.FuncError;
  EXPECT_EQ(response.FuncResult, R"({"attributes":{"type":"t","id":"1"},"dataBytes":5})");
}

}  // namespace
