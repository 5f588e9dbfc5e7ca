// Base64 (RFC 4648, section 4: the standard alphabet, padded), for bodies
// that are not text in JSON-shaped HTTP messages, and those messages' body
// members.
#ifndef OZO_INTERNAL_BASE64_H_
#define OZO_INTERNAL_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace ozo::internal {

// Appends the padded encoding of `bytes` to `out`.
void appendBase64(std::string_view bytes, std::string& out);

// Appends a JSON-shaped HTTP message's body members to `json`:
// "body":"..." and "isBase64Encoded":false for valid UTF-8, else the
// base64 of the bytes and true.
void appendBodyMembers(std::string_view body, std::string& json);

// The bytes `text` encodes, or none when it is not padded base64 of the
// standard alphabet (no line breaks or spaces, no bits left over in the
// last character).
std::optional<std::string> decodeBase64(std::string_view text);

// Replaces `text` by the bytes it encodes; false, `text` unchanged, when
// it is not base64 as decodeBase64 takes it.
bool decodeBase64InPlace(std::string& text);

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_BASE64_H_
