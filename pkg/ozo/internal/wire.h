// The worker's messages: request lines in, response lines out.
// Hand-written because the wire format accepts what general JSON libraries
// reject (invalid UTF-8 and lone surrogates become U+FFFD) and matches keys
// by Unicode simple case folding. The host's side is host_wire.h; the
// string encoder both use is codec/string_encode.h, included here for the
// runtime's other writers of JSON text.
#ifndef OZO_INTERNAL_WIRE_H_
#define OZO_INTERNAL_WIRE_H_

#include <span>
#include <string>
#include <string_view>

#include "ozo/client.h"
#include "ozo/error.h"
#include "ozo/internal/codec/string_encode.h"

namespace ozo::internal {

// Decodes one request line (its line feed already removed) into `out`,
// which is reset first. Fails with kDecode on anything but exactly one JSON
// object or null, optionally surrounded by JSON whitespace, whose known keys
// hold values of their field's type. Never recurses on the input's nesting.
Error decodeRequest(std::string_view line, InvokeRequest& out);

// The runtime's decodeRequest: the same outcome, except that EventObject
// comes out as `event`, decoded over its own bytes in `line`. The other
// strings are decoded there too before they are copied out, so afterwards
// `line` holds no JSON; no byte outside it is written. Only an event
// holding bytes that are not valid UTF-8, whose replacements take more
// room, is decoded into out.EventObject instead, and `event` views that.
// `event` is valid while both `line` and `out` are; empty when the line
// has no EventObject or on failure.
Error decodeRequestInPlace(std::span<char> line, InvokeRequest& out, std::span<char>& event);

// Appends `response` as one compact JSON object and a line feed to `out`.
void encodeResponse(const InvokeResponse& response, std::string& out);

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_WIRE_H_
