// The request parser against the framing rules of RFC 9112 and the field
// syntax of RFC 9110: every case fed whole and again one byte at a time,
// which must come to the same outcome.
#include "tools/ozo-invoke/http/request_parser.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ozo::http::ParserLimits;
using ozo::http::RequestParser;

struct Outcome {
  RequestParser::State state;
  int status = 0;  // with kFailed
  std::string body;
  std::size_t consumed = 0;
};

Outcome parseWhole(std::string_view input, const ParserLimits& limits) {
  RequestParser parser(limits);
  const std::size_t used = parser.feed(input);
  return {parser.state(), parser.failure().status, parser.request().body, used};
}

Outcome parseByteByByte(std::string_view input, const ParserLimits& limits) {
  RequestParser parser(limits);
  std::size_t used = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (parser.state() == RequestParser::State::kComplete || parser.state() == RequestParser::State::kFailed) break;
    used += parser.feed(input.substr(i, 1));
  }
  return {parser.state(), parser.failure().status, parser.request().body, used};
}

constexpr auto kComplete = RequestParser::State::kComplete;
constexpr auto kFailed = RequestParser::State::kFailed;
constexpr auto kHead = RequestParser::State::kHead;
constexpr auto kBody = RequestParser::State::kBody;

struct Case {
  std::string name;
  std::string input;
  RequestParser::State state;
  int status = 0;
  const char* body = "";  // with kComplete
};

std::string post(std::string_view fields, std::string_view rest = "") {
  return "POST / HTTP/1.1\r\nHost: h\r\n" + std::string(fields) + "\r\n" + std::string(rest);
}

TEST(HttpRequestParserTest, FramingAndFieldSyntaxFollowTheRfcs) {
  ParserLimits limits;
  limits.body = 1000;
  const std::vector<Case> cases = {
      // Well-formed framings.
      {"no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", kComplete},
      {"Content-Length body", post("Content-Length: 5\r\n", "hello"), kComplete, 0, "hello"},
      {"Content-Length with leading zeros", post("Content-Length: 005\r\n", "hello"), kComplete, 0, "hello"},
      {"chunked body", post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n1;a=b;c=\"q\\\"\"\r\n!\r\n0\r\n\r\n"),
       kComplete, 0, "hello!"},
      {"chunked, any case, with trailers", post("Transfer-Encoding: Chunked\r\n", "3\r\nabc\r\n0\r\nT: v\r\n\r\n"),
       kComplete, 0, "abc"},
      {"empty lines before the request line are ignored", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", kComplete},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", kComplete},
      {"absolute-form", "GET http://h/p?q HTTP/1.1\r\nHost: h\r\n\r\n", kComplete},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", kComplete},
      {"a value of obs-text and tabs", post("X: a\tb \xff\r\n"), kComplete},
      {"an incomplete head waits", "POST / HTTP/1.1\r\nHost: h\r\nContent-Le", kHead},
      {"an incomplete body waits", post("Content-Length: 5\r\n", "hel"), kBody},
      // Smuggling: anything two readers could frame differently.
      {"two Content-Lengths", post("Content-Length: 0\r\nContent-Length: 5\r\n", "hello"), kFailed, 400},
      {"two equal Content-Lengths", post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), kFailed, 400},
      {"a Content-Length list", post("Content-Length: 5, 5\r\n", "hello"), kFailed, 400},
      {"a signed Content-Length", post("Content-Length: +5\r\n", "hello"), kFailed, 400},
      {"obs-fold", post("X: a\r\n b\r\n"), kFailed, 400},
      {"obs-folded Content-Length", post("Content-Length:\r\n 5\r\n", "hello"), kFailed, 400},
      {"whitespace before the colon", post("Content-Length : 5\r\n", "hello"), kFailed, 400},
      {"whitespace before the first field", "POST / HTTP/1.1\r\n Host: h\r\n\r\n", kFailed, 400},
      {"Content-Length and chunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), kFailed,
       400},
      {"chunked then identity, with Content-Length",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello"), kFailed,
       400},
      {"chunked then identity", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"), kFailed, 400},
      {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n"), kFailed, 400},
      {"gzip alone", post("Transfer-Encoding: gzip\r\n"), kFailed, 400},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n"), kFailed, 400},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n"), kFailed, 400},
      {"an unknown coding before chunked", post("Transfer-Encoding: gzip, chunked\r\n"), kFailed, 501},
      {"Transfer-Encoding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", kFailed, 400},
      {"a bare LF ends no line", "GET / HTTP/1.1\nHost: h\n\n", kFailed, 400},
      // Field values and the request line.
      {"NUL in a value", post(std::string("X: a\0b\r\n", 9)), kFailed, 400},
      {"a bare CR in a value", post("Ozo-Request-Id: a\rb\r\n"), kFailed, 400},
      {"a control character in a value", post("X: a\x1b[2K\r\n"), kFailed, 400},
      {"a field name that is not a token", post("X(y): 1\r\n"), kFailed, 400},
      {"no colon", post("just text\r\n"), kFailed, 400},
      {"no Host", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", kFailed, 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", kFailed, 400},
      {"a Host that is not a host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", kFailed, 400},
      {"authority-form for POST", "POST h:80 HTTP/1.1\r\nHost: h\r\n\r\n", kFailed, 400},
      {"* for POST", "POST * HTTP/1.1\r\nHost: h\r\n\r\n", kFailed, 400},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", kFailed, 400},
      {"a lower-case version", "GET / http/1.1\r\nHost: h\r\n\r\n", kFailed, 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", kFailed, 505},
      {"a method that is not a token", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", kFailed, 400},
      {"a fragment in the target", "GET /#f HTTP/1.1\r\nHost: h\r\n\r\n", kFailed, 400},
      {"an Expect other than 100-continue", post("Expect: magic\r\n"), kFailed, 417},
      // Chunks.
      {"a chunk size of 2^64 - 1", post("Transfer-Encoding: chunked\r\n", "FFFFFFFFFFFFFFFF\r\n"), kFailed, 413},
      {"a chunk size past the body limit", post("Transfer-Encoding: chunked\r\n", "3E9\r\n"), kFailed, 413},
      {"chunks past the body limit together",
       post("Transfer-Encoding: chunked\r\n", "1F4\r\n" + std::string(500, 'a') + "\r\n1F5\r\n"), kFailed, 413},
      {"a chunk without a size", post("Transfer-Encoding: chunked\r\n", ";x\r\n"), kFailed, 400},
      {"a chunk size with junk", post("Transfer-Encoding: chunked\r\n", "5 x\r\nhello\r\n"), kFailed, 400},
      {"a chunk extension without a name", post("Transfer-Encoding: chunked\r\n", "5;=\r\nhello\r\n"), kFailed, 400},
      {"an unterminated quoted extension", post("Transfer-Encoding: chunked\r\n", "5;a=\"b\r\nhello\r\n"), kFailed,
       400},
      {"chunk data without its CRLF", post("Transfer-Encoding: chunked\r\n", "5\r\nhelloXY0\r\n\r\n"), kFailed, 400},
      {"a long chunk-size line", post("Transfer-Encoding: chunked\r\n", "5;" + std::string(2000, 'a') + "\r\n"),
       kFailed, 400},
      // Limits.
      {"a Content-Length past the body limit", post("Content-Length: 1001\r\n"), kFailed, 413},
      {"a Content-Length past 2^64", post("Content-Length: 99999999999999999999999\r\n"), kFailed, 413},
      {"a long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n", kFailed, 414},
      {"long header fields", post("X: " + std::string(40000, 'a') + "\r\n"), kFailed, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Outcome& got : {parseWhole(c.input, limits), parseByteByByte(c.input, limits)}) {
      EXPECT_EQ(got.state, c.state);
      EXPECT_EQ(got.status, c.status);
      if (c.state == kComplete) {
        EXPECT_EQ(got.body, c.body);
      }
    }
  }
}

TEST(HttpRequestParserTest, ARequestsPartsAreTakenApartAndTheNextRequestIsLeftUnread) {
  const std::string first =
      "POST /run/x?a=1&b=%20 HTTP/1.1\r\nHost: h:8080\r\nozo-request-id:  r-1 \r\nX-Twice: 1\r\nx-twice: 2\r\n"
      "Connection: keep-alive, close\r\nContent-Length: 2\r\n\r\nhi";
  const std::string second = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  RequestParser parser;
  EXPECT_EQ(parser.feed(first + second), first.size());
  ASSERT_EQ(parser.state(), kComplete);
  const ozo::http::Request& request = parser.request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/run/x?a=1&b=%20");
  EXPECT_EQ(request.path, "/run/x");
  EXPECT_EQ(request.query, "a=1&b=%20");
  EXPECT_EQ(request.body, "hi");
  ASSERT_NE(request.field("OZO-REQUEST-ID"), nullptr);
  EXPECT_EQ(*request.field("Ozo-Request-Id"), "r-1");
  EXPECT_EQ(request.fields[1].name, "ozo-request-id");  // as received
  EXPECT_EQ(request.fieldValues("x-twice"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(parser.closeRequested());

  parser.reset();
  EXPECT_FALSE(parser.started());
  EXPECT_EQ(parser.feed(second), second.size());
  EXPECT_EQ(parser.state(), kComplete);
  EXPECT_EQ(parser.request().method, "GET");
  EXPECT_FALSE(parser.closeRequested());
}

TEST(HttpRequestParserTest, ContinueIsExpectedOnlyWhenABodyIsToCome) {
  RequestParser parser;
  parser.feed(post("Expect: 100-continue\r\nContent-Length: 3\r\n"));
  EXPECT_EQ(parser.state(), kBody);
  EXPECT_TRUE(parser.expectsContinue());
  RequestParser noBody;
  noBody.feed(post("Expect: 100-continue\r\n"));
  EXPECT_EQ(noBody.state(), kComplete);
  EXPECT_FALSE(noBody.expectsContinue());
}

}  // namespace
