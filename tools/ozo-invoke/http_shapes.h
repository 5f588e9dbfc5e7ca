// The plain shapes the --http-events and --cloudevents mappings work on:
// a view of one parsed HTTP request, and the response a mapping makes. The
// mappings are pure functions of these, with no I/O.
#ifndef OZO_TOOLS_OZO_INVOKE_HTTP_SHAPES_H_
#define OZO_TOOLS_OZO_INVOKE_HTTP_SHAPES_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ozo::invoke {

// A header field as the server received it: the name as sent, the value
// without the whitespace around it.
struct FieldView {
  std::string_view name;
  std::string_view value;
};

// One request, as views into what the server parsed; valid while that is.
struct RequestView {
  std::string_view method;
  std::string_view path;   // the target before '?'
  std::string_view query;  // after the first '?', undecoded
  std::span<const FieldView> fields;  // in the order received, repeats kept
  std::string_view body;              // de-chunked
};

// A header field to send.
struct OutField {
  std::string name;
  std::string value;
};

// A response a mapping made: status, fields to send (in order), body.
struct MappedResponse {
  int status = 200;
  std::vector<OutField> fields;
  std::string body;
};

}  // namespace ozo::invoke

#endif  // OZO_TOOLS_OZO_INVOKE_HTTP_SHAPES_H_
