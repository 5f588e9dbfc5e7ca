// UTF-8 well-formedness (utf8.h): the portable reference, and the entry
// point that reaches the kernels' validators.
#include "ozo/internal/utf8.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "ozo/internal/codec/kernels.h"

namespace ozo::internal {

bool isValidUtf8Portable(std::string_view text) noexcept {
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  while (p < end) {
    const std::size_t n = utf8SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::size_t utf8CompletePrefix(std::string_view text) noexcept {
  const Byte* const begin = reinterpret_cast<const Byte*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = n; i > 0 && n - i < 3;) {
    const Byte lead = begin[--i];
    if ((lead & 0xC0) == 0x80) continue;
    const std::size_t need = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (lead < 0xC2 || lead >= 0xF5 || i + need <= n) return n;
    // Completed with the smallest bytes its lead accepts, the sequence is
    // well formed exactly when what it has so far is.
    Byte sequence[4] = {lead, lead == 0xE0 ? Byte{0xA0} : lead == 0xF0 ? Byte{0x90} : Byte{0x80}, 0x80, 0x80};
    std::memcpy(sequence, begin + i, n - i);
    return utf8SequenceLength(sequence, sequence + need) == need ? i : n;
  }
  return n;
}

bool isValidUtf8(std::string_view text) noexcept {
  return kernels().validUtf8(reinterpret_cast<const Byte*>(text.data()), text.size());
}

}  // namespace ozo::internal
