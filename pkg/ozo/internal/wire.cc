#include "ozo/internal/wire.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "ozo/internal/utf8.h"

// OZO_WIRE_NO_SIMD forces the portable scanners so tests can cover them on
// x86-64 too.
#if defined(__SSE2__) && !defined(OZO_WIRE_NO_SIMD)
#include <emmintrin.h>
#define OZO_WIRE_SSE2 1
#endif

namespace ozo::internal {
namespace {

// Bytes are unsigned throughout: with a signed char, every byte of a
// multi-byte UTF-8 sequence compares below 0x20 and would be escaped.
using Byte = unsigned char;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::array<std::int8_t, 256> kHexValue = [] {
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
constexpr std::array<char, 256> kSimpleEscape = [] {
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

// Overlong forms, encoded surrogates and code points above U+10FFFF are not
// well formed (utf8SequenceLength), so they come out as one U+FFFD per
// byte, the same on both sides of the wire.

// U+2028 and U+2029 end lines in JavaScript, so they are escaped even though
// JSON allows them raw.
inline bool isJsLineSeparator(const Byte* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// --- Bulk scanners -------------------------------------------------------
// Each returns the first byte in [p, end) that the caller must look at; all
// the bytes before it are copied or skipped as a block.

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kLow7 = 0x7F * kOnes;
constexpr std::uint64_t kHigh = 0x80 * kOnes;

// High bit set in each byte of x equal to c. Exact per byte: no carry
// crosses a byte boundary, so the lowest flagged byte is a real match.
constexpr std::uint64_t swarEqual(std::uint64_t x, Byte c) {
  const std::uint64_t y = x ^ (kOnes * c);
  return ~(((y & kLow7) + kLow7) | y) & kHigh;
}

// High bit set in each byte of x below n (n <= 0x80), exact per byte.
constexpr std::uint64_t swarBelow(std::uint64_t x, Byte n) {
  return ~(((x & kLow7) + kOnes * static_cast<Byte>(0x80 - n)) | x) & kHigh;
}

template <typename Mask>
inline const Byte* swarScan(const Byte* p, const Byte* end, Mask mask) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      if (const std::uint64_t m = mask(x); m != 0) {
        return p + std::countr_zero(m) / 8;
      }
      p += 8;
    }
  }
  return p;
}

// Inside a string being decoded: stops at '"', '\\', a control byte and,
// when kStopAtNonAscii, at any byte >= 0x80 (which then needs validating).
template <bool kStopAtNonAscii>
inline const Byte* scanStringPlain(const Byte* p, const Byte* end) {
#ifdef OZO_WIRE_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i max_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if constexpr (kStopAtNonAscii) {
      // A signed compare: bytes >= 0x80 are negative, so one compare
      // catches control bytes and non-ASCII bytes.
      m = _mm_or_si128(m, _mm_cmplt_epi8(v, space));
    } else {
      m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, max_control), v));
    }
    if (const int bits = _mm_movemask_epi8(m); bits != 0) {
      return p + std::countr_zero(static_cast<unsigned>(bits));
    }
    p += 16;
  }
#endif
  p = swarScan(p, end, [](std::uint64_t x) {
    std::uint64_t m = swarEqual(x, '"') | swarEqual(x, '\\') | swarBelow(x, 0x20);
    if constexpr (kStopAtNonAscii) m |= x & kHigh;
    return m;
  });
  while (p < end) {
    const Byte c = *p;
    if (c == '"' || c == '\\' || c < 0x20 || (kStopAtNonAscii && c >= 0x80)) break;
    ++p;
  }
  return p;
}

// What the encoder writes for an ASCII byte: 0 when it goes out unchanged,
// 'u' for \u00XX, else the letter that follows a backslash.
constexpr std::array<char, 128> kEscapeTable = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}();

// Copies bytes from p to w up to the first one the encoder cannot copy
// blindly (those with an entry in kEscapeTable and every byte >= 0x80) and
// returns it, with w advanced past the copy. The caller guarantees room for
// end - p bytes at w, so whole blocks are stored before they are checked.
inline const Byte* copyEncodePlain(const Byte* p, const Byte* end, char*& w) {
#ifdef OZO_WIRE_SSE2
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i backslash = _mm_set1_epi8('\\');
  // '"' (0x22) and '&' (0x26) differ only in bit 2, '<' (0x3C) and '>'
  // (0x3E) only in bit 1: setting that bit folds each pair into one compare.
  const __m128i bit2 = _mm_set1_epi8(0x04);
  const __m128i ampersand = _mm_set1_epi8('&');
  const __m128i bit1 = _mm_set1_epi8(0x02);
  const __m128i greater = _mm_set1_epi8('>');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    const __m128i m = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, backslash)),
        _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, bit2), ampersand),
                     _mm_cmpeq_epi8(_mm_or_si128(v, bit1), greater)));
    if (const int bits = _mm_movemask_epi8(m); bits != 0) {
      const int k = std::countr_zero(static_cast<unsigned>(bits));
      w += k;
      return p + k;
    }
    p += 16;
    w += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      std::memcpy(w, &x, 8);
      const std::uint64_t m = (x & kHigh) | swarBelow(x, 0x20) | swarEqual(x, '\\') |
                              swarEqual(x | (kOnes * 0x04), '&') |
                              swarEqual(x | (kOnes * 0x02), '>');
      if (m != 0) {
        const int k = std::countr_zero(m) / 8;
        w += k;
        return p + k;
      }
      p += 8;
      w += 8;
    }
  }
  while (p < end && *p < 0x80 && kEscapeTable[*p] == 0) *w++ = static_cast<char>(*p++);
  return p;
}

// copyEncodePlain for valid UTF-8: multi-byte sequences are copied too,
// except that every 0xE2 stops the copy, as U+2028 and U+2029 start with it.
inline const Byte* copyEncodeValid(const Byte* p, const Byte* end, char*& w) {
#ifdef OZO_WIRE_SSE2
  const __m128i max_control = _mm_set1_epi8(0x1F);
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i bit2 = _mm_set1_epi8(0x04);
  const __m128i ampersand = _mm_set1_epi8('&');
  const __m128i bit1 = _mm_set1_epi8(0x02);
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    const __m128i m = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, max_control), v), _mm_cmpeq_epi8(v, backslash)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, bit2), ampersand),
                                  _mm_cmpeq_epi8(_mm_or_si128(v, bit1), greater)),
                     _mm_cmpeq_epi8(v, e2)));
    if (const int bits = _mm_movemask_epi8(m); bits != 0) {
      const int k = std::countr_zero(static_cast<unsigned>(bits));
      w += k;
      return p + k;
    }
    p += 16;
    w += 16;
  }
#endif
  while (p < end && *p != 0xE2 && (*p >= 0x80 || kEscapeTable[*p] == 0)) *w++ = static_cast<char>(*p++);
  return p;
}

// glibc copies large blocks with `rep movsb`, which on some x86-64 parts
// drops to a tenth of its speed when the destination lies a few bytes past
// the source's offset within a page: where text lands after its opening
// quote when both buffers are page-aligned allocations. Large blocks are
// copied with plain vector moves instead.
inline void appendBlock(std::string& out, const Byte* src, std::size_t n) {
#ifdef OZO_WIRE_SSE2
  constexpr std::size_t kLargeBlock = 1024;
  if (n >= kLargeBlock) {
    const std::size_t old = out.size();
    out.resize(old + n);
    char* d = out.data() + old;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
      const auto* s = reinterpret_cast<const __m128i*>(src + i);
      auto* t = reinterpret_cast<__m128i*>(d + i);
      const __m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1);
      const __m128i c = _mm_loadu_si128(s + 2), e = _mm_loadu_si128(s + 3);
      _mm_storeu_si128(t, a);
      _mm_storeu_si128(t + 1, b);
      _mm_storeu_si128(t + 2, c);
      _mm_storeu_si128(t + 3, e);
    }
    std::memcpy(d + i, src + i, n - i);
    return;
  }
#endif
  out.append(reinterpret_cast<const char*>(src), n);
}

// --- The reader ----------------------------------------------------------

// How a known key's value is stored.
struct Field {
  enum Kind : std::uint8_t { kString, kInt64, kBool };
  std::string_view name;
  Kind kind;
  void* target;  // std::string*, std::int64_t* or bool*, after kind
};

// Compares a decoded key with an ASCII field name under Unicode simple case
// folding. Besides ASCII letters, only U+212A KELVIN SIGN (to 'k') and
// U+017F LATIN SMALL LETTER LONG S (to 's') fold onto ASCII.
bool equalFold(std::string_view key, std::string_view name) {
  const auto lower = [](Byte c) -> Byte {
    return c >= 'A' && c <= 'Z' ? static_cast<Byte>(c + ('a' - 'A')) : c;
  };
  std::size_t i = 0;
  for (const char name_char : name) {
    if (i >= key.size()) return false;
    const Byte c = static_cast<Byte>(key[i]);
    Byte folded;
    if (c < 0x80) {
      folded = lower(c);
      i += 1;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      folded = 'k';
      i += 3;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (folded != lower(static_cast<Byte>(name_char))) return false;
  }
  return i == key.size();
}

const Field* matchField(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.name == key) return &f;
  }
  for (const Field& f : fields) {
    if (equalFold(key, f.name)) return &f;
  }
  return nullptr;
}

// One forward pass over a line. Each method returns false once the line is
// found malformed; the first such failure is kept in syntax_error_. A value
// of the wrong type for its field is not a syntax failure: it is noted in
// type_error_ and the value is skipped, so a malformed line reports its
// syntax error even when a type mismatch came first.
class Reader {
 public:
  explicit Reader(std::string_view line)
      : p_(reinterpret_cast<const Byte*>(line.data())), end_(p_ + line.size()) {}

  Error decodeObject(std::span<const Field> fields, std::string_view type_name);

 private:
  bool atEnd() const { return p_ == end_; }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool fail(const Byte* at, std::string_view context);
  bool failEnd() {
    syntax_error_ = "unexpected end of JSON input";
    return false;
  }
  void mismatch(std::string_view value_kind, std::string_view value_text, const Field* field,
                std::string_view type_name);

  bool readString(std::string& out, bool reserve_rest);
  bool restIsValidUtf8(const Byte* from);
  bool readValidString(const Byte* from, std::string& out);
  bool quickEscape(char*& w);
  bool skipString();
  // Decodes the escape at p_; when kStore, writes its 1 to 4 bytes at w.
  template <bool kStore>
  bool escape(char*& w);
  bool number(bool& integral);
  bool literal(std::string_view word);
  bool skipValue();
  bool skipMemberKey();
  bool readKey(std::string_view& key);
  bool readField(const Field& field);

  const Byte* p_;
  const Byte* end_;
  std::string syntax_error_;
  std::string type_error_;
  std::string key_buffer_;   // keys that need unescaping
  std::string open_;         // closers of the containers being skipped
  // Set once the line from here to its end is known to be valid UTF-8.
  const Byte* valid_from_ = nullptr;
  bool rest_checked_ = false;
};

bool Reader::fail(const Byte* at, std::string_view context) {
  std::string& e = syntax_error_;
  e = "invalid character '";
  const Byte c = *at;
  if (c == '\'') {
    e += "\\'";
  } else if (c >= 0x20 && c < 0x7F) {
    e += static_cast<char>(c);
  } else {
    e += "\\x";
    e += kHexDigits[c >> 4];
    e += kHexDigits[c & 0xF];
  }
  e += "' ";
  e += context;
  return false;
}

void Reader::mismatch(std::string_view value_kind, std::string_view value_text,
                      const Field* field, std::string_view type_name) {
  if (!type_error_.empty()) return;
  // A number's text is shown as Go's decoder shows it, but never a
  // line-sized one.
  constexpr std::size_t kMaxShown = 40;
  type_error_ = "cannot unmarshal ";
  type_error_ += value_kind;
  if (!value_text.empty()) {
    type_error_ += ' ';
    type_error_ += value_text.substr(0, kMaxShown);
    if (value_text.size() > kMaxShown) type_error_ += "...";
  }
  if (field != nullptr) {
    type_error_ += " into field ";
    type_error_ += field->name;
    type_error_ += " of type ";
    type_error_ += field->kind == Field::kString  ? "string"
                   : field->kind == Field::kInt64 ? "int64"
                                                  : "bool";
  } else {
    type_error_ += " into value of type ";
    type_error_ += type_name;
  }
}

// The JSON type a value starting with c has, for mismatch messages; empty
// when no value starts with c (skipValue then reports the syntax error).
std::string_view valueKind(Byte c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return (c == '-' || (c >= '0' && c <= '9')) ? "number" : "";
  }
}

// p_ is just past the opening quote. Plain ASCII and valid UTF-8 are
// appended in blocks; escapes and invalid bytes one at a time.
bool Reader::readString(std::string& out, bool reserve_rest) {
  const Byte* run = p_;
  p_ = scanStringPlain<true>(p_, end_);
  if (p_ < end_ && *p_ == '"') {
    out.clear();
    appendBlock(out, run, static_cast<std::size_t>(p_ - run));
    ++p_;
    return true;
  }
  out.clear();
  if (restIsValidUtf8(run)) return readValidString(run, out);
  // The rest of the line bounds the decoded size (only invalid bytes grow,
  // to three bytes each), so one reservation covers nearly every string.
  // Untouched capacity of a large block costs no physical memory.
  if (reserve_rest) out.reserve(static_cast<std::size_t>(end_ - run));
  for (;;) {
    // Extend the block over valid multi-byte sequences and the plain
    // bytes after them.
    while (p_ < end_ && *p_ >= 0x80) {
      const std::size_t n = utf8SequenceLength(p_, end_);
      if (n == 0) break;
      p_ += n;
      if (p_ < end_ && *p_ < 0x80) p_ = scanStringPlain<true>(p_, end_);
    }
    appendBlock(out, run, static_cast<std::size_t>(p_ - run));
    if (atEnd()) return failEnd();
    const Byte c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      char decoded[4];
      char* w = decoded;
      if (!escape<true>(w)) return false;
      out.append(decoded, static_cast<std::size_t>(w - decoded));
    } else if (c < 0x20) {
      return fail(p_, "in string literal");
    } else {
      out.append(kReplacement, 3);
      ++p_;
    }
    run = p_;
    p_ = scanStringPlain<true>(p_, end_);
  }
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

// Whether the line from `from` (never inside a multi-byte sequence) to its
// end is valid UTF-8. Checked once per line, at the first string that
// needs more than one block: strings come in line order, and in valid text
// the bytes between two ASCII bytes are whole sequences.
bool Reader::restIsValidUtf8(const Byte* from) {
  if (!rest_checked_) {
    rest_checked_ = true;
    const std::string_view rest(reinterpret_cast<const char*>(from), static_cast<std::size_t>(end_ - from));
    if (isValidUtf8(rest)) valid_from_ = from;
  }
  return valid_from_ != nullptr && from >= valid_from_;
}

// Inside a string of valid UTF-8: copies 16 bytes at a time from p to w up
// to the first '"', '\\' or control byte, and returns it. Room for end - p
// bytes at w is the caller's to guarantee.
inline const Byte* copyStringPlain(const Byte* p, const Byte* end, char*& w) {
#ifdef OZO_WIRE_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i max_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmpeq_epi8(_mm_min_epu8(v, max_control), v));
    if (const int bits = _mm_movemask_epi8(m); bits != 0) {
      const int k = std::countr_zero(static_cast<unsigned>(bits));
      w += k;
      return p + k;
    }
    p += 16;
    w += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) *w++ = static_cast<char>(*p++);
  return p;
}

// readString for valid UTF-8: no byte needs replacing, so the decoded
// string is never longer than its encoded form and is written through a
// pointer into space sized once.
bool Reader::readValidString(const Byte* from, std::string& out) {
  out.resize(static_cast<std::size_t>(end_ - from));
  char* const begin = out.data();
  char* w = begin;
  p_ = from;
  for (;;) {
    p_ = copyStringPlain(p_, end_, w);
    if (atEnd()) return failEnd();
    const Byte c = *p_;
    if (c == '"') {
      ++p_;
      out.resize(static_cast<std::size_t>(w - begin));
      return true;
    }
    if (c != '\\') return fail(p_, "in string literal");
    // Escaped JSON and markup hold runs of escapes: they are decoded in a
    // row, the common ones without the general decoder.
    do {
      if (!quickEscape(w) && !escape<true>(w)) return false;
    } while (p_ < end_ && *p_ == '\\');
  }
}

// The value of four hex digits at p, or -1.
inline int hex4(const Byte* p) {
  const int a = kHexValue[p[0]], b = kHexValue[p[1]], c = kHexValue[p[2]], d = kHexValue[p[3]];
  if ((a | b | c | d) < 0) return -1;
  return a << 12 | b << 8 | c << 4 | d;
}

// p_ is at a backslash. Decodes a two-character escape or a \u escape of
// anything but a surrogate, and returns true; else leaves everything to
// escape(), which also reports errors.
bool Reader::quickEscape(char*& w) {
  if (end_ - p_ < 6) return false;
  const Byte c = p_[1];
  if (c == 'u') {
    const int cp = hex4(p_ + 2);
    if (cp < 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    writeUtf8(static_cast<std::uint32_t>(cp), w);
    p_ += 6;
    return true;
  }
  const char simple = kSimpleEscape[c];
  if (simple == 0) return false;
  *w++ = simple;
  p_ += 2;
  return true;
}

// Skipping needs no UTF-8 check: invalid bytes are accepted anyway.
bool Reader::skipString() {
  for (;;) {
    p_ = scanStringPlain<false>(p_, end_);
    if (atEnd()) return failEnd();
    const Byte c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\') return fail(p_, "in string literal");
    char* unused = nullptr;
    if (!escape<false>(unused)) return false;
  }
}

// The value of one hex digit, or -1.
inline int hexValue(Byte c) { return kHexValue[c]; }

// p_ is at a backslash. A surrogate escape that is not half of a pair
// becomes U+FFFD; a \u after a high surrogate that does not complete it is
// left to be read as an escape of its own.
template <bool kStore>
bool Reader::escape(char*& w) {
  if (end_ - p_ < 2) return failEnd();
  const Byte c = p_[1];
  char simple;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': {
      std::uint32_t cp = 0;
      for (int i = 2; i < 6; ++i) {
        if (p_ + i >= end_) return failEnd();
        const int h = hexValue(p_[i]);
        if (h < 0) return fail(p_ + i, "in \\u hexadecimal character escape");
        cp = cp << 4 | static_cast<std::uint32_t>(h);
      }
      p_ += 6;
      if constexpr (kStore) {
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          bool paired = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u';
          for (int i = 2; paired && i < 6; ++i) {
            const int h = hexValue(p_[i]);
            paired = h >= 0;
            low = low << 4 | static_cast<std::uint32_t>(h);
          }
          if (paired && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p_ += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        writeUtf8(cp, w);
      }
      return true;
    }
    default:
      return fail(p_ + 1, "in string escape code");
  }
  if constexpr (kStore) *w++ = simple;
  p_ += 2;
  return true;
}

// Scans a number at p_ per the JSON grammar and tells whether it has
// neither fraction nor exponent.
bool Reader::number(bool& integral) {
  const auto digit = [](Byte c) { return c >= '0' && c <= '9'; };
  const Byte* p = p_;
  if (*p == '-') {
    if (++p == end_) return failEnd();
  }
  if (*p == '0') {
    ++p;
  } else if (digit(*p)) {
    while (p < end_ && digit(*p)) ++p;
  } else {
    return fail(p, "in numeric literal");
  }
  integral = true;
  if (p < end_ && *p == '.') {
    integral = false;
    if (++p == end_) return failEnd();
    if (!digit(*p)) return fail(p, "after decimal point in numeric literal");
    while (p < end_ && digit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    integral = false;
    if (++p == end_) return failEnd();
    if (*p == '+' || *p == '-') {
      if (++p == end_) return failEnd();
    }
    if (!digit(*p)) return fail(p, "in exponent of numeric literal");
    while (p < end_ && digit(*p)) ++p;
  }
  p_ = p;
  return true;
}

// p_ is at word's first letter, already known to match.
bool Reader::literal(std::string_view word) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (p_ + i == end_) return failEnd();
    if (p_[i] != static_cast<Byte>(word[i])) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[i];
      context += "')";
      return fail(p_ + i, context);
    }
  }
  p_ += word.size();
  return true;
}

// After a '{' or ',' inside a skipped object: the key, the colon and the
// space before the member's value.
bool Reader::skipMemberKey() {
  if (atEnd()) return failEnd();
  if (*p_ != '"') return fail(p_, "looking for beginning of object key string");
  ++p_;
  if (!skipString()) return false;
  skipSpace();
  if (atEnd()) return failEnd();
  if (*p_ != ':') return fail(p_, "after object key");
  ++p_;
  skipSpace();
  return true;
}

// Validates and skips one value at p_. Nesting is tracked in open_, not on
// the call stack, so the line's depth costs heap bytes, never stack frames.
bool Reader::skipValue() {
  open_.clear();
  for (;;) {
    // A value starts at p_.
    if (atEnd()) return failEnd();
    switch (*p_) {
      case '{':
        ++p_;
        skipSpace();
        if (atEnd()) return failEnd();
        if (*p_ == '}') {
          ++p_;
          break;
        }
        open_.push_back('}');
        if (!skipMemberKey()) return false;
        continue;
      case '[':
        ++p_;
        skipSpace();
        if (atEnd()) return failEnd();
        if (*p_ == ']') {
          ++p_;
          break;
        }
        open_.push_back(']');
        continue;
      case '"':
        ++p_;
        if (!skipString()) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default: {
        const Byte c = *p_;
        if (c != '-' && (c < '0' || c > '9')) return fail(p_, "looking for beginning of value");
        bool integral;
        if (!number(integral)) return false;
        break;
      }
    }
    // A value ended: close containers until one takes another element.
    for (;;) {
      if (open_.empty()) return true;
      skipSpace();
      if (atEnd()) return failEnd();
      const Byte c = *p_;
      const char closer = open_.back();
      if (c == ',') {
        ++p_;
        skipSpace();
        if (closer == '}' && !skipMemberKey()) return false;
        break;
      }
      if (c == static_cast<Byte>(closer)) {
        ++p_;
        open_.pop_back();
        continue;
      }
      return fail(p_, closer == '}' ? "after object key:value pair" : "after array element");
    }
  }
}

// p_ is just past a key's opening quote. A key without escapes or
// non-ASCII bytes is used in place.
bool Reader::readKey(std::string_view& key) {
  const Byte* start = p_;
  const Byte* q = scanStringPlain<true>(p_, end_);
  if (q < end_ && *q == '"') {
    key = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(q - start));
    p_ = q + 1;
    return true;
  }
  if (!readString(key_buffer_, false)) return false;
  key = key_buffer_;
  return true;
}

// A known key's value. null stores the field's empty value.
bool Reader::readField(const Field& field) {
  if (atEnd()) return failEnd();
  const Byte c = *p_;
  if (c == 'n') {
    if (!literal("null")) return false;
    switch (field.kind) {
      case Field::kString: static_cast<std::string*>(field.target)->clear(); break;
      case Field::kInt64: *static_cast<std::int64_t*>(field.target) = 0; break;
      case Field::kBool: *static_cast<bool*>(field.target) = false; break;
    }
    return true;
  }
  switch (field.kind) {
    case Field::kString:
      if (c != '"') break;
      ++p_;
      return readString(*static_cast<std::string*>(field.target), true);
    case Field::kBool:
      if (c == 't') {
        if (!literal("true")) return false;
        *static_cast<bool*>(field.target) = true;
        return true;
      }
      if (c == 'f') {
        if (!literal("false")) return false;
        *static_cast<bool*>(field.target) = false;
        return true;
      }
      break;
    case Field::kInt64: {
      if (c != '-' && (c < '0' || c > '9')) break;
      const Byte* start = p_;
      bool integral;
      if (!number(integral)) return false;
      const std::string_view text(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The grammar is already checked: from_chars only has to tell
      // whether the integer fits (it accepts "-0" and INT64_MIN).
      if (integral && ec == std::errc() && end == text.data() + text.size()) {
        *static_cast<std::int64_t*>(field.target) = value;
      } else {
        mismatch("number", text, &field, {});
      }
      return true;
    }
  }
  const std::string_view kind = valueKind(c);
  if (!kind.empty()) mismatch(kind, {}, &field, {});
  return skipValue();
}

Error Reader::decodeObject(std::span<const Field> fields, std::string_view type_name) {
  const auto finish = [this]() -> Error {
    if (!syntax_error_.empty()) return Error(std::move(syntax_error_), ErrorCode::kDecode);
    skipSpace();
    if (!atEnd()) {
      fail(p_, "after top-level value");
      return Error(std::move(syntax_error_), ErrorCode::kDecode);
    }
    if (!type_error_.empty()) return Error(std::move(type_error_), ErrorCode::kDecode);
    return Error();
  };
  skipSpace();
  if (atEnd()) {
    failEnd();
    return finish();
  }
  const Byte c = *p_;
  if (c == 'n') {
    literal("null");
    return finish();
  }
  if (c != '{') {
    const std::string_view kind = valueKind(c);
    if (!kind.empty()) mismatch(kind, {}, nullptr, type_name);
    skipValue();
    return finish();
  }
  ++p_;
  skipSpace();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    return finish();
  }
  for (;;) {
    if (atEnd()) {
      failEnd();
      break;
    }
    if (*p_ != '"') {
      fail(p_, "looking for beginning of object key string");
      break;
    }
    ++p_;
    std::string_view key;
    if (!readKey(key)) break;
    skipSpace();
    if (atEnd()) {
      failEnd();
      break;
    }
    if (*p_ != ':') {
      fail(p_, "after object key");
      break;
    }
    ++p_;
    skipSpace();
    const Field* field = matchField(fields, key);
    if (!(field != nullptr ? readField(*field) : skipValue())) break;
    skipSpace();
    if (atEnd()) {
      failEnd();
      break;
    }
    if (*p_ == ',') {
      ++p_;
      skipSpace();
      continue;
    }
    if (*p_ == '}') {
      ++p_;
      break;
    }
    fail(p_, "after object key:value pair");
    break;
  }
  return finish();
}

void appendInt(std::int64_t v, std::string& out) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

Error decodeRequest(std::string_view line, InvokeRequest& out) {
  // Cleared rather than replaced: a reused request keeps its capacity.
  out.RequestID.clear();
  out.AccessKeyID.clear();
  out.AccessKeySecret.clear();
  out.SecurityToken.clear();
  out.FunctionJev.clear();
  out.FunctionTimeout = 0;
  out.ClientContext.clear();
  out.EventObject.clear();
  const Field fields[] = {
      {"RequestID", Field::kString, &out.RequestID},
      {"AccessKeyID", Field::kString, &out.AccessKeyID},
      {"AccessKeySecret", Field::kString, &out.AccessKeySecret},
      {"SecurityToken", Field::kString, &out.SecurityToken},
      {"FunctionJev", Field::kString, &out.FunctionJev},
      {"FunctionTimeout", Field::kInt64, &out.FunctionTimeout},
      {"ClientContext", Field::kString, &out.ClientContext},
      {"EventObject", Field::kString, &out.EventObject},
  };
  return Reader(line).decodeObject(fields, "InvokeRequest");
}

Error decodeResponse(std::string_view line, InvokeResponse& out) {
  out.RequestID.clear();
  out.Success = false;
  out.FuncResult.clear();
  out.FuncError.clear();
  const Field fields[] = {
      {"RequestID", Field::kString, &out.RequestID},
      {"Success", Field::kBool, &out.Success},
      {"result", Field::kString, &out.FuncResult},
      {"error", Field::kString, &out.FuncError},
  };
  return Reader(line).decodeObject(fields, "InvokeResponse");
}

void appendJsonString(std::string_view text, std::string& out) {
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  // Written through a pointer into space sized up front: one append call
  // per escape would cost more than the escape. Invariant: the space left
  // holds every remaining input byte and the closing quote; an escape,
  // longer than what it replaces, first makes sure of that.
  const std::size_t base = out.size();
  out.resize(base + text.size() + 2);
  char* w = out.data() + base;
  char* limit = out.data() + out.size();
  *w++ = '"';
  // Valid text, the usual case, needs no per-sequence check.
  const bool valid = isValidUtf8(text);
  for (;;) {
    p = valid ? copyEncodeValid(p, end, w) : copyEncodePlain(p, end, w);
    if (p == end) break;
    Byte c = *p;
    std::size_t n = 1;
    if (valid && c >= 0x80) {
      if (!isJsLineSeparator(p)) {
        *w++ = static_cast<char>(*p++);
        continue;
      }
      n = 3;
    } else if (c >= 0x80) {
      // Valid multi-byte sequences are copied in a tight loop of their
      // own: text in most scripts is a long run of them.
      for (;;) {
        n = utf8SequenceLength(p, end);
        if (n == 0 || (n == 3 && isJsLineSeparator(p))) break;
        w[0] = static_cast<char>(p[0]);
        w[1] = static_cast<char>(p[1]);
        if (n > 2) w[2] = static_cast<char>(p[2]);
        if (n > 3) w[3] = static_cast<char>(p[3]);
        w += n;
        p += n;
        if (p == end || *p < 0x80) break;
      }
      if (p == end) break;
      c = *p;
      if (c < 0x80) continue;
    }
    if (limit - w < (end - p) + 6) {
      const std::size_t at = static_cast<std::size_t>(w - out.data());
      out.resize(std::max(out.size() * 2, at + static_cast<std::size_t>(end - p) + 6));
      w = out.data() + at;
      limit = out.data() + out.size();
    }
    if (c < 0x80) {
      const char e = kEscapeTable[c];
      w[0] = '\\';
      if (e == 'u') {
        std::memcpy(w + 1, "u00", 3);
        w[4] = kHexDigits[c >> 4];
        w[5] = kHexDigits[c & 0xF];
        w += 6;
      } else {
        w[1] = e;
        w += 2;
      }
      ++p;
    } else if (n == 3) {
      std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      w += 6;
      p += 3;
    } else {
      std::memcpy(w, "\\ufffd", 6);
      w += 6;
      ++p;
    }
  }
  *w++ = '"';
  out.resize(static_cast<std::size_t>(w - out.data()));
}

void encodeResponse(const InvokeResponse& response, std::string& out) {
  out.reserve(out.size() + response.RequestID.size() + response.FuncResult.size() +
              response.FuncError.size() + 64);
  out.append("{\"RequestID\":");
  appendJsonString(response.RequestID, out);
  out.append(response.Success ? ",\"Success\":true" : ",\"Success\":false");
  if (!response.FuncResult.empty()) {
    out.append(",\"result\":");
    appendJsonString(response.FuncResult, out);
  }
  if (!response.FuncError.empty()) {
    out.append(",\"error\":");
    appendJsonString(response.FuncError, out);
  }
  out.append("}\n");
}

void encodeRequest(const InvokeRequest& request, std::string& out) {
  out.reserve(out.size() + request.RequestID.size() + request.AccessKeyID.size() +
              request.AccessKeySecret.size() + request.SecurityToken.size() +
              request.FunctionJev.size() + request.ClientContext.size() +
              request.EventObject.size() + 256);
  out.append("{\"RequestID\":");
  appendJsonString(request.RequestID, out);
  out.append(",\"AccessKeyID\":");
  appendJsonString(request.AccessKeyID, out);
  out.append(",\"AccessKeySecret\":");
  appendJsonString(request.AccessKeySecret, out);
  out.append(",\"SecurityToken\":");
  appendJsonString(request.SecurityToken, out);
  out.append(",\"FunctionJev\":");
  appendJsonString(request.FunctionJev, out);
  out.append(",\"FunctionTimeout\":");
  appendInt(request.FunctionTimeout, out);
  out.append(",\"ClientContext\":");
  appendJsonString(request.ClientContext, out);
  out.append(",\"EventObject\":");
  appendJsonString(request.EventObject, out);
  out.append("}\n");
}

}  // namespace ozo::internal
