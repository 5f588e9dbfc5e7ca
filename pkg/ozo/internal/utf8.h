// UTF-8 well-formedness, as the wire format defines it: no overlong forms,
// no encoded surrogates, nothing above U+10FFFF.
#ifndef OZO_INTERNAL_UTF8_H_
#define OZO_INTERNAL_UTF8_H_

#include <cstddef>
#include <string_view>

namespace ozo::internal {

// The length of the well-formed sequence starting at p (p < end), or 0 when
// the byte at p starts none. Reads no further than end.
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  const std::size_t avail = static_cast<std::size_t>(end - p);
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (b0 < 0xF0) {
    if (avail < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (avail < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

// The length of `text` without a last sequence that is unfinished but well
// formed so far: the longest prefix whose decoding no later byte can
// change, so that text cut anywhere decodes, prefix by prefix, as a whole.
// Leaves out at most 3 bytes.
std::size_t utf8CompletePrefix(std::string_view text) noexcept;

// Whether all of `text` is well-formed UTF-8, by the widest kernel the
// processor has (codec/kernels.h).
bool isValidUtf8(std::string_view text) noexcept;

// The same answer one sequence at a time, on any processor: the reference
// the vector code is tested against.
bool isValidUtf8Portable(std::string_view text) noexcept;

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_UTF8_H_
