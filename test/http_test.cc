// <ozo/http.h>: HTTP-shaped events parsed and responses written through a
// handler run in-process, as the runtime runs it.
#include <cstddef>
#include <istream>
#include <optional>
#include <sstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ozo/http.h"
#include "ozo/internal/base64.h"
#include "ozo/ozo.h"
#include "ozo/testing.h"

namespace ozo {
namespace {

using namespace std::string_literals;

// Answers with what it understood of the request, as a response whose
// headers and body echo it.
Error describe(std::istream& input, std::ostream& output, const InvokeContext&) {
  Result<HttpRequest> request = ReadHttpRequest(input);
  if (!request.ok()) return request.error();
  HttpResponse response;
  response.statusCode = 200;
  response.headers.push_back({"x-method", request->method});
  response.headers.push_back({"x-path", request->path});
  response.headers.push_back({"x-query", request->query});
  if (const std::string* type = request->Header("Content-Type")) response.headers.push_back({"x-type", *type});
  response.headers.push_back({"x-headers", std::to_string(request->headers.size())});
  response.body = request->body;
  return WriteHttpResponse(response, output);
}

TEST(HttpRequest, ParsesTheEventsShapeAndRejectsMalformedEventsByName) {
  struct Case {
    const char* rule;
    std::string event;
    std::string result;  // empty: the handler fails
    std::string error;   // part of the failure's message
  };
  const std::vector<Case> cases = {
      {"every member read; header lookup ignores case; & escaped as Go's encoder does",
       R"({"method":"POST","path":"/items/7","query":"a=1&b=2","headers":{"content-type":"text/plain","x-a":"1, 2"},"body":"hi","isBase64Encoded":false})",
       R"({"statusCode":200,"headers":{"x-method":"POST","x-path":"/items/7","x-query":"a=1\u0026b=2","x-type":"text/plain","x-headers":"2"},"body":"hi","isBase64Encoded":false})",
       ""},
      {"only the method is required; null members are empty",
       R"({"method":"GET","headers":null,"body":null})",
       R"({"statusCode":200,"headers":{"x-method":"GET","x-path":"","x-query":"","x-headers":"0"},"body":"","isBase64Encoded":false})",
       ""},
      {"a base64 body is decoded, and bytes that are not UTF-8 go back as base64",
       R"({"method":"PUT","path":"/b","body":"/wAB","isBase64Encoded":true})",
       R"({"statusCode":200,"headers":{"x-method":"PUT","x-path":"/b","x-query":"","x-headers":"0"},"body":"/wAB","isBase64Encoded":true})",
       ""},
      {"unknown members are skipped, nested ones too",
       R"({"method":"GET","requestContext":{"a":[1,{"b":2}]},"path":"/"})",
       R"({"statusCode":200,"headers":{"x-method":"GET","x-path":"/","x-query":"","x-headers":"0"},"body":"","isBase64Encoded":false})",
       ""},
      {"no method", R"({"path":"/"})", "", "http event: no method"},
      {"not JSON", "GET / HTTP/1.1", "", "http event: invalid character 'G'"},
      {"not an object", "[1,2]", "", "http event: cannot unmarshal array into value of type HttpRequest"},
      {"cut short", R"({"method":"GET","headers":{"a":"b")", "", "http event: unexpected end of JSON input"},
      {"a header whose value is not a string", R"({"method":"GET","headers":{"x-n":7}})", "",
       "http event: header x-n is not a string: 7"},
      {"headers that are not an object", R"({"method":"GET","headers":["a"]})", "",
       "cannot unmarshal array into field headers of type object"},
      {"a method that is not a string", R"({"method":1})", "", "into field method of type string"},
      {"a body that is not base64", R"({"method":"GET","body":"a*b=","isBase64Encoded":true})", "",
       "isBase64Encoded is true but the body is not base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TestInvocation invocation;
    invocation.event = c.event;
    const InvokeResponse response = InvokeForTest(&describe, invocation);
    if (c.error.empty()) {
      EXPECT_TRUE(response.Success) << response.FuncError;
      EXPECT_EQ(response.FuncResult, c.result);
    } else {
      EXPECT_FALSE(response.Success);
      EXPECT_NE(response.FuncError.find(c.error), std::string::npos) << response.FuncError;
    }
  }
}

TEST(HttpRequest, ParseErrorsAreDecodeErrors) {
  const Result<HttpRequest> parsed = ParseHttpRequest("{");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().code(), ErrorCode::kDecode);
}

TEST(HttpResponse, RefusesWhatCannotBeSentAndWritesNothing) {
  struct Case {
    const char* rule;
    HttpResponse response;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a status below 100", {99, {}, ""}, "status 99 is not from 100 to 599"},
      {"a status above 599", {600, {}, ""}, "status 600 is not from 100 to 599"},
      {"a name with a space", {200, {{"x y", "1"}}, ""}, "header name \"x y\" is not a token"},
      {"an empty name", {200, {{"", "1"}}, ""}, "is not a token"},
      {"CR LF in a value", {200, {{"x", "a\r\nset-cookie: b"}}, ""}, "the value of header x has a control character"},
      {"NUL in a value", {200, {{"x", "a\0b"s}}, ""}, "the value of header x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    std::ostringstream out;
    const Error error = WriteHttpResponse(c.response, out);
    EXPECT_EQ(error.code(), ErrorCode::kEncode);
    EXPECT_NE(error.message().find(c.error), std::string::npos) << error.message();
    EXPECT_EQ(out.str(), "");
  }
}

TEST(HttpResponse, EscapesTextAndKeepsRepeatedHeadersInOrder) {
  std::ostringstream out;
  HttpResponse response{201, {{"set-cookie", "a=1"}, {"set-cookie", "b=\"2\""}, {"location", "/items/8"}}, "line\n\"q\""};
  ASSERT_TRUE(WriteHttpResponse(response, out).ok());
  EXPECT_EQ(out.str(),
            R"({"statusCode":201,"headers":{"set-cookie":"a=1","set-cookie":"b=\"2\"","location":"/items/8"},)"
            R"("body":"line\n\"q\"","isBase64Encoded":false})");
}

TEST(Base64, RoundTripsEveryLengthAndRefusesEverythingElse) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    std::string encoded;
    internal::appendBase64(bytes, encoded);
    ASSERT_EQ(encoded.size(), (bytes.size() + 2) / 3 * 4);
    const std::optional<std::string> decoded = internal::decodeBase64(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    ASSERT_EQ(*decoded, bytes);
    bytes += static_cast<char>(i * 7 + 3);
  }
  std::string rfc;
  internal::appendBase64("foobar", rfc);
  EXPECT_EQ(rfc, "Zm9vYmFy");
  for (const char* bad : {"Zg", "Zg=", "Zm9=v", "Zh==", "Zm9w=", "Zm 9v", "Zm9v\n", "====", "Z===", "Zm-_"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(internal::decodeBase64(bad).has_value());
  }
}

}  // namespace
}  // namespace ozo
