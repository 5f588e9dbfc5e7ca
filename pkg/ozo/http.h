// HTTP-shaped functions: a handler served behind `ozo-invoke --serve
// --http-events` (or any host that sends events of this shape) gets every
// HTTP request as an event that describes it,
//
//   {"method":"GET","path":"/items/7","query":"a=1&b=2",
//    "headers":{"content-type":"text/plain"},"body":"...","isBase64Encoded":false}
//
// and answers with a result that describes the response,
//
//   {"statusCode":201,"headers":{"location":"/items/8"},"body":"...","isBase64Encoded":false}
//
// A body that is not valid UTF-8 travels as its base64 encoding, with
// isBase64Encoded true. These functions read the one and write the other.
#ifndef OZO_HTTP_H_
#define OZO_HTTP_H_

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ozo/error.h"

namespace ozo {

// One header field. In a parsed request the name is as the event spells
// it (lower case, from ozo-invoke), and repeated fields arrive joined into
// one value with ", ".
struct HttpHeader {
  std::string name;
  std::string value;
};

// An HTTP request as its event describes it. A plain value that owns its
// bytes.
struct HttpRequest {
  std::string method;
  std::string path;   // the target's path, as sent (not percent-decoded)
  std::string query;  // the target's query, as sent, without its '?'; empty when none
  std::vector<HttpHeader> headers;  // in the event's order
  std::string body;                 // the bytes, base64 already decoded

  // The value of the first header whose name equals `name` in ASCII case
  // folding, or null when there is none. Valid while the request is
  // unchanged.
  const std::string* Header(std::string_view name) const;
};

// Parses an event of the shape above. "method" is required; the other
// members may be missing or null. Errors, code ErrorCode::kDecode, say what
// is wrong: JSON that is malformed or not an object, a member of the wrong
// type (a header whose value is not a string), a missing method, or a body
// that isBase64Encoded says is base64 and is not.
Result<HttpRequest> ParseHttpRequest(std::string_view event);

// ParseHttpRequest on the rest of `input`, a handler's event stream.
Result<HttpRequest> ReadHttpRequest(std::istream& input);

// An HTTP response for WriteHttpResponse.
struct HttpResponse {
  int statusCode = 200;
  std::vector<HttpHeader> headers;  // sent in this order; repeats are sent as given
  std::string body;                 // any bytes
};

// Writes `response` to `output` (a handler's result stream) as the result
// JSON above, the body as base64 when it is not valid UTF-8. Fails with
// ErrorCode::kEncode, writing nothing, when the status is not a 3-digit
// code from 100 to 599, a header's name is not an HTTP token, or its value
// holds a control character other than tab (CR and LF would split it).
Error WriteHttpResponse(const HttpResponse& response, std::ostream& output);

}  // namespace ozo

#endif  // OZO_HTTP_H_
