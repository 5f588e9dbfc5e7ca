// The escaping rules of the wire format's strings, shared by every kernel:
// what each byte encodes to, what each escape decodes to, and the scalar
// decoding of one escape. Tables only and code built for any processor;
// included ahead of every target region, never inside one.
//
// Invariants: bytes are unsigned throughout (with a signed char every byte
// of a multi-byte UTF-8 sequence compares below 0x20 and would be escaped);
// overlong forms, encoded surrogates and code points above U+10FFFF are not
// well formed (utf8SequenceLength), so they come out as one U+FFFD per byte,
// the same on both sides of the wire.
#ifndef OZO_INTERNAL_CODEC_ESCAPES_H_
#define OZO_INTERNAL_CODEC_ESCAPES_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ozo::internal {

using Byte = unsigned char;

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
inline constexpr char kHexDigits[] = "0123456789abcdef";

inline constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                  : std::int8_t{-1};
  }
  return t;
}();

// What a two-character escape "\\c" stands for, or 0 (\u is not one).
inline constexpr std::array<char, 256> kSimpleEscape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// U+2028 and U+2029 end lines in JavaScript, so they are escaped even though
// JSON allows them raw.
inline bool isJsLineSeparator(const Byte* p) { return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9); }

// What the encoder writes in place of each byte: the first `size` bytes of
// `text`. A byte needs escaping when its size is above 1; bytes >= 0x80 are
// copied as they are here, and the UTF-8 path decides where that holds.
// Eight bytes an entry, so any byte is written with one 8-byte store.
struct Escape {
  char text[7];
  std::uint8_t size;
};
static_assert(sizeof(Escape) == 8);

inline constexpr std::array<Escape, 256> kEscapes = [] {
  std::array<Escape, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = Escape{{static_cast<char>(c)}, 1};
  const auto two = [&](Byte c, char letter) { t[c] = Escape{{'\\', letter}, 2}; };
  const auto six = [&](Byte c) { t[c] = Escape{{'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]}, 6}; };
  for (int c = 0; c < 0x20; ++c) six(static_cast<Byte>(c));
  for (const Byte c : {'<', '>', '&'}) six(c);
  two('\n', 'n');
  two('\r', 'r');
  two('\t', 't');
  two('"', '"');
  two('\\', '\\');
  return t;
}();

// Whether `text` is ASCII that the response format writes as it is.
inline bool isPlainAscii(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<Byte>(ch);
    if (c >= 0x80 || kEscapes[c].size != 1) return false;
  }
  return true;
}

// Writes cp's UTF-8 form (1 to 4 bytes) at w and advances w.
inline void writeUtf8(std::uint32_t cp, char*& w) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The value of four hex digits at p, or -1.
inline int hex4(const Byte* p) {
  const int a = kHexValue[p[0]], b = kHexValue[p[1]], c = kHexValue[p[2]], d = kHexValue[p[3]];
  if ((a | b | c | d) < 0) return -1;
  return a << 12 | b << 8 | c << 4 | d;
}

// p is at a backslash. Decodes a two-character escape or a \u escape of
// anything but a surrogate, and returns true; else leaves everything to
// the reader's general decoder, which also reports errors. Works on the caller's locals:
// the reader's members could be aliased by every byte written.
inline bool quickEscape(const Byte*& p, const Byte* end, char*& w) {
  if (end - p < 6) return false;
  const Byte c = p[1];
  if (c == 'u') {
    const int cp = hex4(p + 2);
    if (cp < 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    writeUtf8(static_cast<std::uint32_t>(cp), w);
    p += 6;
    return true;
  }
  const char simple = kSimpleEscape[c];
  if (simple == 0) return false;
  *w++ = simple;
  p += 2;
  return true;
}

// --- Tables of the byte shuffles the vector kernels spread and drop with --

// For each set of bytes to drop from 8 (bit i for byte i): the indices of
// the bytes kept, in order, as a byte shuffle takes them, and their count.
inline constexpr std::array<std::uint64_t, 256> kKeptIndices = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned drop = 0; drop < 256; ++drop) {
    unsigned n = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if ((drop >> i & 1) == 0) t[drop] |= std::uint64_t{i} << (8 * n++);
    }
  }
  return t;
}();
inline constexpr std::array<std::uint8_t, 256> kKeptCount = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned drop = 0; drop < 256; ++drop) t[drop] = static_cast<std::uint8_t>(8 - std::popcount(drop));
  return t;
}();
// kKeptIndices for the second 8 bytes of 16, as a shuffle of all 16 takes
// them, and kKeptCount as words, which a pointer adds in one instruction.
inline constexpr std::array<std::uint64_t, 256> kKeptIndicesFrom8 = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned drop = 0; drop < 256; ++drop) t[drop] = kKeptIndices[drop] + 0x0808080808080808ULL;
  return t;
}();
inline constexpr std::array<std::uint64_t, 256> kKeptCountWords = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned drop = 0; drop < 256; ++drop) t[drop] = kKeptCount[drop];
  return t;
}();

// For each set of 8 bytes to escape with a backslash (bit i for byte i):
// the byte shuffle that spreads the 8 bytes out and puts index 8, where the
// shuffle finds a backslash, before each escaped one.
inline constexpr std::array<std::array<std::uint8_t, 16>, 256> kBackslashSpreads = [] {
  std::array<std::array<std::uint8_t, 16>, 256> t{};
  for (unsigned escape = 0; escape < 256; ++escape) {
    unsigned n = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if ((escape >> i & 1) != 0) t[escape][n++] = 8;
      t[escape][n++] = static_cast<std::uint8_t>(i);
    }
  }
  return t;
}();

// The most escapes of 8 bytes that a \u00XX spread takes: their 28 bytes
// fit two vectors.
inline constexpr int kMaxHexSpread = 4;

// For each set of up to kMaxHexSpread of 8 bytes to write as \u00XX (bit i
// for byte i): the byte shuffle that spreads the 8 bytes out and builds
// each escape around it. Indices 0 to 7 take the bytes and 8 + i the high
// digit of byte i; with bit 7 set, 0x80 + i take the low digit of byte i,
// and 0x88 to 0x8A the escape's "\\u0".
inline constexpr std::array<std::array<std::uint8_t, 32>, 256> kHexSpreads = [] {
  std::array<std::array<std::uint8_t, 32>, 256> t{};
  for (unsigned escape = 0; escape < 256; ++escape) {
    if (std::popcount(escape) > kMaxHexSpread) continue;
    unsigned n = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if ((escape >> i & 1) == 0) {
        t[escape][n++] = static_cast<std::uint8_t>(i);
        continue;
      }
      for (const unsigned index : {0x88u, 0x89u, 0x8Au, 0x8Au, 8 + i, 0x80 + i}) {
        t[escape][n++] = static_cast<std::uint8_t>(index);
      }
    }
  }
  return t;
}();

// What follows a backslash in a two-character escape, told by one byte
// shuffle on the low nibble and one on the high: each character has a bit
// of its own, set in the entries of both its nibbles.
inline constexpr std::string_view kSimpleEscapeLetters = "\"/\\bfnrt";
inline constexpr std::array<std::array<std::uint8_t, 16>, 2> kSimpleEscapeClasses = [] {
  std::array<std::array<std::uint8_t, 16>, 2> t{};
  for (std::size_t k = 0; k < kSimpleEscapeLetters.size(); ++k) {
    const auto c = static_cast<Byte>(kSimpleEscapeLetters[k]);
    t[0][c & 0xF] |= static_cast<std::uint8_t>(1u << k);
    t[1][c >> 4] |= static_cast<std::uint8_t>(1u << k);
  }
  return t;
}();

// What those characters stand for (kSimpleEscape's values), as the
// exclusive or of an entry for the low nibble and one for the high. The
// eight characters tie the entries together without a cycle, so with the
// high entries of 2 and 5 at 0 each other entry follows from one of them.
inline constexpr std::array<std::array<std::uint8_t, 16>, 2> kSimpleEscapeValues = [] {
  std::array<std::array<std::uint8_t, 16>, 2> t{};
  const auto value = [](char c) { return static_cast<std::uint8_t>(kSimpleEscape[static_cast<Byte>(c)]); };
  t[0][0x2] = value('"');
  t[0][0xF] = value('/');
  t[0][0xC] = value('\\');
  t[1][0x6] = t[0][0x2] ^ value('b');
  t[0][0x6] = t[1][0x6] ^ value('f');
  t[0][0xE] = t[1][0x6] ^ value('n');
  t[1][0x7] = t[0][0x2] ^ value('r');
  t[0][0x4] = t[1][0x7] ^ value('t');
  return t;
}();

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_CODEC_ESCAPES_H_
