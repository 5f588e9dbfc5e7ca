// String encoding: short plain text copied as it is, everything else
// through the kernels (kernels.h), which share the room-keeping here.
#include "ozo/internal/codec/string_encode.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "ozo/internal/codec/escapes.h"
#include "ozo/internal/codec/kernels.h"

namespace ozo::internal {

// Grows by what is needed now and an eighth of what this append wrote so
// far: few steps for text that escapes throughout, and, as resizing fills
// the space (and so faults its pages in), little filled space left unused
// past the end. std::string itself reallocates geometrically.
[[gnu::noinline]] Room growRoom(std::string& out, Room room, std::size_t need) {
  const std::size_t at = static_cast<std::size_t>(room.w - out.data());
  out.resize(at + need + (at - room.base) / 8);
  return Room{out.data() + at, out.data() + out.size(), room.base};
}

namespace {

// Short plain text, as request ids are, is copied as it is: setting up
// the blocks would cost more than such a text.
bool isShortPlain(std::string_view text) {
  constexpr std::size_t kShortText = 64;
  return text.size() <= kShortText && isPlainAscii(text);
}

enum class Utf8 { kUnknown, kValid };

std::size_t writeBody(std::string_view text, std::string& out, std::size_t at, Utf8 utf8) {
  if (isShortPlain(text)) {
    if (out.size() < at + text.size()) out.resize(at + text.size());
    std::memcpy(out.data() + at, text.data(), text.size());
    return at + text.size();
  }
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  // Plain text then needs no growing: the encoding loops keep room for a
  // closing quote, and the last bytes are encoded through a padded copy.
  if (const std::size_t need = at + text.size() + 1 + kEncodeTailRoom; out.size() < need) out.resize(need);
  Room room{out.data() + at, out.data() + out.size(), at};
  // Valid text, the usual case, needs no per-sequence check.
  const Kernels& k = kernels();
  if (utf8 == Utf8::kValid || k.validUtf8(p, text.size())) {
    k.encodeValid(p, p + text.size(), out, room);
  } else {
    k.encodeAny(p, p + text.size(), out, room);
  }
  return static_cast<std::size_t>(room.w - out.data());
}

}  // namespace

void appendJsonString(std::string_view text, std::string& out) {
  out.push_back('"');
  appendJsonStringBody(text, out);
  out.push_back('"');
}

void appendJsonStringBody(std::string_view text, std::string& out) {
  if (isShortPlain(text)) {
    out.append(text);
    return;
  }
  out.resize(writeJsonStringBody(text, out, out.size()));
}

std::size_t writeJsonStringBody(std::string_view text, std::string& out, std::size_t at) {
  return writeBody(text, out, at, Utf8::kUnknown);
}

std::size_t writeValidJsonStringBody(std::string_view text, std::string& out, std::size_t at) {
  return writeBody(text, out, at, Utf8::kValid);
}

}  // namespace ozo::internal
