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
#include <immintrin.h>  // used only in functions built for AVX2 or AVX-512 processors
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

// What the encoder writes in place of each byte: the first `size` bytes of
// `text`. A byte needs escaping when its size is above 1; bytes >= 0x80 are
// copied as they are here, and the UTF-8 path decides where that holds.
// Eight bytes an entry, so any byte is written with one 8-byte store.
struct Escape {
  char text[7];
  std::uint8_t size;
};
static_assert(sizeof(Escape) == 8);

constexpr std::array<Escape, 256> kEscapes = [] {
  std::array<Escape, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = Escape{{static_cast<char>(c)}, 1};
  const auto two = [&](Byte c, char letter) { t[c] = Escape{{'\\', letter}, 2}; };
  const auto six = [&](Byte c) {
    t[c] = Escape{{'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]}, 6};
  };
  for (int c = 0; c < 0x20; ++c) six(static_cast<Byte>(c));
  for (const Byte c : {'<', '>', '&'}) six(c);
  two('\n', 'n');
  two('\r', 'r');
  two('\t', 't');
  two('"', '"');
  two('\\', '\\');
  return t;
}();

// --- Blocks ----------------------------------------------------------------
// The copying loops work on blocks of kLanes bytes: a mask with bit i set
// for each byte i of a block that needs attention, and a copy of a whole
// block, which may run past the bytes that matter into space the caller
// has made sure of.

#ifdef OZO_WIRE_SSE2
constexpr std::size_t kLanes = 16;

// Helpers of the functions built for AVX2 processors, built so too: a
// lambda would not be, whatever the function that holds it is built for.
#define OZO_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

inline __m128i loadLanes(const Byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline void copyLanes(char* w, const Byte* p) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), loadLanes(p));
}

inline std::uint32_t laneMask(__m128i m) { return static_cast<std::uint32_t>(_mm_movemask_epi8(m)); }

inline std::uint32_t nonAsciiMask(const Byte* p) { return laneMask(loadLanes(p)); }

// '"' and '\\'.
inline std::uint32_t quotedMask(const Byte* p) {
  const __m128i v = loadLanes(p);
  return laneMask(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
}

// Bytes below 0x20, compared unsigned: min(v, 0x1F) == v.
inline __m128i controlLanes(__m128i v) {
  return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
}

// Inside a string being decoded: '"', '\\' and control bytes.
inline std::uint32_t stringStopMask(const Byte* p) {
  const __m128i v = loadLanes(p);
  return laneMask(_mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      controlLanes(v)));
}

// The bytes kEscapes escapes, and: every byte >= 0x80 of text
// not known to be valid, or every 0xE2 of valid text, as U+2028 and U+2029
// start with it.
template <bool kValid>
inline std::uint32_t encodeStopMask(const Byte* p) {
  const __m128i v = loadLanes(p);
  // '"' (0x22) and '&' (0x26) differ only in bit 2, '<' (0x3C) and '>'
  // (0x3E) only in bit 1: setting that bit folds each pair into one compare.
  const __m128i pairs =
      _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&')),
                   _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')));
  __m128i m = _mm_or_si128(pairs, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if constexpr (kValid) {
    m = _mm_or_si128(m, _mm_or_si128(controlLanes(v), _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2)))));
  } else {
    // A signed compare: bytes >= 0x80 are negative, so one compare
    // catches control bytes and non-ASCII bytes.
    m = _mm_or_si128(m, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  }
  return laneMask(m);
}
#else
constexpr std::size_t kLanes = 8;

inline std::uint64_t loadLanes(const Byte* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

inline void copyLanes(char* w, const Byte* p) { std::memcpy(w, p, 8); }

// Gathers the high bit of each byte (byte i of the block in bits 8i..8i+7)
// into bit i: the multiplier moves bit 8i to bit 56 + i, and no two of its
// partial products meet, so nothing carries.
constexpr std::uint32_t laneMask(std::uint64_t high_bits) {
  return static_cast<std::uint32_t>(((high_bits >> 7) * 0x0102040810204080ULL) >> 56);
}

inline std::uint32_t nonAsciiMask(const Byte* p) { return laneMask(loadLanes(p) & kHigh); }

inline std::uint32_t stringStopMask(const Byte* p) {
  const std::uint64_t x = loadLanes(p);
  return laneMask(swarEqual(x, '"') | swarEqual(x, '\\') | swarBelow(x, 0x20));
}

template <bool kValid>
inline std::uint32_t encodeStopMask(const Byte* p) {
  const std::uint64_t x = loadLanes(p);
  std::uint64_t m = swarBelow(x, 0x20) | swarEqual(x, '\\') | swarEqual(x | (kOnes * 0x04), '&') |
                    swarEqual(x | (kOnes * 0x02), '>');
  m |= kValid ? swarEqual(x, 0xE2) : x & kHigh;
  return laneMask(m);
}
#endif

#ifdef OZO_WIRE_SSE2
// What the AVX-512 code is built for: byte compression (VBMI2), byte
// permutes (VBMI), byte masks (BW) on 256-bit vectors too (VL), and bzhi
// and pdep (BMI2).
#define OZO_WIRE_AVX512_TARGET "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx2,bmi,bmi2,popcnt"

// One bit per byte of a 64-byte block.
using Mask64 = std::uint64_t;

[[gnu::always_inline]] __attribute__((target(OZO_WIRE_AVX512_TARGET))) inline __m512i load(const Byte* at) {
  return _mm512_loadu_si512(static_cast<const void*>(at));
}

[[gnu::always_inline]] __attribute__((target(OZO_WIRE_AVX512_TARGET))) inline __m512i bytes(char c) {
  return _mm512_set1_epi8(c);
}

// The low 32 bytes of x, and its 16-byte lane q. (The casts and extracts
// would do, but GCC 12 builds them from an undefined value its own
// warnings then flag.)
using Quads = long long __attribute__((vector_size(64)));
[[gnu::always_inline]] __attribute__((target(OZO_WIRE_AVX512_TARGET))) inline __m256i lowHalf(__m512i x) {
  const auto q = reinterpret_cast<Quads>(x);
  return reinterpret_cast<__m256i>(__builtin_shufflevector(q, q, 0, 1, 2, 3));
}
template <int kLane>
[[gnu::always_inline]] __attribute__((target(OZO_WIRE_AVX512_TARGET))) inline __m128i laneOf(__m512i x) {
  const auto q = reinterpret_cast<Quads>(x);
  return reinterpret_cast<__m128i>(__builtin_shufflevector(q, q, 2 * kLane, 2 * kLane + 1));
}

// table[c] for each byte c of `index`; bytes >= 0x80 read table[c - 0x80].
[[gnu::always_inline]] __attribute__((target(OZO_WIRE_AVX512_TARGET))) inline __m512i lookup(
    const std::array<Byte, 128>& table, __m512i index) {
  return _mm512_permutex2var_epi8(load(table.data()), index, load(table.data() + 64));
}

template <bool kStopAtNonAscii>
__attribute__((target(OZO_WIRE_AVX512_TARGET))) const Byte* scanStringPlainAvx512(const Byte* p, const Byte* end) {
  while (end - p >= 64) {
    const __m512i v = load(p);
    Mask64 m = _mm512_cmpeq_epi8_mask(v, bytes('"')) | _mm512_cmpeq_epi8_mask(v, bytes('\\'));
    // Signed, bytes >= 0x80 compare below 0x20 too.
    m |= kStopAtNonAscii ? _mm512_cmplt_epi8_mask(v, bytes(0x20)) : _mm512_cmplt_epu8_mask(v, bytes(0x20));
    if (m != 0) return p + std::countr_zero(m);
    p += 64;
  }
  return scanStringPlain<kStopAtNonAscii>(p, end);
}

#endif

// scanStringPlain for the start of a string, which may be long: 64 bytes at
// a time on AVX-512 processors.
template <bool kStopAtNonAscii>
inline const Byte* scanStringStart(const Byte* p, const Byte* end) {
#ifdef OZO_WIRE_SSE2
  if (end - p >= 128 && hasAvx512Vbmi2()) return scanStringPlainAvx512<kStopAtNonAscii>(p, end);
#endif
  return scanStringPlain<kStopAtNonAscii>(p, end);
}

// Encoding a block reads up to 2 * kLanes - 1 bytes from its start, as the
// rest of the block is copied from after each escape.
constexpr std::size_t kEncodeReadAhead = 2 * kLanes;
// The padded copy the last bytes of a text are encoded through.
constexpr std::size_t kEncodeTailRoom = 2 * kEncodeReadAhead;
// Room an escaping block needs beyond one output byte per input byte: up
// to kLanes + 2 bytes grow to six each, and a block copy and an 8-byte
// escape store run past the last byte written.
constexpr std::size_t kEncodeBlockRoom = 8 * kLanes;

// Whether three bits or more of m are set; clearing the lowest twice costs
// less than a popcount, which baseline x86-64 lacks.
inline bool atLeastThreeSet(std::uint32_t m) {
  m &= m - 1;
  m &= m - 1;
  return m != 0;
}

// Encodes a block of bytes that are all copied or escaped by kEscapes
// alone: every byte through the table, with no branch to mispredict, which
// in text dense with escapes costs less than stopping at each of them.
[[gnu::always_inline]] inline void encodeEachByte(const Byte* p, char*& w) {
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kLanes; ++i) {
    const Escape& e = kEscapes[p[i]];
    std::memcpy(w, &e, sizeof e);
    w += e.size;
  }
}

// Encodes the block at p, whose stop mask m is not 0, to w. Each plain span
// is already in place when its end is reached: the rest of the block is
// copied to w after every escape, so the walk from one set bit to the next
// costs one escape store and one block copy. Returns the bytes consumed:
// kLanes or more, or, for text not known to be valid, fewer when it stopped
// at a byte >= 0x80 (left to encodeNonAscii).
// Always inlined: a call would keep w in memory, reloaded after each store.
template <bool kValid>
[[gnu::always_inline]] inline std::size_t encodeEscapingBlock(const Byte* p, std::uint32_t m, char*& w) {
  // Dense blocks go byte by byte; the walk, which costs per escape and
  // mispredicts where the walk ends, wins below three escapes.
  if ((m & nonAsciiMask(p)) == 0 && atLeastThreeSet(m)) {
    encodeEachByte(p, w);
    return kLanes;
  }
  std::size_t done = 0;  // bytes of the block written so far
  copyLanes(w, p);
  do {
    const std::size_t i = static_cast<std::size_t>(std::countr_zero(m));
    m &= m - 1;
    const Byte c = p[i];
    if (c >= 0x80) {
      if constexpr (!kValid) {
        w += i - done;
        return i;
      }
      // Valid text: c is 0xE2, two more bytes of its sequence follow.
      if (!isJsLineSeparator(p + i)) continue;
      w += i - done;
      std::memcpy(w, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      w += 6;
      done = i + 3;
    } else {
      w += i - done;
      std::memcpy(w, &kEscapes[c], sizeof(Escape));
      w += kEscapes[c].size;
      done = i + 1;
    }
    if (done < kLanes) copyLanes(w, p + done);
  } while (m != 0);
  if (done >= kLanes) return done;
  w += kLanes - done;
  return kLanes;
}

// Encodes what starts at p, a byte >= 0x80 of text not known to be valid:
// a run of valid sequences copied as they are, up to an ASCII byte or one
// sequence that is escaped (U+2028, U+2029) or one invalid byte (\ufffd).
// Writes at most 5 bytes more than it consumes.
[[gnu::always_inline]] inline const Byte* encodeNonAscii(const Byte* p, const Byte* end, char*& w) {
  // Text in most scripts is a long run of multi-byte sequences.
  while (p < end && *p >= 0x80) {
    const std::size_t n = utf8SequenceLength(p, end);
    if (n == 0) {
      std::memcpy(w, "\\ufffd", 6);
      w += 6;
      return p + 1;
    }
    if (n == 3 && isJsLineSeparator(p)) {
      std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      w += 6;
      return p + 3;
    }
    w[0] = static_cast<char>(p[0]);
    w[1] = static_cast<char>(p[1]);
    if (n > 2) w[2] = static_cast<char>(p[2]);
    if (n > 3) w[3] = static_cast<char>(p[3]);
    w += n;
    p += n;
  }
  return p;
}

// Where appendJsonString writes: a pointer into space sized ahead, as one
// append call per escape would cost more than the escape. Kept in locals,
// never behind a pointer the written bytes could alias.
struct Room {
  char* w;
  char* limit;
  std::size_t base;  // where in `out` this append started
};

// Grows by what is needed now and an eighth of what this append wrote so
// far: few steps for text that escapes throughout, and, as resizing fills
// the space (and so faults its pages in), little filled space left unused
// past the end. std::string itself reallocates geometrically.
[[gnu::noinline]] Room growRoom(std::string& out, Room room, std::size_t need) {
  const std::size_t at = static_cast<std::size_t>(room.w - out.data());
  out.resize(at + need + (at - room.base) / 8);
  return Room{out.data() + at, out.data() + out.size(), room.base};
}

// Makes sure `need` bytes fit at room.w, growing `out`, which room is in.
inline void ensureRoom(std::string& out, Room& room, std::size_t need) {
  if (static_cast<std::size_t>(room.limit - room.w) < need) room = growRoom(out, room, need);
}

#ifdef OZO_WIRE_SSE2
// For each set of bytes to drop from 8 (bit i for byte i): the indices of
// the bytes kept, in order, as a byte shuffle takes them, and their count.
constexpr std::array<std::uint64_t, 256> kKeptIndices = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned drop = 0; drop < 256; ++drop) {
    unsigned n = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if ((drop >> i & 1) == 0) t[drop] |= std::uint64_t{i} << (8 * n++);
    }
  }
  return t;
}();
constexpr std::array<std::uint8_t, 256> kKeptCount = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned drop = 0; drop < 256; ++drop) t[drop] = static_cast<std::uint8_t>(8 - std::popcount(drop));
  return t;
}();

// For each set of 8 bytes to escape with a backslash (bit i for byte i):
// the byte shuffle that spreads the 8 bytes out and puts index 8, where the
// shuffle finds a backslash, before each escaped one.
constexpr std::array<std::array<std::uint8_t, 16>, 256> kBackslashSpreads = [] {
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

// Writes the 16 bytes of v, those in `quoted` (bit i for byte i) after a
// backslash, and advances w past them: one byte shuffle per half.
// kPopcnt: counted by the instruction, not looked up.
template <bool kPopcnt = false>
OZO_AVX2_INLINE void spreadBackslashBlock(__m128i v, std::uint32_t quoted, char*& w) {
  const __m128i backslashes = _mm_set1_epi8('\\');
  const std::uint32_t low = quoted & 0xFF;
  const std::uint32_t high = quoted >> 8 & 0xFF;
  const auto spread = [](std::uint32_t escape) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBackslashSpreads[escape].data()));
  };
  const auto spreadSize = [](std::uint32_t escape) -> std::size_t {
    if constexpr (kPopcnt) return 8 + static_cast<std::size_t>(__builtin_popcount(escape));
    return 16 - kKeptCount[escape];
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(_mm_unpacklo_epi64(v, backslashes), spread(low)));
  w += spreadSize(low);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(_mm_unpackhi_epi64(v, backslashes), spread(high)));
  w += spreadSize(high);
}

// From p, in text that holds no bytes >= 0x80 or is valid UTF-8, encodes
// block after block for as long as the only bytes to escape are '"' and
// '\\', which escape as themselves after a backslash: one byte shuffle per
// half block spreads them out, instead of a store per byte or per escape,
// and escaped JSON is dense with them. Stops before a block when the room
// before `limit` could not hold it doubled, on top of one byte per byte up
// to room_end and the closing quote. Returns where it stopped, in values:
// a pointer to the caller's p would have it reloaded after every store.
struct Spread {
  const Byte* p;
  Room room;
};

template <bool kValid>
__attribute__((target("avx2"))) Spread spreadBackslashEscapes(const Byte* p, const Byte* stop, const Byte* room_end,
                                                                Room room) {
  while (p < stop && room.limit - room.w > (room_end - p) + 1 + static_cast<std::ptrdiff_t>(kLanes)) {
    const std::uint32_t quoted = quotedMask(p);
    if (encodeStopMask<kValid>(p) != quoted) break;
    spreadBackslashBlock(loadLanes(p), quoted, room.w);
    p += kLanes;
  }
  return {p, room};
}

// '<', '>' and '&'.
inline std::uint32_t markupMask(__m128i v) {
  return laneMask(
      _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
}

// The most escapes of 8 bytes that spreadHexEscapes takes: their 28 bytes
// fit two vectors.
constexpr int kMaxHexSpread = 4;

// For each set of up to kMaxHexSpread of 8 bytes to write as \u00XX (bit i
// for byte i): the byte shuffle that spreads the 8 bytes out and builds
// each escape around it. Indices 0 to 7 take the bytes and 8 + i the high
// digit of byte i; with bit 7 set, 0x80 + i take the low digit of byte i,
// and 0x88 to 0x8A the escape's "\\u0".
constexpr std::array<std::array<std::uint8_t, 32>, 256> kHexSpreads = [] {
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

// Writes 8 bytes spread by kHexSpreads[escape] from `bytes` (the bytes in
// lanes 0 to 7, their high digits in 8 to 15) and `digits` (their low
// digits, then "\\u0"), 32 bytes in all, and advances w past the spread.
OZO_AVX2_INLINE void spreadHexHalf(__m128i bytes, __m128i digits, std::uint32_t escape, char*& w) {
  const auto* spread = reinterpret_cast<const __m128i*>(kHexSpreads[escape].data());
  for (int i = 0; i < 2; ++i) {
    const __m128i indices = _mm_loadu_si128(spread + i);
    const __m128i out = _mm_or_si128(
        _mm_shuffle_epi8(bytes, indices),
        _mm_shuffle_epi8(digits, _mm_xor_si128(indices, _mm_set1_epi8(static_cast<char>(0x80)))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w) + i, out);
  }
  // 8 bytes, and 5 more for each escape.
  w += 48 - 5 * kKeptCount[escape];
}

// As spreadBackslashEscapes, for blocks whose only bytes to escape are
// '<', '>' and '&', at most kMaxHexSpread in each half: markup, where a
// stop at each would cost more than the shuffles that spread every byte.
// Stops before a block when the room beyond one byte per byte and the
// closing quote is under 3 * kLanes: a block grows by 40 bytes at most, and
// its last stores run 4 past that.
template <bool kValid>
__attribute__((target("avx2"))) Spread spreadHexEscapes(const Byte* p, const Byte* stop,
                                                        const Byte* room_end, Room room) {
  const __m128i hex_digits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kHexDigits));
  const __m128i prefixes =
      _mm_setr_epi8('\\', 'u', '0', 0, 0, 0, 0, 0, '\\', 'u', '0', 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  while (p < stop &&
         room.limit - room.w > (room_end - p) + 1 + static_cast<std::ptrdiff_t>(3 * kLanes)) {
    const __m128i v = loadLanes(p);
    const std::uint32_t markup = markupMask(v);
    if (encodeStopMask<kValid>(p) != markup) break;
    const std::uint32_t low = markup & 0xFF;
    const std::uint32_t high = markup >> 8;
    if (kKeptCount[low] < 8 - kMaxHexSpread || kKeptCount[high] < 8 - kMaxHexSpread) break;
    const __m128i high_digits =
        _mm_shuffle_epi8(hex_digits, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
    const __m128i low_digits = _mm_shuffle_epi8(hex_digits, _mm_and_si128(v, nibble));
    spreadHexHalf(_mm_unpacklo_epi64(v, high_digits), _mm_unpacklo_epi64(low_digits, prefixes), low,
                  room.w);
    spreadHexHalf(_mm_unpackhi_epi64(v, high_digits), _mm_unpackhi_epi64(low_digits, prefixes),
                  high, room.w);
    p += kLanes;
  }
  return {p, room};
}
#endif

#ifdef OZO_WIRE_SSE2
// encodeStopMask for the 64 bytes of v.
template <bool kValid>
[[gnu::always_inline]] __attribute__((target(OZO_WIRE_AVX512_TARGET))) inline Mask64 encodeStopMask64(__m512i v) {
  // '"' and '&' differ only in bit 2, '<' and '>' only in bit 1.
  Mask64 m = _mm512_cmpeq_epi8_mask(_mm512_or_si512(v, bytes(0x04)), bytes('&')) |
             _mm512_cmpeq_epi8_mask(_mm512_or_si512(v, bytes(0x02)), bytes('>')) |
             _mm512_cmpeq_epi8_mask(v, bytes('\\'));
  if constexpr (kValid) {
    m |= _mm512_cmplt_epu8_mask(v, bytes(0x20)) | _mm512_cmpeq_epi8_mask(v, bytes(static_cast<char>(0xE2)));
  } else {
    m |= _mm512_cmplt_epi8_mask(v, bytes(0x20));
  }
  return m;
}
#endif

#ifdef OZO_WIRE_SSE2
// kHexSpreads for one byte permute over a 64-byte source: the block's 16
// bytes, their high digits, their low digits, "\\u0" (lanes 0, 16, 32 and
// 48 on); the second table for a block's second half.
constexpr std::array<std::array<std::array<std::uint8_t, 32>, 256>, 2> kHexPermutes = [] {
  std::array<std::array<std::array<std::uint8_t, 32>, 256>, 2> t{};
  for (unsigned half = 0; half < 2; ++half) {
    for (unsigned escape = 0; escape < 256; ++escape) {
      for (unsigned k = 0; k < 32; ++k) {
        const unsigned index = kHexSpreads[escape][k];
        const unsigned lane = index >= 0x88   ? 48 + (index - 0x88)
                              : index >= 0x80 ? 32 + 8 * half + (index - 0x80)
                              : index >= 8    ? 16 + 8 * half + (index - 8)
                                              : 8 * half + index;
        t[half][escape][k] = static_cast<std::uint8_t>(lane);
      }
    }
  }
  return t;
}();

// Writes half `half` of 16 bytes spread by kHexPermutes (32 bytes in all)
// and advances w past the spread: 8 bytes, and 5 more for each escape.
// `bytes` has the bytes and their high digits, `digits` their low digits
// and "\\u0", as kHexPermutes' lanes take them from two 32-byte halves.
[[gnu::always_inline]] __attribute__((target(OZO_WIRE_AVX512_TARGET))) inline void spreadHexHalfAvx512(
    __m256i bytes, __m256i digits, unsigned half, std::uint32_t escape, char*& w) {
  const __m256i indices = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kHexPermutes[half][escape].data()));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), _mm256_permutex2var_epi8(bytes, indices, digits));
  w += 8 + 5 * std::popcount(escape);
}

// Writes the 16 bytes of a 64-byte block `v` that `quarter` picks (as
// 8-byte lanes of v and high, then of low and prefixes), spread.
[[gnu::always_inline]] __attribute__((target(OZO_WIRE_AVX512_TARGET))) inline void spreadHexQuarterAvx512(
    __m512i v, __m512i high, __m512i low, __m512i prefixes, __m512i quarter, std::uint32_t markup, char*& w) {
  const __m256i bytes = lowHalf(_mm512_permutex2var_epi64(v, quarter, high));
  const __m256i digits = lowHalf(_mm512_permutex2var_epi64(low, quarter, prefixes));
  spreadHexHalfAvx512(bytes, digits, 0, markup & 0xFF, w);
  spreadHexHalfAvx512(bytes, digits, 1, markup >> 8 & 0xFF, w);
}

// The hex digits, and the start of a \\u escape, in each 16-byte lane.
constexpr std::array<Byte, 64> kHexDigitLanes = [] {
  std::array<Byte, 64> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<Byte>(kHexDigits[i % 16]);
  return t;
}();
constexpr std::array<Byte, 64> kEscapePrefixLanes = [] {
  std::array<Byte, 64> t{};
  for (std::size_t lane = 0; lane < t.size(); lane += 16) {
    t[lane] = '\\';
    t[lane + 1] = 'u';
    t[lane + 2] = '0';
  }
  return t;
}();

// Room a 64-byte block of markup needs beyond one byte per byte: it grows
// by 160 bytes at most, and its last store runs 24 past that.
constexpr std::size_t kHexBlockRoom = 3 * 64;

// spreadHexEscapes for AVX-512 processors: the masks and digits of 64
// bytes at a time, each half of each 16 spread by one byte permute instead
// of four shuffles, then spreadHexEscapes for what is left. Stops where it
// would.
template <bool kValid>
__attribute__((target(OZO_WIRE_AVX512_TARGET))) Spread spreadHexEscapesAvx512(const Byte* p, const Byte* stop,
                                                                          const Byte* room_end, Room room) {
  const __m512i hex_digits = load(kHexDigitLanes.data());
  const __m512i prefixes = load(kEscapePrefixLanes.data());
  const __m512i nibble = bytes(0x0F);
  // Quarter q's bytes, then the same lanes of the digits.
  const __m512i quarter0 = _mm512_setr_epi64(0, 1, 8, 9, 0, 1, 8, 9);
  const __m512i quarter1 = _mm512_setr_epi64(2, 3, 10, 11, 2, 3, 10, 11);
  const __m512i quarter2 = _mm512_setr_epi64(4, 5, 12, 13, 4, 5, 12, 13);
  const __m512i quarter3 = _mm512_setr_epi64(6, 7, 14, 15, 6, 7, 14, 15);
  while (stop - p >= 64 &&
         room.limit - room.w > (room_end - p) + 1 + static_cast<std::ptrdiff_t>(kHexBlockRoom)) {
    const __m512i v = load(p);
    const Mask64 markup = _mm512_cmpeq_epi8_mask(_mm512_or_si512(v, bytes(0x02)), bytes('>')) |
                          _mm512_cmpeq_epi8_mask(v, bytes('&'));
    const Mask64 others = encodeStopMask64<kValid>(v) & ~markup;
    // Groups of 8 with more escapes than a spread takes, as the first
    // byte of each.
    const __m512i counts = _mm512_sad_epu8(_mm512_maskz_mov_epi8(markup, bytes(1)), _mm512_setzero_si512());
    const Mask64 crowded = _pdep_u64(_mm512_cmpgt_epu64_mask(counts, _mm512_set1_epi64(kMaxHexSpread)),
                                     0x0101010101010101);
    const __m512i high = _mm512_shuffle_epi8(hex_digits, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble));
    const __m512i low = _mm512_shuffle_epi8(hex_digits, _mm512_and_si512(v, nibble));
    const auto quarterMarkup = [markup](int q) { return static_cast<std::uint32_t>(markup >> (16 * q)); };
    if ((others | crowded) == 0) {
      spreadHexQuarterAvx512(v, high, low, prefixes, quarter0, quarterMarkup(0), room.w);
      spreadHexQuarterAvx512(v, high, low, prefixes, quarter1, quarterMarkup(1), room.w);
      spreadHexQuarterAvx512(v, high, low, prefixes, quarter2, quarterMarkup(2), room.w);
      spreadHexQuarterAvx512(v, high, low, prefixes, quarter3, quarterMarkup(3), room.w);
      p += 64;
      continue;
    }
    // Up to the first quarter that holds what the spread does not take.
    const int whole = std::countr_zero(others | crowded) / 16;
    if (whole > 0) spreadHexQuarterAvx512(v, high, low, prefixes, quarter0, quarterMarkup(0), room.w);
    if (whole > 1) spreadHexQuarterAvx512(v, high, low, prefixes, quarter1, quarterMarkup(1), room.w);
    if (whole > 2) spreadHexQuarterAvx512(v, high, low, prefixes, quarter2, quarterMarkup(2), room.w);
    return {p + 16 * whole, room};
  }
  // The last blocks before `stop`, or those the room left holds.
  return spreadHexEscapes<kValid>(p, stop, room_end, room);
}
#endif

#ifdef OZO_WIRE_SSE2
// Room a 64-byte block of escaped JSON needs beyond one byte per byte: it
// grows by 64 bytes at most, and its last store runs 8 past that.
constexpr std::size_t kBackslashBlockRoom = 2 * 64;

// spreadBackslashEscapes for AVX-512 processors: the masks of 64 bytes at
// a time, then that for what is left. Stops where it would.
template <bool kValid>
__attribute__((target(OZO_WIRE_AVX512_TARGET))) Spread spreadBackslashEscapesAvx512(const Byte* p, const Byte* stop,
                                                                                const Byte* room_end, Room room) {
  while (stop - p >= 64 &&
         room.limit - room.w > (room_end - p) + 1 + static_cast<std::ptrdiff_t>(kBackslashBlockRoom)) {
    const __m512i v = load(p);
    const Mask64 quoted = _mm512_cmpeq_epi8_mask(v, bytes('"')) | _mm512_cmpeq_epi8_mask(v, bytes('\\'));
    const Mask64 others = encodeStopMask64<kValid>(v) & ~quoted;
    const auto quarter = [quoted](int q) { return static_cast<std::uint32_t>(quoted >> (16 * q)); };
    if (others == 0) {
      spreadBackslashBlock<true>(laneOf<0>(v), quarter(0), room.w);
      spreadBackslashBlock<true>(laneOf<1>(v), quarter(1), room.w);
      spreadBackslashBlock<true>(laneOf<2>(v), quarter(2), room.w);
      spreadBackslashBlock<true>(laneOf<3>(v), quarter(3), room.w);
      p += 64;
      continue;
    }
    // Up to the first quarter that holds other bytes to escape.
    const int whole = std::countr_zero(others) / 16;
    if (whole > 0) spreadBackslashBlock<true>(laneOf<0>(v), quarter(0), room.w);
    if (whole > 1) spreadBackslashBlock<true>(laneOf<1>(v), quarter(1), room.w);
    if (whole > 2) spreadBackslashBlock<true>(laneOf<2>(v), quarter(2), room.w);
    return {p + 16 * whole, room};
  }
  // The last blocks before `stop`, or those the room left holds.
  return spreadBackslashEscapes<kValid>(p, stop, room_end, room);
}
#endif

#ifdef OZO_WIRE_SSE2
// For encodeBlocks on AVX-512 processors: copies 64-byte blocks of text
// that needs no escaping, as encodeStopMask finds none, while a whole
// block starts 64 bytes or more before `stop`; the room kept for one byte
// per byte covers them.
template <bool kValid>
__attribute__((target(OZO_WIRE_AVX512_TARGET))) Spread copyPlainAvx512(const Byte* p, const Byte* stop, Room room) {
  while (stop - p >= 64) {
    const __m512i v = load(p);
    if (encodeStopMask64<kValid>(v) != 0) break;
    _mm512_storeu_si512(static_cast<void*>(room.w), v);
    room.w += 64;
    p += 64;
  }
  return {p, room};
}
#endif

// Encodes the blocks that start before `stop`, reading up to
// stop + kEncodeReadAhead - 2; `end` is where the text ends. Invariant: the
// room left holds one byte per byte from p to room_end, and the closing
// quote; whatever may grow first makes sure of more. Returns where it
// stopped, at most kLanes + 2 bytes past `stop` and never past `end`.
// kShuffle: for AVX2 processors, inlined only into encodeBlocksAvx2 and
// encodeBlocksAvx512; kWide: plain text 64 bytes at a time, for AVX-512
// processors, inlined only into encodeBlocksAvx512.
template <bool kValid, bool kShuffle, bool kWide = false>
[[gnu::always_inline]] inline const Byte* encodeBlocks(const Byte* p, const Byte* stop, const Byte* end,
                                                       const Byte* room_end, std::string& out, Room& room) {
  // A local copy: the caller's could be aliased by every byte written.
  Room r = room;
  while (p < stop) {
    std::uint32_t m;
    // Plain text in a loop of its own, kept tight; a long stretch of it
    // (four blocks in a row) goes on 64 bytes at a time where it can.
    [[maybe_unused]] int plain_blocks = 0;
    while ((m = encodeStopMask<kValid>(p)) == 0) {
      copyLanes(r.w, p);
      r.w += kLanes;
      p += kLanes;
      if (p >= stop) break;
#ifdef OZO_WIRE_SSE2
      if constexpr (kWide) {
        if (++plain_blocks == 4) {
          const Spread s = copyPlainAvx512<kValid>(p, stop, r);
          p = s.p;
          r = s.room;
          if (p >= stop) break;
        }
      }
#endif
    }
    if (m == 0) break;
#ifdef OZO_WIRE_SSE2
    if constexpr (kShuffle) {
      Spread s{p, r};
      if (m == quotedMask(p)) {
        if constexpr (kWide) {
          // Escaped JSON runs long: room enough for whole 64-byte blocks.
          ensureRoom(out, r, static_cast<std::size_t>(room_end - p) + 1 + kBackslashBlockRoom + 1);
          s = spreadBackslashEscapesAvx512<kValid>(p, stop, room_end, r);
        } else {
          s = spreadBackslashEscapes<kValid>(p, stop, room_end, r);
        }
      } else if (m == markupMask(loadLanes(p))) {
        if constexpr (kWide) {
          // Markup runs long: room enough for whole 64-byte blocks, or it
          // would go on 16 bytes at a time.
          ensureRoom(out, r, static_cast<std::size_t>(room_end - p) + 1 + kHexBlockRoom + 1);
          s = spreadHexEscapesAvx512<kValid>(p, stop, room_end, r);
        } else {
          s = spreadHexEscapes<kValid>(p, stop, room_end, r);
        }
      }
      if (s.p != p) {
        p = s.p;
        r = s.room;
        continue;
      }
    }
#endif
    ensureRoom(out, r, static_cast<std::size_t>(room_end - p) + 1 + kEncodeBlockRoom);
    const std::size_t n = encodeEscapingBlock<kValid>(p, m, r.w);
    p += n;
    // What the block left of kEncodeBlockRoom covers encodeNonAscii's growth.
    if (!kValid && n < kLanes) p = encodeNonAscii(p, end, r.w);
  }
  room = r;
  return p;
}

#ifdef OZO_WIRE_SSE2
// The same loop built for AVX2, so that the byte shuffle is inlined into it:
// a call from the loop built for any processor slows its every block.
template <bool kValid>
__attribute__((target("avx2"))) const Byte* encodeBlocksAvx2(const Byte* p, const Byte* stop, const Byte* end,
                                                              const Byte* room_end, std::string& out, Room& room) {
  return encodeBlocks<kValid, true>(p, stop, end, room_end, out, room);
}

// The same again built for AVX-512 processors, where the compiler's own
// use of their instructions makes escaped JSON encode faster by half
// (measured; a 32-byte spread by byte compression was slower still).
template <bool kValid>
__attribute__((target(OZO_WIRE_AVX512_TARGET))) const Byte* encodeBlocksAvx512(const Byte* p, const Byte* stop,
                                                                          const Byte* end, const Byte* room_end,
                                                                          std::string& out, Room& room) {
  return encodeBlocks<kValid, true, true>(p, stop, end, room_end, out, room);
}
#endif

// Encodes all of [p, end): the blocks in place, then the last bytes through
// the same blocks from a copy padded with plain bytes, whose one-for-one
// output is then taken back.
template <bool kValid>
void encodeText(const Byte* p, const Byte* end, std::string& out, Room& room) {
  if (static_cast<std::size_t>(end - p) >= kEncodeReadAhead) {
#ifdef OZO_WIRE_SSE2
    if (hasAvx512Vbmi2()) {
      p = encodeBlocksAvx512<kValid>(p, end - (kEncodeReadAhead - 1), end, end, out, room);
    } else if (hasAvx2()) {
      p = encodeBlocksAvx2<kValid>(p, end - (kEncodeReadAhead - 1), end, end, out, room);
    } else {
      p = encodeBlocks<kValid, false>(p, end - (kEncodeReadAhead - 1), end, end, out, room);
    }
#else
    p = encodeBlocks<kValid, false>(p, end - (kEncodeReadAhead - 1), end, end, out, room);
#endif
  }
  Byte tail[kEncodeTailRoom];
  std::memset(tail, 'a', sizeof tail);
  const Byte* const tail_end = std::copy(p, end, tail);
  ensureRoom(out, room, sizeof tail + 1);
  const Byte* q = encodeBlocks<kValid, false>(tail, tail_end, tail_end, tail + sizeof tail, out, room);
  room.w -= q - tail_end;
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

// A string decoded where the line holds it: `view` shows its bytes, in the
// line or, when it holds bytes that are not valid UTF-8 (whose
// replacements are longer than they are), in `fallback`.
struct InPlaceString {
  std::span<char>* view;
  std::string* fallback;
};

// How a known key's value is stored.
struct Field {
  enum Kind : std::uint8_t { kString, kStringInPlace, kInt64, kBool };
  std::string_view name;
  Kind kind;
  void* target;  // std::string*, InPlaceString*, std::int64_t* or bool*, after kind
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
  // The first byte tells apart the names of one length, as a call to
  // compare each would cost more than the rest of the key's decoding.
  for (const Field& f : fields) {
    if (f.name.size() == key.size() && !key.empty() && f.name[0] == key[0] && f.name == key) return &f;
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
  // For kStringInPlace fields, which are decoded over the line's bytes.
  explicit Reader(std::span<char> line)
      : p_(reinterpret_cast<const Byte*>(line.data())),
        end_(p_ + line.size()),
        line_(p_),
        writable_(line.data()) {}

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
  bool readStringInPlace(const InPlaceString& target);
  bool restIsValidUtf8(const Byte* from);
  bool readValidString(const Byte* from, std::string& out);
  bool readStringThroughLine(std::string& out);
  bool decodeValidAt(const Byte* from, char*& w);
  template <bool kShuffle, bool kWide>
  bool decodeValid(const Byte* from, char*& w);
#ifdef OZO_WIRE_SSE2
  bool decodeValidAvx2(const Byte* from, char*& w);
  bool decodeValidAvx512(const Byte* from, char*& w);
#endif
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
  // The line's first byte and its writable alias, for a Reader over a
  // mutable line; else null.
  const Byte* line_ = nullptr;
  char* writable_ = nullptr;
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
    type_error_ += field->kind == Field::kInt64  ? "int64"
                   : field->kind == Field::kBool ? "bool"
                                                 : "string";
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
  p_ = scanStringStart<true>(p_, end_);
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

// Inside a string of valid UTF-8: copies a block at a time from p to w up
// to the first '"', '\\' or control byte, and returns it. Room for end - p
// bytes at w is the caller's to guarantee. w may also trail p in the same
// buffer (decoding in place): a whole block is stored only where it covers
// no byte still to be read, which after the first few escapes of a string
// is everywhere.
inline const Byte* copyStringPlain(const Byte* p, const Byte* end, char*& w) {
  while (static_cast<std::size_t>(end - p) >= kLanes) {
    const std::uint32_t m = stringStopMask(p);
    if (m == 0) {
      copyLanes(w, p);
      p += kLanes;
      w += kLanes;
      continue;
    }
    const int k = std::countr_zero(m);
    // Unrelated buffers are all but never this close; if they are, the
    // exact copy is merely slower.
    if (reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(w) >= kLanes) {
      copyLanes(w, p);
    } else {
      std::memmove(w, p, static_cast<std::size_t>(k));
    }
    w += k;
    return p + k;
  }
  while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) *w++ = static_cast<char>(*p++);
  return p;
}

// The value of four hex digits at p, or -1.
inline int hex4(const Byte* p) {
  const int a = kHexValue[p[0]], b = kHexValue[p[1]], c = kHexValue[p[2]], d = kHexValue[p[3]];
  if ((a | b | c | d) < 0) return -1;
  return a << 12 | b << 8 | c << 4 | d;
}

// p is at a backslash. Decodes a two-character escape or a \u escape of
// anything but a surrogate, and returns true; else leaves everything to
// Reader::escape, which also reports errors. Works on the caller's locals:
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

#ifdef OZO_WIRE_SSE2
// The backslashes that start an escape in a block that starts outside any.
// In a run of backslashes every other one does, counted from the run's
// first: adding the first's bit to a run that starts on an even bit clears
// the run, which tells it from one that starts on an odd bit.
inline std::uint32_t escapeLeads(std::uint32_t backslashes) {
  constexpr std::uint32_t kEven = 0x55555555;
  const std::uint32_t b = backslashes;
  const std::uint32_t run_starts = b & ~(b << 1);
  return b & ((b + (run_starts & kEven)) ^ kEven);
}

struct Decoded {
  const Byte* p;
  char* w;
};

// From p, in a string of valid UTF-8 and outside any escape, decodes block
// after block for as long as each holds no '"' or control byte of its own
// and only the escapes \\, \" and \/: dropping their backslashes is then
// all there is to do, one byte shuffle per half block instead of a stop per
// escape, which escaped JSON is dense with. A backslash in a block's last
// byte that starts an escape is dropped there and read again as the next
// block's first. Returns where it stopped. Room as for copyStringPlain.
__attribute__((target("avx2"))) Decoded dropVerbatimEscapes(const Byte* p, const Byte* end, char* w) {
  while (static_cast<std::size_t>(end - p) >= kLanes) {
    const __m128i v = loadLanes(p);
    const __m128i backslashes = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i quotes = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const std::uint32_t leads = escapeLeads(laneMask(backslashes));
    const std::uint32_t escaped = leads << 1;
    const std::uint32_t ends = laneMask(_mm_or_si128(quotes, controlLanes(v)));
    const std::uint32_t verbatim =
        laneMask(_mm_or_si128(_mm_or_si128(backslashes, quotes), _mm_cmpeq_epi8(v, _mm_set1_epi8('/'))));
    if ((ends & ~escaped) != 0 || (escaped & ~verbatim & 0xFFFF) != 0) break;
    const std::uint32_t low = leads & 0xFF;
    const std::uint32_t high = leads >> 8 & 0xFF;
    const __m128i low_indices = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kKeptIndices[low]));
    const __m128i high_indices = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kKeptIndices[high]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(v, low_indices));
    w += kKeptCount[low];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(_mm_srli_si128(v, 8), high_indices));
    w += kKeptCount[high];
    p += kLanes - (leads >> (kLanes - 1));
  }
  return {p, w};
}

// The bytes decodeHexEscapes takes at a time, and the most it reads from
// a block's start: an escape that starts in a block's last byte ends five
// bytes past it.
constexpr std::size_t kHexBlock = 32;
constexpr std::size_t kHexReadAhead = kHexBlock + 5;

OZO_AVX2_INLINE __m256i load32(const Byte* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
OZO_AVX2_INLINE __m256i splat32(int c) { return _mm256_set1_epi8(static_cast<char>(c)); }
// A table for a byte shuffle, in both halves.
OZO_AVX2_INLINE __m256i table32(const std::array<std::uint8_t, 16>& t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}
// Whether each byte of v is at most n, unsigned.
OZO_AVX2_INLINE __m256i atMost32(__m256i v, __m256i n) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(v, n), v);
}

// What follows a backslash in a two-character escape, told by one byte
// shuffle on the low nibble and one on the high: each character has a bit
// of its own, set in the entries of both its nibbles.
constexpr std::string_view kSimpleEscapeLetters = "\"/\\bfnrt";
constexpr std::array<std::array<std::uint8_t, 16>, 2> kSimpleEscapeClasses = [] {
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
constexpr std::array<std::array<std::uint8_t, 16>, 2> kSimpleEscapeValues = [] {
  std::array<std::array<std::uint8_t, 16>, 2> t{};
  const auto value = [](char c) {
    return static_cast<std::uint8_t>(kSimpleEscape[static_cast<Byte>(c)]);
  };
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

// decodeHexEscapes for a block with other escapes than \u00XX of ASCII
// (`hex` has the lanes where one starts, and `hex_value` its value), or
// with '"' or control bytes (`stops`): each backslash that starts an escape
// must start one of those or a two-character escape, and each stop must be
// escaped. Puts each escape's value in its backslash's lane of `decoded`
// and returns the lanes its other bytes take, counted from the block's
// start; or 0 when the block is not for the shuffle.
OZO_AVX2_INLINE std::uint64_t decodeMixedEscapes(__m256i v, __m256i letter, __m256i hex,
                                                 __m256i hex_value, std::uint32_t backslashes,
                                                 std::uint32_t stops, __m256i& decoded) {
  const std::uint32_t leads = escapeLeads(backslashes);
  const __m256i letter_low = _mm256_and_si256(letter, splat32(0x0F));
  const __m256i letter_high = _mm256_and_si256(_mm256_srli_epi16(letter, 4), splat32(0x0F));
  const __m256i simple =
      _mm256_and_si256(_mm256_shuffle_epi8(table32(kSimpleEscapeClasses[0]), letter_low),
                       _mm256_shuffle_epi8(table32(kSimpleEscapeClasses[1]), letter_high));
  const std::uint32_t hex_leads = leads & static_cast<std::uint32_t>(_mm256_movemask_epi8(hex));
  const std::uint32_t simple_leads =
      leads & ~static_cast<std::uint32_t>(
                  _mm256_movemask_epi8(_mm256_cmpeq_epi8(simple, _mm256_setzero_si256())));
  // Escapes do not overlap, so neither do the products.
  const std::uint64_t escaped = std::uint64_t{hex_leads} * 0x3E | std::uint64_t{simple_leads} << 1;
  if ((hex_leads | simple_leads) != leads || (stops & ~static_cast<std::uint32_t>(escaped)) != 0) {
    return 0;
  }
  const __m256i simple_value =
      _mm256_xor_si256(_mm256_shuffle_epi8(table32(kSimpleEscapeValues[0]), letter_low),
                       _mm256_shuffle_epi8(table32(kSimpleEscapeValues[1]), letter_high));
  // Byte k of leads to lanes 8k to 8k + 7, then bit i of each to lane i.
  const __m256i bytes =
      _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(leads)),
                          _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                           2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i bits = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
  const __m256i lead_lanes = _mm256_cmpeq_epi8(_mm256_and_si256(bytes, bits), bits);
  decoded = _mm256_blendv_epi8(v, _mm256_blendv_epi8(simple_value, hex_value, hex), lead_lanes);
  return escaped;
}

// v, whose value the compiler then no longer knows.
OZO_AVX2_INLINE __m256i opaque(__m256i v) {
  asm("" : "+x"(v));
  return v;
}

// From p, a backslash in a string of valid UTF-8 outside any escape,
// decodes block after block of kHexBlock bytes for as long as each block's
// escapes are \u00XX of ASCII characters, as markup's '<', '>' and '&' are
// sent, or two-character escapes, and it holds no '"' or control byte
// unescaped: every lane gets the value of a \u escape starting there at
// once, and byte shuffles keep the plain bytes and each escape's value,
// instead of a stop per escape. An escape at a block's end runs into the
// next block, which drops what is left of it. Anything else, errors
// included, is left to the caller. Returns where it stopped. Room as for
// copyStringPlain.
//
// Also safe when w points into the input at or before p, as it does when
// decoding in place. Each block's bytes, and the five after it, are loaded
// before any of its output is stored; the output is at most kHexBlock
// bytes, stored 8 at a time within kHexBlock bytes from w; and each block
// moves p on by kHexBlock. So no store reaches the next block, whose bytes
// are read after it, and w stays at or before p.
__attribute__((target("avx2"))) Decoded decodeHexEscapes(const Byte* p, const Byte* end, char* w) {
  // Opaque, or GCC builds each constant anew in every block, with three
  // instructions, as the loop needs more of them than there are registers.
  const __m256i backslash = opaque(splat32('\\'));
  const __m256i quote = opaque(splat32('"'));
  const __m256i max_control = opaque(splat32(0x1F));
  const __m256i u = opaque(splat32('u'));
  const __m256i zero = opaque(splat32('0'));
  const __m256i a = opaque(splat32('a'));
  const __m256i bit5 = opaque(splat32(0x20));
  const __m256i five = opaque(splat32(5));
  const __m256i nine = opaque(splat32(9));
  const __m256i low_nibble = opaque(splat32(0x0F));
  const __m256i octal_digit = opaque(splat32(0xF8));
  const __m256i high_bits = opaque(splat32(0x70));
  // The lanes at a block's start that end an escape of the block before.
  std::uint32_t carried = 0;
  while (static_cast<std::size_t>(end - p) >= kHexReadAhead) {
    const __m256i v = load32(p);
    const __m256i letter = load32(p + 1);
    // At each lane, the two hex digits of a \u escape starting there.
    const __m256i high = load32(p + 4);
    const __m256i low = load32(p + 5);
    const __m256i backslash_lanes = _mm256_cmpeq_epi8(v, backslash);
    // Letters fold to lower case with bit 5, which digits already have.
    const __m256i low_letter = atMost32(_mm256_sub_epi8(_mm256_or_si256(low, bit5), a), five);
    const __m256i hex_low = _mm256_or_si256(low_letter, atMost32(_mm256_sub_epi8(low, zero), nine));
    // '0' to '7': an ASCII character.
    const __m256i ascii_high = _mm256_cmpeq_epi8(_mm256_and_si256(high, octal_digit), zero);
    const __m256i hex = _mm256_and_si256(
        _mm256_and_si256(_mm256_and_si256(backslash_lanes, _mm256_cmpeq_epi8(letter, u)),
                         _mm256_and_si256(_mm256_cmpeq_epi8(load32(p + 2), zero),
                                          _mm256_cmpeq_epi8(load32(p + 3), zero))),
        _mm256_and_si256(ascii_high, hex_low));
    // 'a' to 'f' and 'A' to 'F' end in 1 to 6.
    const __m256i hex_value = _mm256_or_si256(
        _mm256_and_si256(_mm256_slli_epi16(high, 4), high_bits),
        _mm256_add_epi8(_mm256_and_si256(low, low_nibble), _mm256_and_si256(low_letter, nine)));
    // The bytes carried over are an escape's, already checked.
    const std::uint32_t backslashes =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(backslash_lanes)) & ~carried;
    const std::uint32_t hexes = static_cast<std::uint32_t>(_mm256_movemask_epi8(hex)) & ~carried;
    // '"' and control bytes, which end the string unless escaped.
    const std::uint32_t stops = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(
                                    _mm256_cmpeq_epi8(v, quote), atMost32(v, max_control)))) &
                                ~carried;
    __m256i decoded;
    std::uint64_t escaped;
    if (hexes == backslashes && stops == 0) {
      // Markup: each backslash starts a \u escape, which drops the five
      // bytes after it. Escapes do not overlap, so neither do the products.
      // Lanes carried over get values too, but are dropped.
      decoded = _mm256_blendv_epi8(v, hex_value, backslash_lanes);
      escaped = std::uint64_t{backslashes} * 0x3E;
    } else {
      escaped = decodeMixedEscapes(v, letter, hex, hex_value, backslashes, stops, decoded);
      if (escaped == 0) break;
    }
    const std::uint32_t dropped = carried | static_cast<std::uint32_t>(escaped);
    const auto group = [&](int i) { return static_cast<std::uint8_t>(dropped >> (8 * i)); };
    // The second group of each half takes its bytes from 8 lanes on.
    constexpr std::uint64_t kSecondGroup = 0x0808080808080808ULL;
    const __m256i indices =
        _mm256_set_epi64x(static_cast<long long>(kKeptIndices[group(3)] + kSecondGroup),
                          static_cast<long long>(kKeptIndices[group(2)]),
                          static_cast<long long>(kKeptIndices[group(1)] + kSecondGroup),
                          static_cast<long long>(kKeptIndices[group(0)]));
    const __m256i kept = _mm256_shuffle_epi8(decoded, indices);
    const __m128i first = _mm256_castsi256_si128(kept);
    const __m128i second = _mm256_extracti128_si256(kept, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), first);
    w += kKeptCount[group(0)];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_unpackhi_epi64(first, first));
    w += kKeptCount[group(1)];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), second);
    w += kKeptCount[group(2)];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_unpackhi_epi64(second, second));
    w += kKeptCount[group(3)];
    carried = static_cast<std::uint32_t>(escaped >> kHexBlock);
    p += kHexBlock;
  }
  // An escape begun in the last block is decoded: what is left of it is read.
  return {p + std::bit_width(carried), w};
}
#endif

#ifdef OZO_WIRE_SSE2
// decodeHexEscapes for AVX-512 processors, 64 bytes at a time: blocks of
// plain bytes and \u00XX escapes of ASCII only, as markup is sent, each
// decoded by one byte compression. A first block with anything else (other
// escapes, '"', control bytes) goes to decodeHexEscapes; a later one ends
// the run, at the block's start, for the caller to go on from. Safe in
// place for the same reasons: each block's bytes and the five after it are
// loaded before its output, at most 64 bytes from w, is stored.
__attribute__((target(OZO_WIRE_AVX512_TARGET))) Decoded decodeHexEscapesAvx512(const Byte* p, const Byte* end,
                                                                           char* w) {
  constexpr std::ptrdiff_t kBlock = 64;
  const Byte* const start = p;
  // The lanes at a block's start that end an escape of the block before.
  Mask64 carried = 0;
  while (end - p >= kBlock + 5) {
    const __m512i v = load(p);
    // At each lane, the two hex digits of a \u escape starting there.
    const __m512i high = load(p + 4);
    const __m512i low = load(p + 5);
    // What is found of each lane, independent of the block before: only
    // the lanes it carries over are taken out at the end, so that its
    // blocks follow each other without waiting on a chain of compares.
    const Mask64 backslashes = _mm512_cmpeq_epi8_mask(v, bytes('\\'));
    const __m512i digit = _mm512_sub_epi8(low, bytes('0'));
    // Letters fold to lower case with bit 5.
    const __m512i letter = _mm512_sub_epi8(_mm512_or_si512(low, bytes(0x20)), bytes('a'));
    const Mask64 letters = _mm512_cmple_epu8_mask(letter, bytes(5));
    // '0' to '7' for the high digit: an ASCII character.
    const Mask64 found = backslashes & _mm512_cmpeq_epi8_mask(load(p + 1), bytes('u')) &
                         _mm512_cmpeq_epi8_mask(load(p + 2), bytes('0')) &
                         _mm512_cmpeq_epi8_mask(load(p + 3), bytes('0')) &
                         _mm512_cmpeq_epi8_mask(_mm512_and_si512(high, bytes(static_cast<char>(0xF8))), bytes('0')) &
                         (_mm512_cmple_epu8_mask(digit, bytes(9)) | letters);
    // Other escapes, and '"' and control bytes, which end the string
    // unless escaped.
    const Mask64 others = (backslashes ^ found) | _mm512_cmpeq_epi8_mask(v, bytes('"')) |
                          _mm512_cmple_epu8_mask(v, bytes(0x1F));
    if ((others & ~carried) != 0) break;
    const Mask64 hex = found & ~carried;
    const __m512i value = _mm512_or_si512(_mm512_and_si512(_mm512_slli_epi16(high, 4), bytes(0x70)),
                                          _mm512_mask_add_epi8(digit, letters, letter, bytes(10)));
    // Each escape drops the five bytes after its backslash. Escapes do not
    // overlap, so neither do the products; the one in the last five lanes,
    // if any, runs into the next block.
    const Mask64 kept = ~(carried | hex * 0x3E);
    _mm512_storeu_si512(static_cast<void*>(w), _mm512_maskz_compress_epi8(kept, _mm512_mask_mov_epi8(v, hex, value)));
    w += std::popcount(kept);
    carried = ((hex >> (kBlock - 5)) * 0x3E) >> 5;
    p += kBlock;
  }
  if (p == start) return decodeHexEscapes(p, end, w);
  // An escape begun in the last block is decoded: what is left of it is read.
  return {p + std::bit_width(carried), w};
}
#endif

#ifdef OZO_WIRE_SSE2
// m, whose value the compiler then no longer knows, nor where it came from.
inline Mask64 opaque(Mask64 m) {
  asm("" : "+r"(m));
  return m;
}

// escapeLeads for a 64-byte block.
inline Mask64 escapeLeads64(Mask64 backslashes) {
  constexpr Mask64 kEven = 0x5555555555555555;
  const Mask64 b = backslashes;
  const Mask64 run_starts = b & ~(b << 1);
  return b & ((b + (run_starts & kEven)) ^ kEven);
}

// What each two-character escape stands for, as a two-table byte permute
// indexes 128 entries (0: no such escape).
constexpr std::array<Byte, 128> kEscapeValues = [] {
  std::array<Byte, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<Byte>(kSimpleEscape[c]);
  return t;
}();

// From p, in a string of valid UTF-8 and outside any escape, decodes
// 64-byte blocks of plain bytes and two-character escapes, each block by
// one byte compression: every escape decodes to one byte, put where its
// backslash was, and its letter is dropped, in the next block when it is
// that one's first byte, so blocks follow each other at a fixed stride and
// the next block's loads need not wait for this one. Stops at the first
// byte it leaves to the caller: the closing quote, a control byte, any
// other escape (\u escapes have decodeHexEscapes); and, outside any
// escape, once fewer than 65 bytes are left (each escape letter is read
// from a load one byte on). Stores nothing past the first byte not yet
// read, so w may trail p in the same buffer; room as for copyStringPlain.
__attribute__((target(OZO_WIRE_AVX512_TARGET))) Decoded decodeBlocksAvx512(const Byte* p, const Byte* end, char* w) {
  constexpr std::ptrdiff_t kBlock = 64;
  constexpr Mask64 kAll = ~Mask64{0};
  constexpr Mask64 kLastLane = Mask64{1} << (kBlock - 1);
  // Whether this block's first byte is the letter of an escape begun in
  // the block before.
  Mask64 continued = 0;
  while (end - p >= kBlock + 1) {
    // The last block keeps its escapes to itself: the caller resumes
    // outside any.
    const bool last = end - p < 2 * kBlock + 1;
    const __m512i v = load(p);
    const Mask64 backslashes = _mm512_cmpeq_epi8_mask(v, bytes('\\'));
    const Mask64 ends = _mm512_cmpeq_epi8_mask(v, bytes('"')) | _mm512_cmplt_epu8_mask(v, bytes(0x20));
    if ((backslashes | continued) == 0) {
      if (ends == 0) {
        _mm512_storeu_si512(static_cast<void*>(w), v);
        p += kBlock;
        w += kBlock;
        continue;
      }
      const int k = std::countr_zero(ends);
      _mm512_mask_storeu_epi8(w, _bzhi_u64(kAll, static_cast<unsigned>(k)), v);
      return {p + k, w + k};
    }
    const __m512i letter = load(p + 1);
    const __m512i value = lookup(kEscapeValues, letter);
    // The letters of two-character escapes, found without waiting for the
    // escapes of the block before: only the leads, which do, are combined
    // with them afterwards, by a scalar and (a compare masked by them
    // would put the vector unit on that chain).
    const Mask64 simple_letters = opaque(_mm512_test_epi8_mask(value, value) & ~_mm512_movepi8_mask(letter));
    const Mask64 leads = escapeLeads64(backslashes & ~continued);
    const Mask64 simple = leads & simple_letters;
    // The escaped letter of a lead is no end of the string.
    const Mask64 escaped = leads << 1 | continued;
    const Mask64 stops = (ends & ~escaped) | (leads & ~simple) | (last ? leads & kLastLane : 0);
    const int k = stops == 0 ? static_cast<int>(kBlock) : std::countr_zero(stops);
    const Mask64 before = stops == 0 ? kAll : _bzhi_u64(kAll, static_cast<unsigned>(k));
    const __m512i decoded = _mm512_mask_mov_epi8(v, simple, value);
    const Mask64 kept = before & ~(continued | simple << 1);
    const auto n = static_cast<unsigned>(std::popcount(kept));
    const __m512i compressed = _mm512_maskz_compress_epi8(kept, decoded);
    if (stops != 0) {
      _mm512_mask_storeu_epi8(w, _bzhi_u64(kAll, n), compressed);
      return {p + k, w + n};
    }
    // The whole block has been read (its letters' load reached p + 64), so
    // all 64 bytes may be stored: a masked store costs more.
    _mm512_storeu_si512(static_cast<void*>(w), compressed);
    w += n;
    continued = simple >> (kBlock - 1);
    p += kBlock;
  }
  return {p, w};
}
#endif

// readString for valid UTF-8: no byte needs replacing, so the decoded
// string is never longer than its encoded form and is written through a
// pointer into space sized once.
bool Reader::readValidString(const Byte* from, std::string& out) {
  out.resize(static_cast<std::size_t>(end_ - from));
  char* w = out.data();
  if (!decodeValidAt(from, w)) return false;
  out.resize(static_cast<std::size_t>(w - out.data()));
  return true;
}

// A string's value over its own bytes in the line. Only text that is not
// valid UTF-8 can decode longer than it is written, so only such text is
// decoded elsewhere.
bool Reader::readStringInPlace(const InPlaceString& target) {
  const Byte* const run = p_;
  const Byte* q = scanStringStart<true>(run, end_);
  if ((q == end_ || *q != '"')) {
    if (!restIsValidUtf8(run)) {
      if (!readString(*target.fallback, true)) return false;
      *target.view = std::span<char>(target.fallback->data(), target.fallback->size());
      return true;
    }
    q = scanStringStart<false>(q, end_);
  }
  char* const begin = writable_ + (run - line_);
  // Up to q the bytes already stand where they belong.
  char* w = begin + (q - run);
  if (q < end_ && *q == '"') {
    p_ = q + 1;
  } else if (!decodeValidAt(q, w)) {
    return false;
  }
  *target.view = std::span<char>(begin, static_cast<std::size_t>(w - begin));
  target.fallback->clear();
  return true;
}

// Decodes the rest of a string of valid UTF-8 from `from` to w, advancing
// w to the end of what it wrote; w may be from's own place in the line.
bool Reader::decodeValidAt(const Byte* from, char*& w) {
#ifdef OZO_WIRE_SSE2
  if (hasAvx512Vbmi2()) return decodeValidAvx512(from, w);
  if (hasAvx2()) return decodeValidAvx2(from, w);
#endif
  return decodeValid<false, false>(from, w);
}

#ifdef OZO_WIRE_SSE2
// The same loop built for AVX2, so that the byte shuffle is inlined into it:
// a call from the loop built for any processor slows its every stop.
__attribute__((target("avx2"))) bool Reader::decodeValidAvx2(const Byte* from, char*& w) {
  return decodeValid<true, false>(from, w);
}

// And for AVX-512, around 64-byte blocks.
__attribute__((target(OZO_WIRE_AVX512_TARGET))) bool Reader::decodeValidAvx512(const Byte* from, char*& w) {
  return decodeValid<true, true>(from, w);
}
#endif

// decodeValidAt's loop; kShuffle: for AVX2 processors, inlined only into
// decodeValidAvx2; kWide: for AVX-512 processors, inlined only into
// decodeValidAvx512. Every step reads its input before it stores over it,
// and stores only below the first byte not yet read, so the output may
// trail the input in one buffer.
template <bool kShuffle, bool kWide>
[[gnu::always_inline]] inline bool Reader::decodeValid(const Byte* from, char*& out) {
  // Locals, synced with p_ around the general decoder only: the members
  // could be aliased by every byte written.
  char* w = out;
  const Byte* p = from;
  const Byte* const end = end_;
  for (;;) {
#ifdef OZO_WIRE_SSE2
    if constexpr (kWide) {
      const Decoded d = decodeBlocksAvx512(p, end, w);
      p = d.p;
      w = d.w;
    }
#endif
    p = copyStringPlain(p, end, w);
    p_ = p;
    if (atEnd()) return failEnd();
    const Byte c = *p;
    if (c == '"') {
      ++p_;
      out = w;
      return true;
    }
    if (c != '\\') return fail(p_, "in string literal");
#ifdef OZO_WIRE_SSE2
    if constexpr (kShuffle) {
      if (static_cast<std::size_t>(end - p) >= kLanes) {
        Decoded d{p, w};
        if (p[1] == 'u') {
          // Only where the escape is one the blocks decode: text whose \u
          // escapes are all beyond ASCII, as some encoders write every
          // character beyond ASCII, would fail every block.
          if (p[2] == '0' && p[3] == '0' && p[4] < '8') {
            d = kWide ? decodeHexEscapesAvx512(p, end, w) : decodeHexEscapes(p, end, w);
          }
        } else if (p[1] == '"' || p[1] == '\\' || p[1] == '/') {
          d = dropVerbatimEscapes(p, end, w);
        }
        if (d.p != p) {
          p = d.p;
          w = d.w;
          continue;
        }
      }
    }
#endif
    // Escaped JSON and markup hold runs of escapes: they are decoded in a
    // row, the common ones without the general decoder.
    do {
      if (!quickEscape(p, end, w)) {
        p_ = p;
        char* t = w;
        if (!escape<true>(t)) return false;
        w = t;
        p = p_;
      }
    } while (p < end && *p == '\\');
  }
}

// readString where the line may be written over: decoded in place, then
// copied, so the string is sized by its own length. (readValidString sizes
// it by the rest of the line, and filling that, for a client context
// before a large event, costs as much as the event's decoding.)
bool Reader::readStringThroughLine(std::string& out) {
  std::span<char> view;
  if (!readStringInPlace(InPlaceString{&view, &out})) return false;
  if (view.data() != out.data()) out.assign(view.data(), view.size());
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
      case Field::kStringInPlace: {
        const auto& target = *static_cast<const InPlaceString*>(field.target);
        *target.view = {};
        target.fallback->clear();
        break;
      }
      case Field::kInt64: *static_cast<std::int64_t*>(field.target) = 0; break;
      case Field::kBool: *static_cast<bool*>(field.target) = false; break;
    }
    return true;
  }
  switch (field.kind) {
    case Field::kString:
      if (c != '"') break;
      ++p_;
      if (writable_ != nullptr) return readStringThroughLine(*static_cast<std::string*>(field.target));
      return readString(*static_cast<std::string*>(field.target), true);
    case Field::kStringInPlace:
      if (c != '"') break;
      ++p_;
      return readStringInPlace(*static_cast<const InPlaceString*>(field.target));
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

// Decodes a request with `reader`, EventObject stored as eventKind says.
Error decodeRequestWith(Reader reader, InvokeRequest& out, Field::Kind eventKind,
                        void* eventTarget) {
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
      {"EventObject", eventKind, eventTarget},
  };
  return reader.decodeObject(fields, "InvokeRequest");
}

// Whether `text` is ASCII that the response format writes as it is.
bool isPlainAscii(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<Byte>(ch);
    if (c >= 0x80 || kEscapes[c].size != 1) return false;
  }
  return true;
}

}  // namespace

Error decodeRequest(std::string_view line, InvokeRequest& out) {
  return decodeRequestWith(Reader(line), out, Field::kString, &out.EventObject);
}

Error decodeRequestInPlace(std::span<char> line, InvokeRequest& out, std::span<char>& event) {
  event = {};
  InPlaceString target{&event, &out.EventObject};
  Error err = decodeRequestWith(Reader(line), out, Field::kStringInPlace, &target);
  if (!err.ok()) event = {};
  return err;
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
  out.push_back('"');
  appendJsonStringBody(text, out);
  out.push_back('"');
}

namespace {

// Short plain text, as request ids are, is copied as it is: setting up
// the blocks would cost more than such a text.
bool isShortPlain(std::string_view text) {
  constexpr std::size_t kShortText = 64;
  return text.size() <= kShortText && isPlainAscii(text);
}

}  // namespace

void appendJsonStringBody(std::string_view text, std::string& out) {
  if (isShortPlain(text)) {
    out.append(text);
    return;
  }
  out.resize(writeJsonStringBody(text, out, out.size()));
}

std::size_t writeJsonStringBody(std::string_view text, std::string& out, std::size_t at) {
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
  if (isValidUtf8(text)) {
    encodeText<true>(p, p + text.size(), out, room);
  } else {
    encodeText<false>(p, p + text.size(), out, room);
  }
  return static_cast<std::size_t>(room.w - out.data());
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
