// An HTTP/1.1 request parser (RFC 9112 framing, RFC 9110 field syntax),
// fed bytes as they arrive in pieces of any size. Strict where framing is
// concerned, since a front end and this server must never disagree about
// where a request ends: anything two readers could frame differently is
// refused, and the connection is then to be closed.
//
// Refused with 400: a malformed request line or field line; whitespace
// before a field's colon; obs-fold; NUL, CR or another control character
// in a value; a Content-Length that is not digits or is given more than
// once; Content-Length together with Transfer-Encoding; a Transfer-Encoding
// whose final coding is not chunked, or that is sent by HTTP/1.0; a
// malformed chunk; an HTTP/1.1 request without exactly one valid Host; a
// target in authority-form (but for CONNECT) or "*" (but for OPTIONS).
// 501: a coding other than chunked before the final chunked. 505: an HTTP
// major version other than 1. 413: a body past the limit, as soon as its
// size is known. 414 / 431: a request line / head past its limit. 417: an
// Expect other than 100-continue.
//
// Never recurses and never reads outside the bytes it is given; memory is
// bounded by the limits (what it keeps of a line, the body).
#ifndef OZO_TOOLS_OZO_INVOKE_HTTP_REQUEST_PARSER_H_
#define OZO_TOOLS_OZO_INVOKE_HTTP_REQUEST_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/ozo-invoke/http/message.h"

namespace ozo::http {

struct ParserLimits {
  std::size_t requestLine = 8 * 1024;  // bytes of the request line (414 past it)
  std::size_t head = 32 * 1024;        // of the request line and fields together, and of trailers (431)
  std::size_t chunkLine = 1024;        // of a chunk-size line with its extensions (400)
  std::size_t body = 1 << 20;          // of the (de-chunked) body (413)
};

class RequestParser {
 public:
  enum class State {
    kHead,      // before or within the request line and header fields
    kBody,      // the head is in (request() shows it); the body is not
    kComplete,  // a whole request is in
    kFailed,    // refused: failure() says why; feed no more
  };

  struct Failure {
    int status = 0;       // 400, 413, 414, 417, 431, 501 or 505
    std::string reason;   // one line for a person: what is wrong
  };

  explicit RequestParser(ParserLimits limits = {}) : limits_(limits) {}

  // Consumes bytes of `input` until the request is complete or refused, or
  // the input is used up, and returns how many it consumed: the bytes after
  // a complete request belong to the next one.
  std::size_t feed(std::string_view input);

  State state() const noexcept { return state_; }
  // Whether any byte of a request has been consumed since the last reset.
  bool started() const noexcept { return started_; }
  // With kBody: the client waits for "100 Continue" before sending the body.
  bool expectsContinue() const noexcept { return expectsContinue_; }
  // The request so far: the head from kBody on, the body with kComplete.
  Request& request() noexcept { return request_; }
  // The client asked to close after this request (Connection: close, or
  // HTTP/1.0 without keep-alive). Meaningful from kBody on.
  bool closeRequested() const noexcept { return close_; }
  const Failure& failure() const noexcept { return failure_; }

  // Ready for the next request on the same connection.
  void reset();

 private:
  enum class Step { kRequestLine, kFields, kData, kChunkSize, kChunkData, kChunkEnd, kTrailers, kDone };

  std::size_t feedLine(std::string_view input);
  std::size_t feedData(std::string_view input);
  void takeLine(std::string_view line);
  void parseRequestLine(std::string_view line);
  void parseFieldLine(std::string_view line);
  void parseTrailerLine(std::string_view line);
  void endHead();
  void parseChunkSize(std::string_view line);
  bool parseTarget(std::string_view target);
  bool decideFraming();
  void fail(int status, std::string reason);
  std::size_t lineLimit() const noexcept;

  ParserLimits limits_;
  State state_ = State::kHead;
  Step step_ = Step::kRequestLine;
  Request request_;
  Failure failure_;
  std::string line_;           // the unfinished line
  std::size_t headBytes_ = 0;  // of the head (or the trailers) so far
  std::uint64_t remaining_ = 0;  // of the Content-Length body or the chunk
  bool chunked_ = false;
  bool started_ = false;
  bool expectsContinue_ = false;
  bool close_ = false;
};

}  // namespace ozo::http

#endif  // OZO_TOOLS_OZO_INVOKE_HTTP_REQUEST_PARSER_H_
