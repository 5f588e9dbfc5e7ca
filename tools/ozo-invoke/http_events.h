// --http-events: an HTTP request as the event that describes it, and a
// result that describes a response as that response (the shapes
// <ozo/http.h> reads and writes in the function):
//
//   event  {"method":"GET","path":"/items/7","query":"a=1","headers":{"accept":"*/*"},
//           "body":"...","isBase64Encoded":false}
//   result {"statusCode":201,"headers":{"location":"/items/8"},"body":"","isBase64Encoded":false}
#ifndef OZO_TOOLS_OZO_INVOKE_HTTP_EVENTS_H_
#define OZO_TOOLS_OZO_INVOKE_HTTP_EVENTS_H_

#include <string>
#include <string_view>

#include "ozo/error.h"
#include "tools/ozo-invoke/http_shapes.h"

namespace ozo::invoke {

// The event describing `request`: header names in lower case, in the order
// each first appears, the values of a repeated name joined with ", "; a
// body that is not valid UTF-8 as base64, with isBase64Encoded true. Bytes
// of a header value that are not UTF-8 become U+FFFD.
std::string httpEventFromRequest(const RequestView& request);

// The response `result` describes when it is a JSON object with an integer
// statusCode; for any other result (not JSON, not an object, no
// statusCode), a 200 with the result as its body and no field. Errors (code
// kDecode, the message saying what is wrong) for a description that cannot
// be sent: malformed JSON, a status not from 100 to 599, headers that are
// not an object of strings, a field name that is not a token or a value
// with control characters, a field that frames the message
// (content-length, transfer-encoding, connection and the other hop-by-hop
// fields, which the server sets itself), or a body that isBase64Encoded
// says is base64 and is not.
Result<MappedResponse> httpResponseFromResult(std::string_view result);

}  // namespace ozo::invoke

#endif  // OZO_TOOLS_OZO_INVOKE_HTTP_EVENTS_H_
