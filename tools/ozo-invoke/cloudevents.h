// --cloudevents: CloudEvents 1.0 over HTTP (the HTTP protocol binding) in
// its binary content mode (attributes in ce-* header fields, the body the
// data) and its structured mode (one application/cloudevents+json body:
// the attributes as members, the data as "data" or "data_base64"). The
// handler gets the data as its event and the attributes as one JSON
// object, its client context. A reply is a binary-mode event.
#ifndef OZO_TOOLS_OZO_INVOKE_CLOUDEVENTS_H_
#define OZO_TOOLS_OZO_INVOKE_CLOUDEVENTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "ozo/error.h"
#include "tools/ozo-invoke/http_shapes.h"

namespace ozo::invoke {

// One received event, as the invocation takes it.
struct CloudEvent {
  std::string data;        // the handler's event
  std::string attributes;  // a JSON object: every attribute, datacontenttype included
};

// Whether `request` is in the batch mode (application/cloudevents-batch+json),
// which is not served: the caller answers 415.
bool isCloudEventBatch(const RequestView& request);

// The event `request` carries: structured when its Content-Type is
// application/cloudevents+json (parameters allowed), else binary. Errors
// (code kDecode), answered with 400, name what is wrong: a missing or
// empty required attribute (specversion, id, source, type), a specversion
// other than 1.0, an attribute name that is not lower-case letters and
// digits or an attribute given twice; in binary mode a ce-* value that
// percent-decodes to bytes that are not UTF-8 (a '%' that starts no escape
// is kept); in structured mode a body that is not a JSON object, an attribute
// whose value is not a string (extensions may also be numbers and
// booleans), or both data and data_base64, or data_base64 that is not
// base64.
//
// In binary mode every attribute is a string, percent-decoded; a
// Content-Type becomes datacontenttype. In structured mode data is, for a
// JSON datacontenttype (none, application/json, or any +json), the member's
// JSON text; for any other, a string member's text (and other values
// their JSON text). Data that is not valid UTF-8 (which an event, being
// text, cannot carry) is given as its base64, and the attributes then say
// "datacontentencoding":"base64".
Result<CloudEvent> cloudEventFromRequest(const RequestView& request);

// The header fields of a binary-mode reply event of `type` from `source`
// with the id `id` and the data's `contentType` (none when empty).
std::vector<OutField> cloudEventReplyFields(std::string_view type, std::string_view source, std::string_view id,
                                            std::string_view contentType);

}  // namespace ozo::invoke

#endif  // OZO_TOOLS_OZO_INVOKE_CLOUDEVENTS_H_
