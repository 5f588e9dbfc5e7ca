// Any bytes through appendJsonString: the result must be a JSON string the
// request decoder reads back as the input with each byte that is not part
// of valid UTF-8 replaced by U+FFFD, and must hold none of the bytes the
// response format escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ozo/internal/wire.h"

namespace {

// Decodes each sequence by its code point arithmetic, independently of the
// codec's byte-range table.
std::size_t validSequenceLength(std::string_view s, std::size_t i) {
  const unsigned lead = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    n = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return n;
}

std::string sanitize(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = validSequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string encoded;
  ozo::internal::appendJsonString(input, encoded);

  if (encoded.size() < 2 || encoded.front() != '"' || encoded.back() != '"') std::abort();
  for (const char ch : encoded) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  }
  if (encoded.find("\xE2\x80\xA8") != std::string::npos ||
      encoded.find("\xE2\x80\xA9") != std::string::npos) {
    std::abort();
  }
  // Everything written is valid UTF-8.
  if (sanitize(encoded) != encoded) std::abort();

  ozo::InvokeRequest request;
  const std::string line = "{\"EventObject\":" + encoded + "}";
  if (!ozo::internal::decodeRequest(line, request).ok()) std::abort();
  if (request.EventObject != sanitize(input)) std::abort();
  return 0;
}
