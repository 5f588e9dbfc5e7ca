// The wire codec: request lines in, response lines out, and the host's side
// of the same protocol. Hand-written because the wire format accepts what
// general JSON libraries reject (invalid UTF-8 and lone surrogates become
// U+FFFD) and matches keys by Unicode simple case folding.
#ifndef OZO_INTERNAL_WIRE_H_
#define OZO_INTERNAL_WIRE_H_

#include <span>
#include <string>
#include <string_view>

#include "ozo/client.h"
#include "ozo/error.h"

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

// Appends `text` as a JSON string, quotes included: escapes as the response
// format requires, each byte that is not part of valid UTF-8 as \ufffd.
void appendJsonString(std::string_view text, std::string& out);

// appendJsonString without the quotes. Text cut anywhere outside a UTF-8
// sequence (see utf8CompletePrefix) encodes, piece after piece, exactly as
// it does whole.
void appendJsonStringBody(std::string_view text, std::string& out);

// appendJsonStringBody writing from out[at] on, over whatever is there,
// for a buffer reused line after line: `out` only ever grows, so its bytes
// are filled in (zeroed) once, not for every line. Returns where the
// encoding ends; the bytes of `out` past that are left as they were or are
// unspecified.
std::size_t writeJsonStringBody(std::string_view text, std::string& out, std::size_t at);

// The host's side: appends `request` as one JSON line (line feed included).
// Fields are sent as text: bytes that are not valid UTF-8 arrive as U+FFFD.
void encodeRequest(const InvokeRequest& request, std::string& out);

// The host's side: decodes one response line (without its line feed).
Error decodeResponse(std::string_view line, InvokeResponse& out);

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_WIRE_H_
