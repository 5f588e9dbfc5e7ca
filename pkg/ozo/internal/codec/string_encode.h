// JSON strings as the response format writes them: escapes as it
// requires, each byte that is not part of valid UTF-8 as \ufffd.
//
// Invariants: the same bytes at every SIMD level; text cut anywhere outside
// a UTF-8 sequence encodes piece after piece exactly as it does whole.
#ifndef OZO_INTERNAL_CODEC_STRING_ENCODE_H_
#define OZO_INTERNAL_CODEC_STRING_ENCODE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace ozo::internal {

// Appends `text` as a JSON string, quotes included.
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

// writeJsonStringBody for text the caller knows to be valid UTF-8, which
// is then not checked again. Text that is not gets bytes that are not
// either.
std::size_t writeValidJsonStringBody(std::string_view text, std::string& out, std::size_t at);

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_CODEC_STRING_ENCODE_H_
