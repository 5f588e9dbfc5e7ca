// The AVX2 kernel: UTF-8 validated, plain text scanned and copied, and
// escaped JSON and markup encoded, 32 bytes at a time; escapes spread and
// dropped by byte shuffles (here, and shuffles_avx2.inl), everything else
// the general blocks of 16 bytes.
// All of it built for OZO_AVX2_TARGET, nothing outside the regions; the
// 32-byte spreads for OZO_AVX2_BMI2_TARGET, called only from their entry,
// which is never inlined.
//
// Invariants: those of kernels.h; the validator's answer is exactly
// isValidUtf8Portable's.
// x86-64 only: elsewhere this file is empty.
#if defined(__x86_64__)
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ozo/internal/codec/escapes.h"
#include "ozo/internal/codec/kernels.h"
#include "ozo/internal/utf8.h"

namespace ozo::internal::avx2 {
OZO_BEGIN_TARGET_REGION(OZO_AVX2_TARGET)
namespace {

#include "ozo/internal/codec/lanes_sse2.inl"
#include "ozo/internal/codec/scan.inl"
#include "ozo/internal/codec/shuffles_avx2.inl"

// --- 32-byte blocks of plain text --------------------------------------------

inline std::uint32_t mask32(__m256i m) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(m)); }

// stringStopMask (kStopAtNonAscii: stringStopAsciiMask) for 32 bytes, its
// constants made once: opaque, or GCC builds each anew in every block of a
// loop short of registers.
template <bool kStopAtNonAscii>
struct StringStops {
  // User-provided: an implicit constructor is not built for the target
  // region.
  StringStops()
      : quote(opaque(splat32('"'))),
        backslash(opaque(splat32('\\'))),
        bound(opaque(splat32(kStopAtNonAscii ? 0x20 : 0x1F))) {}
  // 0xFF in the lanes of stops.
  __m256i lanes(__m256i v) const {
    const __m256i quoted = _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash));
    // Signed, bytes >= 0x80 compare below 0x20 too.
    const __m256i low = kStopAtNonAscii ? _mm256_cmpgt_epi8(bound, v) : _mm256_cmpeq_epi8(_mm256_min_epu8(v, bound), v);
    return _mm256_or_si256(quoted, low);
  }
  std::uint32_t mask(__m256i v) const { return mask32(lanes(v)); }
  __m256i quote, backslash, bound;
};

// Long strings, 32 bytes at a time, the rest as the general blocks do.
template <bool kStopAtNonAscii>
const Byte* scanStringWide(const Byte* p, const Byte* end) {
  const StringStops<kStopAtNonAscii> stops;
  int plain_blocks = 0;
  while (end - p >= 32) {
    const std::uint32_t m = stops.mask(load32(p));
    if (m != 0) return p + std::countr_zero(m);
    p += 32;
    // A string plain for four blocks is likely long (fields and text with
    // escapes seldom are): four blocks a step, one test for all, while none
    // holds a stop; the single blocks find it.
    if (++plain_blocks < 4) continue;
    while (end - p >= 128) {
      const __m256i first = _mm256_or_si256(stops.lanes(load32(p)), stops.lanes(load32(p + 32)));
      const __m256i second = _mm256_or_si256(stops.lanes(load32(p + 64)), stops.lanes(load32(p + 96)));
      const __m256i any = _mm256_or_si256(first, second);
      if (_mm256_testz_si256(any, any) == 0) break;
      p += 128;
    }
    plain_blocks = 0;
  }
  return scanStringPlain<kStopAtNonAscii>(p, end);
}

// --- UTF-8 ------------------------------------------------------------------

// Classifies each byte pair (previous byte, byte) by three 16-entry table
// lookups on nibbles; a bit left set in all three is an error. What one
// pair cannot see, whether a continuation byte is the third or fourth of
// its sequence, comes from the bytes two and three back.
constexpr Byte kTooShort = 1 << 0;   // lead byte, then no continuation
constexpr Byte kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr Byte kOverlong3 = 1 << 2;  // E0 80..9F
constexpr Byte kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr Byte kSurrogate = 1 << 4;  // ED A0..BF
constexpr Byte kOverlong2 = 1 << 5;  // C0, C1
constexpr Byte kTooLarge1000 = 1 << 6;
constexpr Byte kOverlong4 = 1 << 6;  // F0 80..8F
constexpr Byte kTwoConts = 1 << 7;   // continuation after continuation
constexpr Byte kCarry = kTooShort | kTooLong | kTwoConts;

using Nibbles = std::array<std::uint8_t, 16>;

// By the high nibble of the first byte of a pair, then by its low one.
constexpr Nibbles kByte1High = {
    kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
    kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
constexpr Byte kLarge = kCarry | kTooLarge | kTooLarge1000;
constexpr Nibbles kByte1Low = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
    kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge};
// By the high nibble of the second byte.
constexpr Byte kCont8 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
constexpr Byte kCont9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
constexpr Byte kContAB = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
constexpr Nibbles kByte2High = {kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                                kCont8,    kCont9,    kContAB,   kContAB,   kTooShort, kTooShort, kTooShort, kTooShort};

// The string's stops by the same nibbles: a bit set in both lookups is a
// control byte (high nibble 0 or 1), '"' (0x22) or '\' (0x5C).
constexpr Byte kControlStop = 1 << 0;
constexpr Byte kQuoteStop = 1 << 1;
constexpr Byte kBackslashStop = 1 << 2;
constexpr Nibbles kStopOfHigh = {kControlStop, kControlStop, kQuoteStop, 0, 0, kBackslashStop, 0, 0,
                                 0,            0,            0,          0, 0, 0,              0, 0};
constexpr Nibbles kStopOfLow = {
    kControlStop, kControlStop, kControlStop | kQuoteStop,     kControlStop, kControlStop, kControlStop,
    kControlStop, kControlStop, kControlStop,                  kControlStop, kControlStop, kControlStop,
    kControlStop | kBackslashStop, kControlStop, kControlStop, kControlStop};

// The 32 bytes ending `n` bytes before the end of `input`, continuing from
// the block before it (`carried`: its last 16 bytes, then input's first).
template <int n>
inline __m256i shiftedIn(__m256i input, __m256i carried) {
  return _mm256_alignr_epi8(input, carried, 16 - n);
}

// The validator's constants, made once per call: opaque, or GCC builds
// them anew inside a loop short of registers.
struct Utf8Lookups {
  // User-provided: an implicit constructor is not built for the target
  // region.
  Utf8Lookups()
      : low4(opaque(splat32(0x0F))),
        byte1_high(opaque(table32(kByte1High))),
        byte1_low(opaque(table32(kByte1Low))),
        byte2_high(opaque(table32(kByte2High))),
        third_from(opaque(splat32(0xE0 - 0x80))),
        fourth_from(opaque(splat32(0xF0 - 0x80))),
        bit7(opaque(splat32(0x80))) {}

  // The errors of the pairs ending in `input`, given the block before it;
  // `input_high` is input's high nibbles.
  __m256i blockErrors(__m256i input, __m256i input_high, __m256i previous) const {
    const __m256i carried = _mm256_permute2x128_si256(previous, input, 0x21);
    const __m256i prev1 = shiftedIn<1>(input, carried);
    const __m256i special = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(byte1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low4)),
                         _mm256_shuffle_epi8(byte1_low, _mm256_and_si256(prev1, low4))),
        _mm256_shuffle_epi8(byte2_high, input_high));
    // A third byte follows a lead >= E0 two back, a fourth one >= F0 three
    // back: exactly there two continuations in a row are expected.
    const __m256i third = _mm256_subs_epu8(shiftedIn<2>(input, carried), third_from);
    const __m256i fourth = _mm256_subs_epu8(shiftedIn<3>(input, carried), fourth_from);
    return _mm256_xor_si256(_mm256_and_si256(_mm256_or_si256(third, fourth), bit7), special);
  }
  __m256i blockErrors(__m256i input, __m256i previous) const {
    return blockErrors(input, highNibbles(input), previous);
  }
  __m256i highNibbles(__m256i v) const { return _mm256_and_si256(_mm256_srli_epi16(v, 4), low4); }

  __m256i low4, byte1_high, byte1_low, byte2_high, third_from, fourth_from, bit7;
};

// Whether the 128 bytes at p are all ASCII.
inline bool allAscii128(const Byte* p) {
  const __m256i a = _mm256_or_si256(load32(p), load32(p + 32));
  const __m256i b = _mm256_or_si256(load32(p + 64), load32(p + 96));
  return _mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0;
}

// Validates the blocks from i on and the tail; false at the first error
// found.
bool validUtf8From(const Byte* p, std::size_t n, std::size_t i, __m256i previous, __m256i error) {
  const Utf8Lookups lookups;
  // Two blocks a step, each the other's previous block.
  while (i + 64 <= n) {
    const __m256i first = load32(p + i);
    const __m256i second = load32(p + i + 32);
    i += 64;
    if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(first, second), previous)) != 0) {
      error = _mm256_or_si256(
          error, _mm256_or_si256(lookups.blockErrors(first, previous), lookups.blockErrors(second, first)));
      previous = second;
      continue;
    }
    // ASCII blocks after an ASCII block hold no error, and text mostly
    // ASCII (escaped JSON, markup) goes on so: four blocks a step while all
    // are ASCII, any of which, as `previous`, is the same to the lookups.
    while (i + 128 <= n && allAscii128(p + i)) i += 128;
  }
  if (i + 32 <= n) {
    const __m256i input = load32(p + i);
    i += 32;
    error = _mm256_or_si256(error, lookups.blockErrors(input, previous));
    previous = input;
  }
  // The tail, padded with ASCII zeros; an empty tail still checks that the
  // last block ends no sequence early. ASCII after ASCII needs no check.
  Byte tail[32] = {};
  std::memcpy(tail, p + i, n - i);
  const __m256i last = load32(tail);
  if (_mm256_movemask_epi8(last) != 0 || _mm256_movemask_epi8(previous) != 0) {
    error = _mm256_or_si256(error, lookups.blockErrors(last, previous));
  }
  return _mm256_testz_si256(error, error) != 0;
}

// validUtf8, and the string's first stop in the same pass: each block is
// also looked up for the stops, by the high nibbles the validator takes
// too, until one is found; then validation goes on alone.
bool validUtf8Scanning(const Byte* p, const Byte* end, const Byte*& stop) {
  const std::size_t n = static_cast<std::size_t>(end - p);
  __m256i error = _mm256_setzero_si256();
  const Utf8Lookups lookups;
  const __m256i stop_of_high = opaque(table32(kStopOfHigh));
  const __m256i stop_of_low = opaque(table32(kStopOfLow));
  // Checks the block at `at` after `before`; false at a stop in it, which
  // is then `stop`.
  const auto scanned = [&](const Byte* at, __m256i input, __m256i before) {
    const __m256i high = lookups.highNibbles(input);
    if (_mm256_movemask_epi8(input) != 0 || _mm256_movemask_epi8(before) != 0) {
      error = _mm256_or_si256(error, lookups.blockErrors(input, high, before));
    }
    const __m256i stops = _mm256_and_si256(_mm256_shuffle_epi8(stop_of_high, high),
                                           _mm256_shuffle_epi8(stop_of_low, _mm256_and_si256(input, lookups.low4)));
    if (_mm256_testz_si256(stops, stops)) return true;
    stop = at + std::countr_zero(~mask32(_mm256_cmpeq_epi8(stops, _mm256_setzero_si256())));
    return false;
  };
  const auto from = [p](const Byte* at) { return static_cast<std::size_t>(at - p); };
  // Two blocks a step, each the other's `before`: no copy between them.
  __m256i previous = _mm256_setzero_si256();
  const Byte* q = p;
  for (std::size_t pairs = n / 64; pairs != 0; --pairs, q += 64) {
    const __m256i first = load32(q);
    if (!scanned(q, first, previous)) return validUtf8From(p, n, from(q) + 32, first, error);
    previous = load32(q + 32);
    if (!scanned(q + 32, previous, first)) return validUtf8From(p, n, from(q) + 64, previous, error);
  }
  if (end - q >= 32) {
    const __m256i input = load32(q);
    if (!scanned(q, input, previous)) return validUtf8From(p, n, from(q) + 32, input, error);
    previous = input;
    q += 32;
  }
  stop = scanStringPlain<false>(q, end);
  return validUtf8From(p, n, from(q), previous, error);
}

// --- Escapes spread 32 bytes at a time ---------------------------------------

// A spread's shuffle for one group of 8 bytes, and the bytes it writes, in
// one entry, so that one offset finds both: the group's bits of the block's
// mask, shifted, are that offset. The size is as wide as a pointer, added
// to one straight from memory.
template <std::size_t kIndices>
struct alignas(2 * kIndices) SpreadEntry {
  std::array<std::uint8_t, kIndices> indices;
  std::uint64_t size;
};

// The entry of group `group` (0 to 3) of a 32-byte block's mask.
template <int group, typename Entry>
[[gnu::always_inline]] inline const Entry& spreadEntry(const std::array<Entry, 256>& table, std::uint32_t mask) {
  static_assert(std::has_single_bit(sizeof(Entry)));
  constexpr int kShift = std::countr_zero(sizeof(Entry)) - 8 * group;
  const std::uint32_t offset = std::rotl(mask, kShift) & (0xFF * sizeof(Entry));
  return *reinterpret_cast<const Entry*>(reinterpret_cast<const unsigned char*>(table.data()) + offset);
}

// For each set of 8 bytes to escape with a backslash (bit i for byte i):
// kBackslashSpreads' shuffle, and 8 bytes and a backslash for each escape.
constexpr std::array<SpreadEntry<16>, 256> kBackslashSpreads32 = [] {
  std::array<SpreadEntry<16>, 256> t{};
  for (unsigned escape = 0; escape < 256; ++escape) {
    t[escape] = {kBackslashSpreads[escape], static_cast<std::uint64_t>(8 + std::popcount(escape))};
  }
  return t;
}();

// The most \u00XX escapes of 8 bytes one 32-byte spread takes: 8 + 4 * 5
// bytes, kHexSpread32Most for a block. A group of more has an entry of
// size kTooManyHexEscapes, so large that after a block that holds one, w
// has moved further than after any block a spread takes; the stores of
// such a block reach kHexSpread32FailReach bytes from where it started.
constexpr int kMaxHexSpread32 = 4;
constexpr std::ptrdiff_t kHexSpread32Most = 4 * (8 + 5 * kMaxHexSpread32);
constexpr std::ptrdiff_t kTooManyHexEscapes = 0x80;
static_assert(kTooManyHexEscapes + 3 * 8 > kHexSpread32Most);
constexpr std::ptrdiff_t kHexSpread32FailReach = 3 * kTooManyHexEscapes + 32;

// For each set of up to kMaxHexSpread32 of 8 bytes to write as \u00XX (bit
// i for byte i): the 32-byte shuffle that spreads the 8 bytes out from a
// source holding, in each 16-byte lane, each byte or, where it is escaped,
// its high digit (lanes 0 to 7), then the low digits (8 to 15), and leaves
// 0 (an index with bit 7 set) where each escape's "\\u00" goes; those
// characters, to OR in; and 8 bytes and 5 for each escape.
struct HexSpreadEntry {
  std::array<std::uint8_t, 32> indices;
  std::array<std::uint8_t, 32> prefixes;
  std::uint64_t size;
};
constexpr std::array<HexSpreadEntry, 256> kHexSpreadEntries32 = [] {
  std::array<HexSpreadEntry, 256> t{};
  for (unsigned escape = 0; escape < 256; ++escape) {
    HexSpreadEntry& e = t[escape];
    e.indices.fill(0x80);
    if (std::popcount(escape) > kMaxHexSpread32) {
      e.size = static_cast<std::uint64_t>(kTooManyHexEscapes);
      continue;
    }
    unsigned n = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if ((escape >> i & 1) == 0) {
        e.indices[n++] = static_cast<std::uint8_t>(i);
        continue;
      }
      for (const char c : {'\\', 'u', '0', '0'}) e.prefixes[n++] = static_cast<std::uint8_t>(c);
      e.indices[n++] = static_cast<std::uint8_t>(i);
      e.indices[n++] = static_cast<std::uint8_t>(8 + i);
    }
    e.size = n;
  }
  return t;
}();
// Their three parts in tables of their own, of 32-byte entries, each read
// once per group: one offset finds all three, added to the tables'
// address in the instruction that reads each.
struct alignas(32) HexSpreadSize {
  std::uint64_t size;
};
struct HexSpreadTables {
  std::array<std::array<std::uint8_t, 32>, 256> indices;
  std::array<std::array<std::uint8_t, 32>, 256> prefixes;
  std::array<HexSpreadSize, 256> sizes;
};
alignas(32) constexpr HexSpreadTables kHexSpreads32 = [] {
  HexSpreadTables t{};
  for (std::size_t i = 0; i < 256; ++i) {
    t.indices[i] = kHexSpreadEntries32[i].indices;
    t.prefixes[i] = kHexSpreadEntries32[i].prefixes;
    t.sizes[i].size = kHexSpreadEntries32[i].size;
  }
  return t;
}();

// The hex digits of '<', '>' and '&', by their low nibble, which tells
// them apart.
constexpr std::array<std::uint8_t, 16> kMarkupHighDigits = {0, 0, 0, 0, 0, 0, '2', 0, 0, 0, 0, 0, '3', 0, '3', 0};
constexpr std::array<std::uint8_t, 16> kMarkupLowDigits = {0, 0, 0, 0, 0, 0, '6', 0, 0, 0, 0, 0, 'c', 0, 'e', 0};

[[gnu::always_inline]] inline __m128i load16(const std::array<std::uint8_t, 16>& a) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(a.data()));
}
[[gnu::always_inline]] inline void store16(char* w, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v); }
[[gnu::always_inline]] inline void store32(char* w, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), v);
}

// Where the 32-byte blocks from p whose room is sure end, at `limit` at
// most, for blocks that each grow by kGrowth bytes at most and whose
// stores need kRoom bytes beyond one byte per byte and the closing quote
// (their growth included): the room is grown first, by kGrowRoom beyond
// that, where it holds less than kRoom. The room is checked once for as
// many blocks as it holds.
template <std::ptrdiff_t kRoom, std::ptrdiff_t kGrowth, std::size_t kGrowRoom>
[[gnu::always_inline]] inline const Byte* blocksWithRoom(const Byte* p, const Byte* limit, const Byte* room_end,
                                                         std::string& out, Room& r) {
  static_assert(kRoom >= kGrowth && kGrowRoom >= static_cast<std::size_t>(kRoom));
  std::ptrdiff_t slack = (r.limit - r.w) - (room_end - p) - 1;
  if (slack < kRoom) {
    r = growRoom(out, r, static_cast<std::size_t>(room_end - p) + 1 + kGrowRoom);
    slack = (r.limit - r.w) - (room_end - p) - 1;
  }
  return p + std::min((slack - (kRoom - kGrowth)) / kGrowth * 32, limit - p);
}

// What each byte of a block is to the spreads, as bits, told by one byte
// shuffle on its high nibble and one on its low: each class has a bit of
// its own, set in the entries of both its nibbles. The escapes' bits are
// 8 or more, so adding 0x78 sets bit 7 exactly where one of them is.
// Control bytes are kControl, or kControlToo where their low nibble is
// that of '\t', '\n' or '\r', which are kLetterEscape alone.
constexpr std::uint8_t kControl = 1;        // not known valid: bytes >= 0x80 too
constexpr std::uint8_t kSeparatorLead = 2;  // valid: 0xE2, as U+2028 and U+2029 start with it
constexpr std::uint8_t kControlToo = 4;
constexpr std::uint8_t kQuote = 8;
constexpr std::uint8_t kBackslash = 16;
constexpr std::uint8_t kAmpersand = 32;
constexpr std::uint8_t kAngle = 64;          // '<', '>'
constexpr std::uint8_t kLetterEscape = 128;  // '\t', '\n', '\r': a backslash and a letter
constexpr std::uint8_t kToBit7 = 0x78;
// What stops each spread.
constexpr std::uint8_t kNotBackslashed = kControl | kControlToo | kSeparatorLead | kAmpersand | kAngle;
constexpr std::uint8_t kNotHex = kControl | kControlToo | kSeparatorLead | kQuote | kBackslash | kLetterEscape;
// The letters of kLetterEscape, by low nibble, and at the low nibbles of
// '&', '<' and '>', which no letter escape has, their high hex digits: one
// register for both spreads.
constexpr std::array<std::uint8_t, 16> kLettersAndHighDigits = [] {
  std::array<std::uint8_t, 16> t = kMarkupHighDigits;
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\r'] = 'r';
  return t;
}();

template <bool kValid>
constexpr std::array<std::uint8_t, 16> kClassOfHigh = [] {
  std::array<std::uint8_t, 16> t{};
  t[0x0] = kControl | kLetterEscape;
  t[0x1] = kControl | kControlToo;
  t[0x2] = kQuote | kAmpersand;
  t[0x3] = kAngle;
  t[0x5] = kBackslash;
  if (kValid) {
    t[0xE] = kSeparatorLead;
  } else {
    for (std::size_t high = 0x8; high < 16; ++high) t[high] = kControl | kControlToo;
  }
  return t;
}();
constexpr std::array<std::uint8_t, 16> kClassOfLow = [] {
  std::array<std::uint8_t, 16> t{};
  t.fill(kControl);
  t[0x9] = t[0xA] = t[0xD] = kControlToo | kLetterEscape;
  t[0x2] |= kQuote | kSeparatorLead;
  t[0x6] |= kAmpersand;
  t[0xC] |= kBackslash | kAngle;
  t[0xE] |= kAngle;
  return t;
}();

// The class bits of each byte of a block, and the lookups' constants,
// made once per run.
template <bool kValid>
struct ByteClasses {
  // User-provided: an implicit constructor is not built for the target
  // region.
  ByteClasses()
      : low_nibble(opaque(splat32(0x0F))),
        class_of_high(opaque(table32(kClassOfHigh<kValid>))),
        class_of_low(opaque(table32(kClassOfLow))) {}
  __m256i of(__m256i v) const {
    return _mm256_and_si256(_mm256_shuffle_epi8(class_of_high, _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble)),
                            _mm256_shuffle_epi8(class_of_low, _mm256_and_si256(v, low_nibble)));
  }
  __m256i low_nibble, class_of_high, class_of_low;
};

// From here to spreadBlocks32, the offsets of a block's groups in the
// tables are rotations of its mask, which rorx writes to another register
// (the mask is not copied for each).
OZO_END_TARGET_REGION
OZO_BEGIN_TARGET_REGION(OZO_AVX2_BMI2_TARGET)

// The constants of the 32-byte spreads, made once per run.
template <bool kValid>
struct SpreadConstants {
  SpreadConstants()
      : not_backslashed(opaque(splat32(kNotBackslashed))),
        not_hex(opaque(splat32(kNotHex))),
        to_bit7(opaque(splat32(kToBit7))),
        backslash(opaque(splat32('\\'))),
        low_digits(opaque(table32(kMarkupLowDigits))),
        letters_and_high_digits(opaque(table32(kLettersAndHighDigits))) {}
  ByteClasses<kValid> byte_classes;
  __m256i not_backslashed, not_hex, to_bit7, backslash, low_digits, letters_and_high_digits;
};

// v with each kLetterEscape byte (bit 7 of its class) its letter: what the
// backslash spread writes after the backslash.
template <bool kValid>
[[gnu::always_inline]] inline __m256i escapedLetters(__m256i v, __m256i classes, const SpreadConstants<kValid>& c) {
  return _mm256_blendv_epi8(v, _mm256_shuffle_epi8(c.letters_and_high_digits, v), classes);
}

// Writes the 32 bytes of v, those in `quoted` (bit i for byte i) after a
// backslash, and advances w past them: one 32-byte shuffle spreads groups 0
// and 2 of 8 bytes, one in each 16-byte lane, another groups 1 and 3.
// Stores run up to 64 bytes from w.
[[gnu::always_inline]] inline void spreadBackslashes32(__m256i v, __m256i backslashes, std::uint32_t quoted, char*& w) {
  const SpreadEntry<16>& e0 = spreadEntry<0>(kBackslashSpreads32, quoted);
  const SpreadEntry<16>& e1 = spreadEntry<1>(kBackslashSpreads32, quoted);
  const SpreadEntry<16>& e2 = spreadEntry<2>(kBackslashSpreads32, quoted);
  const SpreadEntry<16>& e3 = spreadEntry<3>(kBackslashSpreads32, quoted);
  const __m256i even = _mm256_shuffle_epi8(_mm256_unpacklo_epi64(v, backslashes),
                                           _mm256_set_m128i(load16(e2.indices), load16(e0.indices)));
  const __m256i odd = _mm256_shuffle_epi8(_mm256_unpackhi_epi64(v, backslashes),
                                          _mm256_set_m128i(load16(e3.indices), load16(e1.indices)));
  store16(w, _mm256_castsi256_si128(even));
  w += e0.size;
  store16(w, _mm256_castsi256_si128(odd));
  w += e1.size;
  store16(w, _mm256_extracti128_si256(even, 1));
  w += e2.size;
  store16(w, _mm256_extracti128_si256(odd, 1));
  w += e3.size;
}

// Writes group `group` of 8 bytes of a block whose markup is `markup`
// spread from `source` (the group's 16 source bytes in both lanes), 32
// bytes stored, and advances w past the spread.
template <int group>
[[gnu::always_inline]] inline void spreadHexGroup(__m256i source, std::uint32_t markup, char*& w) {
  const __m256i indices =
      _mm256_load_si256(reinterpret_cast<const __m256i*>(spreadEntry<group>(kHexSpreads32.indices, markup).data()));
  const __m256i prefixes =
      _mm256_load_si256(reinterpret_cast<const __m256i*>(spreadEntry<group>(kHexSpreads32.prefixes, markup).data()));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), _mm256_or_si256(_mm256_shuffle_epi8(source, indices), prefixes));
  w += spreadEntry<group>(kHexSpreads32.sizes, markup).size;
}

// Whether a hex spread takes every group of `markup`.
[[gnu::always_inline]] inline bool hexSpreadTakes(std::uint32_t markup) {
  return ((spreadEntry<0>(kHexSpreads32.sizes, markup).size | spreadEntry<1>(kHexSpreads32.sizes, markup).size |
           spreadEntry<2>(kHexSpreads32.sizes, markup).size | spreadEntry<3>(kHexSpreads32.sizes, markup).size) &
          static_cast<std::uint64_t>(kTooManyHexEscapes)) == 0;
}

// Writes the 32 bytes of v, those in `markup` (the lanes of markup_lanes
// with bit 7 set) as \u00XX, and advances w past them, unless a group of 8
// holds more escapes than a spread takes: then w stays and it returns
// false. Stores run up to 3 * 28 + 32 bytes from w, or
// kHexSpread32FailReach where it fails, told after the stores from how
// far w moved: the sizes are then read once, and their table's address
// is added in the instruction that reads them.
template <bool kValid>
[[gnu::always_inline]] inline bool spreadHex32(__m256i v, __m256i markup_lanes, std::uint32_t markup,
                                               const SpreadConstants<kValid>& c, char*& w) {
  char* const start = w;
  // Bytes >= 0x80 find no digits (the shuffle makes them 0), but are never
  // escaped.
  const __m256i bytes = _mm256_blendv_epi8(v, _mm256_shuffle_epi8(c.letters_and_high_digits, v), markup_lanes);
  const __m256i low = _mm256_shuffle_epi8(c.low_digits, v);
  // Groups 0 and 2, then 1 and 3, each with its low digits.
  const __m256i even = _mm256_unpacklo_epi64(bytes, low);
  const __m256i odd = _mm256_unpackhi_epi64(bytes, low);
  spreadHexGroup<0>(_mm256_permute4x64_epi64(even, 0x44), markup, w);
  spreadHexGroup<1>(_mm256_permute4x64_epi64(odd, 0x44), markup, w);
  spreadHexGroup<2>(_mm256_permute4x64_epi64(even, 0xEE), markup, w);
  spreadHexGroup<3>(_mm256_permute4x64_epi64(odd, 0xEE), markup, w);
  if (w <= start + kHexSpread32Most) return true;
  w = start;
  return false;
}

// Room a 32-byte spread needs beyond one byte per byte and the closing
// quote: a block grows by 80 bytes at most (a hex spread), and its stores
// run 4 bytes past that (a backslash spread grows by 32 and stores within
// that), or to kHexSpread32FailReach from w where a hex spread fails.
// Growing asks for room for a dozen blocks at their most, beyond
// growRoom's eighth of what was written: with less, a short text dense
// with escapes grew, and had its room checked, every block or two.
constexpr std::ptrdiff_t kSpread32Growth = kHexSpread32Most - 32;
constexpr std::ptrdiff_t kSpread32Room = kHexSpread32FailReach - 32;  // the block's own 32 bytes held already
static_assert(kSpread32Room >= kSpread32Growth + 4);
constexpr std::size_t kSpread32GrowRoom = 12 * kSpread32Growth + kSpread32Room;
static_assert(kSpread32GrowRoom >= kSpread32Room);

// The class bits of each byte of v.
template <bool kValid>
[[gnu::always_inline]] inline __m256i classesOf(__m256i v, const SpreadConstants<kValid>& c) {
  return c.byte_classes.of(v);
}

// Spreads the block v, whose class bits are `classes`, if its escapes are
// all of one kind a spread takes, or copies it if it holds none; false,
// with w where it was, where it holds others.
template <bool kValid>
[[gnu::always_inline]] inline bool spreadBlock32(__m256i v, __m256i classes, const SpreadConstants<kValid>& c,
                                                 char*& w) {
  if (_mm256_testz_si256(classes, c.not_backslashed) != 0) {
    const std::uint32_t quoted = mask32(_mm256_add_epi8(classes, c.to_bit7));
    if (quoted == 0) {
      store32(w, v);
      w += 32;
      return true;
    }
    spreadBackslashes32(escapedLetters(v, classes, c), c.backslash, quoted, w);
    return true;
  }
  if (_mm256_testz_si256(classes, c.not_hex) == 0) return false;
  const __m256i markup_lanes = _mm256_add_epi8(classes, c.to_bit7);
  return spreadHex32(v, markup_lanes, mask32(markup_lanes), c, w);
}

// spreadBlocks32 over the blocks that start before `checked`, whose room is
// sure. Two blocks a step where both are of one kind, as text holds runs
// of one: one test of their kind, and of the loop, for both. A plain block
// beside one with escapes is spread as it is (its entries copy); two are
// copied. Returns where it stopped.
template <bool kValid>
[[gnu::always_inline]] inline const Byte* spreadRun32(const Byte* p, const Byte* checked,
                                                      const SpreadConstants<kValid>& c, char*& w) {
  // The pairs start before `last`.
  const Byte* const last = checked - std::min<std::ptrdiff_t>(checked - p, 32);
  while (p < last) {
    const __m256i v0 = load32(p);
    const __m256i v1 = load32(p + 32);
    const __m256i classes0 = classesOf(v0, c);
    const __m256i classes1 = classesOf(v1, c);
    const __m256i both = _mm256_or_si256(classes0, classes1);
    if (_mm256_testz_si256(both, c.not_backslashed) != 0) {
      if (_mm256_testz_si256(both, both) != 0) [[unlikely]] {
        store32(w, v0);
        store32(w + 32, v1);
        w += 64;
      } else {
        spreadBackslashes32(escapedLetters(v0, classes0, c), c.backslash, mask32(_mm256_add_epi8(classes0, c.to_bit7)),
                            w);
        spreadBackslashes32(escapedLetters(v1, classes1, c), c.backslash, mask32(_mm256_add_epi8(classes1, c.to_bit7)),
                            w);
      }
      p += 64;
    } else if (_mm256_testz_si256(both, c.not_hex) != 0) {
      // Markup in one of them at least.
      const __m256i markup_lanes0 = _mm256_add_epi8(classes0, c.to_bit7);
      const __m256i markup_lanes1 = _mm256_add_epi8(classes1, c.to_bit7);
      if (!spreadHex32(v0, markup_lanes0, mask32(markup_lanes0), c, w)) return p;
      p += 32;
      if (!spreadHex32(v1, markup_lanes1, mask32(markup_lanes1), c, w)) return p;
      p += 32;
    } else {
      if (!spreadBlock32(v0, classes0, c, w)) return p;
      p += 32;
    }
  }
  if (p < checked) {
    const __m256i v = load32(p);
    if (spreadBlock32(v, classesOf(v, c), c, w)) p += 32;
  }
  return p;
}

// Room a block with both kinds of escapes needs beyond one byte per byte
// and the closing quote: it grows by 156 bytes at most (31 hex escapes and
// a backslash), and the stores of its second half run to 228 bytes from w.
constexpr std::ptrdiff_t kMixedSpreadRoom = 228 - 32;
static_assert(kSpread32GrowRoom >= kMixedSpreadRoom);

// Writes the 32 bytes of v, whose escapes (`classes`) are of both kinds
// and nothing else, and advances w past them: the backslashes spread into
// a copy padded with plain bytes, whose 64 bytes are then hex spread and
// the padding taken back. False, with nothing written, where a group of 8
// of the copy holds more \u00XX escapes than a spread takes.
template <bool kValid>
[[gnu::always_inline]] inline bool spreadMixed32(__m256i v, __m256i classes, const SpreadConstants<kValid>& c,
                                                 char*& w) {
  alignas(32) char copy[96];
  char* end = copy;
  spreadBackslashes32(escapedLetters(v, classes, c), c.backslash,
                      mask32(_mm256_add_epi8(_mm256_and_si256(classes, c.not_hex), c.to_bit7)), end);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(end), splat32('a'));
  const __m256i first = _mm256_load_si256(reinterpret_cast<const __m256i*>(copy));
  const __m256i second = _mm256_load_si256(reinterpret_cast<const __m256i*>(copy + 32));
  // Their backslashes and quotes are escaped already; what is left is markup.
  const __m256i first_markup = _mm256_add_epi8(_mm256_and_si256(classesOf(first, c), c.not_backslashed), c.to_bit7);
  const __m256i second_markup = _mm256_add_epi8(_mm256_and_si256(classesOf(second, c), c.not_backslashed), c.to_bit7);
  if (!hexSpreadTakes(mask32(first_markup)) || !hexSpreadTakes(mask32(second_markup))) return false;
  spreadHex32(first, first_markup, mask32(first_markup), c, w);
  spreadHex32(second, second_markup, mask32(second_markup), c, w);
  w -= copy + 64 - end;
  return true;
}

// Spreads the block at p if its escapes are of both kinds and nothing
// else, with a room check of its own, as it grows by more than a block of
// one kind; returns whether it did.
template <bool kValid>
[[gnu::always_inline]] inline bool spreadMixedBlock(const Byte* p, const Byte* room_end, std::string& out, Room& r,
                                                    const SpreadConstants<kValid>& c) {
  const __m256i v = load32(p);
  const __m256i classes = classesOf(v, c);
  if (_mm256_testz_si256(classes, splat32(kControl | kControlToo | kSeparatorLead)) == 0 ||
      _mm256_testz_si256(classes, c.not_backslashed) != 0 || _mm256_testz_si256(classes, c.not_hex) != 0) {
    return false;
  }
  if (r.limit - r.w <= (room_end - p) + kMixedSpreadRoom) {
    r = growRoom(out, r, static_cast<std::size_t>(room_end - p) + 1 + kSpread32GrowRoom);
  }
  return spreadMixed32(v, classes, c, r.w);
}

// From p, in text that holds no bytes >= 0x80 or is valid UTF-8, encodes
// 32-byte blocks for as long as each holds escapes, all of them '"',
// '\\', '\t', '\n', '\r', '<', '>' and '&' (and at most kMaxHexSpread32 \u00XX escapes in
// each group of 8 of a spread), or is plain: one mask computation per
// block, and byte shuffles that spread the escapes out. The room is
// checked once for as many blocks as it holds at their most, and grown
// where it holds none. Stops before a block with other escapes and the
// first block not starting before `stop`; returns where it stopped. Not inlined: its constants
// would be set up on every call of the general loop, which text with few
// escapes makes often, for a few blocks each.
template <bool kValid>
[[gnu::noinline]] Spread spreadBlocks32(const Byte* p, const Byte* stop, const Byte* room_end, std::string& out,
                                        Room r) {
  const SpreadConstants<kValid> c;
  while (p < stop) {
    const Byte* const checked =
        blocksWithRoom<kSpread32Room, kSpread32Growth, kSpread32GrowRoom>(p, stop, room_end, out, r);
    const Byte* const q = spreadRun32<kValid>(p, checked, c, r.w);
    const bool whole = q >= checked;
    p = q;
    if (whole) continue;
    // The block at p ended the run.
    if (!spreadMixedBlock(p, room_end, out, r, c)) break;
    p += 32;
  }
  return {p, r};
}

OZO_END_TARGET_REGION
OZO_BEGIN_TARGET_REGION(OZO_AVX2_TARGET)

// --- Runs of escapes, 32 bytes at a time ------------------------------------

#include "ozo/internal/codec/escape_blocks_avx2.inl"

// --- The hooks of the general loops -----------------------------------------

constexpr bool kSpreads = true;
constexpr bool kWidePlain = true;
constexpr bool kWideBlocks = false;
constexpr bool kEscapeRuns = true;

// The room encodeLoneEscapes needs beyond one byte per byte and the
// closing quote: a block with an escape grows by one byte, and its stores
// end within 64 bytes of w, which 33 bytes beyond the block's own
// cover. Growing asks for a few hundred blocks' worth.
constexpr std::ptrdiff_t kLoneEscapeGrowth = 1;
constexpr std::ptrdiff_t kLoneEscapeRoom = 33 + kLoneEscapeGrowth;
constexpr std::size_t kLoneEscapeGrowRoom = 256 + kLoneEscapeRoom;

// Prose: from p, a block whose one escape is a two-character one, 32-byte
// blocks for as long as each is plain or holds one such escape (a line
// feed now and then), over blocks that start 32 bytes or more before
// `stop`, so that a block read from its escape on ends before stop + 31.
// A block with its escape is stored twice, the second time from the
// escaped byte on and one byte further, and the escape's two characters
// over that byte and the next: fewer steps than a spread.
template <bool kValid>
[[gnu::noinline]] Spread encodeLoneEscapes(const Byte* p, const Byte* stop, const Byte* room_end, std::string& out,
                                           Room r) {
  const ByteClasses<kValid> byte_classes;
  const __m256i zero = _mm256_setzero_si256();
  const Byte* const last = stop - 32;
  while (p < last) {
    const Byte* const checked =
        blocksWithRoom<kLoneEscapeRoom, kLoneEscapeGrowth, kLoneEscapeGrowRoom>(p, last, room_end, out, r);
    char* w = r.w;
    const Byte* const start = p;
    while (p < checked) {
      const __m256i v = load32(p);
      const std::uint32_t m = ~mask32(_mm256_cmpeq_epi8(byte_classes.of(v), zero));
      store32(w, v);
      if (m == 0) {
        w += 32;
        p += 32;
        continue;
      }
      const int i = std::countr_zero(m);
      const Escape& e = kEscapes[p[i]];
      if ((m & (m - 1)) != 0 || e.size != 2) break;
      store32(w + i + 1, load32(p + i));
      std::memcpy(w + i, e.text, 2);
      w += 33;
      p += 32;
    }
    r.w = w;
    if (p < checked || p == start) break;
  }
  return {p, r};
}

// Escaped JSON and markup, 32 bytes at a time, and the plain blocks among
// them; where the first 32 bytes do not take that, 16 bytes whose only
// escapes are '"' and '\\', or markup's, spread, and back to the 32-byte
// blocks after them. A block of one escape goes to encodeLoneEscapes
// where that is a two-character escape, or where that takes none to the
// 32-byte blocks, only where kSparseRunText bytes or more follow, as in
// prose with a line feed in each line: for a short text, setting them up
// cost more than the general loop's blocks.
constexpr std::ptrdiff_t kSparseRunText = 256;
template <bool kValid>
[[gnu::always_inline]] inline bool spreadEscapes(const Byte*& p, const Byte* stop, const Byte* room_end,
                                                 std::uint32_t m, std::string& out, Room& r) {
  const bool one_escape = (m & (m - 1)) == 0;
  if (one_escape) {
    if (stop - p < kSparseRunText) return false;
    if (kEscapes[p[std::countr_zero(m)]].size == 2) {
      const Spread lone = encodeLoneEscapes<kValid>(p, stop, room_end, out, r);
      r = lone.room;
      if (lone.p != p) {
        p = lone.p;
        return true;
      }
    }
  }
  Spread s = spreadBlocks32<kValid>(p, stop, room_end, out, r);
  if (s.p == p && !one_escape) {
    // One block: stop one byte on.
    if (m == quotedMask(p)) {
      s = spreadBackslashEscapes<kValid>(p, p + 1, room_end, s.room);
    } else if (m == markupMask(loadLanes(p))) {
      s = spreadHexEscapes<kValid>(p, p + 1, room_end, s.room);
    }
  }
  // Set even where nothing was spread: the room may have grown.
  r = s.room;
  if (s.p == p) return false;
  p = s.p;
  return true;
}

// Plain text, 32 bytes at a time, while a whole block starts 32 bytes or
// more before `stop`; the room kept for one byte per byte covers them.
// Every byte the encoder stops at has a class of the spreads: two nibble
// lookups tell a plain block in fewer steps than the compares.
template <bool kValid>
[[gnu::always_inline]] inline Spread copyPlainWide(const Byte* p, const Byte* stop, Room r) {
  const ByteClasses<kValid> byte_classes;
  while (stop - p >= 32) {
    const __m256i v = load32(p);
    const __m256i classes = byte_classes.of(v);
    if (_mm256_testz_si256(classes, classes) == 0) break;
    store32(r.w, v);
    r.w += 32;
    p += 32;
    // A run plain past one more block is likely long: two blocks a step
    // while both are plain, and the single blocks find the one ending it.
    while (stop - p >= 64) {
      const __m256i v0 = load32(p);
      const __m256i v1 = load32(p + 32);
      const __m256i both = _mm256_or_si256(byte_classes.of(v0), byte_classes.of(v1));
      if (_mm256_testz_si256(both, both) == 0) break;
      store32(r.w, v0);
      store32(r.w + 32, v1);
      r.w += 64;
      p += 64;
    }
  }
  return {p, r};
}

// Re-entered before every stop, a 32-byte step over plain bytes cost more in
// text dense with escapes than it saved in long plain runs.
[[maybe_unused]] Decoded decodeWideBlocks(const Byte* p, const Byte*, char* w) { return {p, w}; }

// From p, a two-character escape with no backslash in the 16 bytes after
// it (a line feed in prose), or near the end: the escape, then the plain text after it 32
// bytes at a time, and blocks whose one stop is such an escape again,
// until a block holds anything else. w trails p from the first escape on,
// so each block's stores end inside the block, which is read first.
[[gnu::noinline]] Decoded decodeLoneEscapes(const Byte* p, const Byte* end, char* w) {
  *w++ = kSimpleEscape[p[1]];
  p += 2;
  const StringStops<false> stops;
  while (end - p >= 32) {
    const __m256i v = load32(p);
    const std::uint32_t m = stops.mask(v);
    if (m == 0) {
      store32(w, v);
      w += 32;
      p += 32;
      continue;
    }
    const int i = std::countr_zero(m);
    // One stop, a backslash before the block's last byte, and a letter a
    // two-character escape has: not \u, not \\ or \", which are two stops.
    if ((m & (m - 1)) != 0 || i == 31 || p[i] != '\\') break;
    const char value = kSimpleEscape[p[i + 1]];
    if (value == 0) break;
    char* const at = w;
    if (end - p >= 64 && reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(w) >= 32) {
      // w 32 bytes or more behind p, or in another buffer: the bytes after
      // the escape stored from where they are read, over the escape's.
      store32(w, v);
      store32(w + i, load32(p + i + 1));
      w += 31;
    } else {
      storeKept32(v, 1u << i, w);
    }
    at[i] = value;
    p += 32;
  }
  return {p, w};
}

// The UTF-8 form of cp (a scalar value) in the low bytes of a word, and
// its length. (The compiler chooses the form by branches, which text of
// one script guesses right; chosen by index, as a table's entry, Latin
// text took a quarter longer and text of mixed lengths a tenth less.)
struct Utf8Word {
  std::uint32_t bytes;
  std::size_t size;
};

[[gnu::always_inline]] inline Utf8Word utf8Word(std::uint32_t cp) {
  const std::uint32_t last = 0x80 | (cp & 0x3F);
  const std::uint32_t third = 0x80 | (cp >> 6 & 0x3F);
  const std::uint32_t two = (0xC0 | cp >> 6) | last << 8;
  const std::uint32_t three = (0xE0 | cp >> 12) | third << 8 | last << 16;
  const std::uint32_t four = (0xF0 | cp >> 18) | (0x80 | (cp >> 12 & 0x3F)) << 8 | third << 16 | last << 24;
  const std::uint32_t bytes = cp < 0x80 ? cp : cp < 0x800 ? two : cp < 0x10000 ? three : four;
  return {bytes, 1 + static_cast<std::size_t>(cp >= 0x80) + static_cast<std::size_t>(cp >= 0x800) +
                     static_cast<std::size_t>(cp >= 0x10000)};
}

// Four \u escapes in a row at p, of characters of one UTF-8 length, two
// bytes or three (a script's letters: Cyrillic, Greek, Hebrew; CJK): all
// four decoded at once to w, which moves past them, reading 28 bytes
// from p and storing 14 from w. False, and nothing stored, if the 24
// bytes are anything else.
[[gnu::always_inline]] inline bool decodeFourUnicodeEscapes(const Byte* p, char*& w) {
  // Escapes 0 and 1 in the low half, 2 and 3 in the high one.
  const __m256i v = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
  const __m256i marks = _mm256_setr_epi8('\\', 'u', 0, 0, 0, 0, '\\', 'u', 0, 0, 0, 0, 0, 0, 0, 0, '\\', 'u', 0, 0, 0,
                                         0, '\\', 'u', 0, 0, 0, 0, 0, 0, 0, 0);
  if ((mask32(_mm256_cmpeq_epi8(v, marks)) & 0x00C300C3) != 0x00C300C3) return false;
  // Each half's eight digits at its start; zeros after them.
  const __m256i digits = _mm256_shuffle_epi8(
      v, _mm256_setr_epi8(2, 3, 4, 5, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, 2, 3, 4, 5, 8, 9, 10, 11, -1, -1,
                          -1, -1, -1, -1, -1, -1));
  const __m256i digit = _mm256_sub_epi8(digits, splat32('0'));
  // Letters fold to lower case with bit 5, which digits already have.
  const __m256i letter = _mm256_sub_epi8(_mm256_or_si256(digits, splat32(0x20)), splat32('a'));
  const __m256i is_digit = atMost32(digit, splat32(9));
  const __m256i is_letter = atMost32(letter, splat32(5));
  if ((mask32(_mm256_or_si256(is_digit, is_letter)) & 0x00FF00FF) != 0x00FF00FF) return false;
  const __m256i nibbles = _mm256_blendv_epi8(_mm256_add_epi8(letter, splat32(10)), digit, is_digit);
  // Two nibbles to a byte, two bytes to a code unit: the four in 32-bit
  // lanes 0, 1, 4 and 5.
  const __m256i units = _mm256_madd_epi16(_mm256_maddubs_epi16(nibbles, _mm256_set1_epi16(0x0110)),
                                          _mm256_set1_epi32(0x00010100));
  const __m256i from_80 = _mm256_cmpgt_epi32(units, _mm256_set1_epi32(0x7F));
  const __m256i from_800 = _mm256_cmpgt_epi32(units, _mm256_set1_epi32(0x7FF));
  const __m256i surrogates =
      _mm256_cmpeq_epi32(_mm256_and_si256(units, _mm256_set1_epi32(0xF800)), _mm256_set1_epi32(0xD800));
  const auto lanes = [](__m256i m) { return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m))) & 0x33; };
  const __m256i low6 = _mm256_set1_epi32(0x3F);
  __m256i utf8;
  std::size_t size;
  if (lanes(_mm256_andnot_si256(surrogates, from_800)) == 0x33) {
    const __m256i lead = _mm256_srli_epi32(units, 12);
    const __m256i middle = _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(units, 6), low6), 8);
    const __m256i last = _mm256_slli_epi32(_mm256_and_si256(units, low6), 16);
    utf8 = _mm256_or_si256(_mm256_or_si256(lead, middle), _mm256_or_si256(last, _mm256_set1_epi32(0x8080E0)));
    utf8 = _mm256_shuffle_epi8(utf8, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2,
                                                      4, 5, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    size = 6;
  } else if (lanes(_mm256_andnot_si256(from_800, from_80)) == 0x33) {
    const __m256i lead = _mm256_srli_epi32(units, 6);
    const __m256i last = _mm256_slli_epi32(_mm256_and_si256(units, low6), 8);
    utf8 = _mm256_or_si256(_mm256_or_si256(lead, last), _mm256_set1_epi32(0x80C0));
    utf8 = _mm256_shuffle_epi8(utf8, _mm256_setr_epi8(0, 1, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1,
                                                      4, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    size = 4;
  } else {
    return false;
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm256_castsi256_si128(utf8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(w + size), _mm256_extracti128_si256(utf8, 1));
  w += 2 * size;
  return true;
}

// decodeFourUnicodeEscapes from p, as text of another script has them,
// for as long as it takes them and 28 bytes are left; returns where it
// stopped. Tried where a run of \u escapes starts (decodeUnicodeEscapes's
// first step): inside its loop, each try cost Latin text, whose escapes
// come one at a time, more than it saved.
[[gnu::noinline]] Decoded decodeUnicodeRun(const Byte* p, const Byte* end, char* w) {
  while (end - p >= 28 && decodeFourUnicodeEscapes(p, w)) p += 24;
  return {p, w};
}

// Text whose \u escapes stand for characters beyond ASCII, as encoders
// that keep their output ASCII write every one of them (accented letters
// in words, whole words of other scripts), and two-character escapes
// among them: 32-byte blocks from the \u escape at p, each escape of a
// block decoded in turn, the plain bytes after each stored by a 32-byte
// store from where they start, the next escape's output over what that
// stored past them. Every block starts 32 bytes after the last, so that
// its load waits on no escape's decoding; the bytes an escape takes of
// the next block are carried to it, as dropVerbatimBlocks32's. Ends at
// a lone surrogate, anything else that is no escape or a '"', a control
// byte or an escape that is malformed, or the end, and returns where. Only
// where w is 32 bytes or more behind p, or in another buffer: each store
// then ends before the first byte it has not read, which stays so, as w
// falls behind p with each escape; a run of escapes from p is first
// tried four at a time (decodeUnicodeRun). Returns p unchanged if it
// takes nothing.
[[gnu::noinline]] Decoded decodeUnicodeEscapes(const Byte* p, const Byte* end, char* w) {
  if (end - p >= 28 && p[6] == '\\' && p[7] == 'u') {
    const Decoded run = decodeUnicodeRun(p, end, w);
    if (run.p != p) return run;
  }
  // A block's last escape (a surrogate pair) ends up to 11 bytes past it,
  // and the 32 bytes after that are loaded for the plain bytes there.
  constexpr std::ptrdiff_t kReadAhead = 32 + 11 + 32;
  if (reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(w) < 32 || end - p < kReadAhead) {
    return {p, w};
  }
  const Byte* const last = end - kReadAhead;
  const StringStops<false> stops;
  std::ptrdiff_t carried = 0;
  while (p <= last) {
    // Bit i for lane i of the stops not yet decoded, the lanes before the
    // first byte not yet read cleared.
    std::uint64_t m = std::uint64_t{stops.mask(load32(p))} >> carried << carried;
    const Byte* run = p + carried;
    store32(w, load32(run));
    while (m != 0) {
      const Byte* const e = p + std::countr_zero(m);
      w += e - run;
      if (*e != '\\') return {e, w};
      if (e[1] == 'u') {
        int cp = hex4(e + 2);
        if (cp < 0) return {e, w};
        run = e + 6;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // Half of a pair, the high one first; a lone half is the
          // caller's.
          const int low = e[6] == '\\' && e[7] == 'u' ? hex4(e + 8) : -1;
          if (cp > 0xDBFF || low < 0xDC00 || low > 0xDFFF) return {e, w};
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          run = e + 12;
        }
        const Utf8Word utf8 = utf8Word(static_cast<std::uint32_t>(cp));
        std::memcpy(w, &utf8.bytes, sizeof utf8.bytes);
        w += utf8.size;
      } else {
        const char value = kSimpleEscape[e[1]];
        if (value == 0) return {e, w};
        *w++ = value;
        run = e + 2;
      }
      store32(w, load32(run));
      m &= ~std::uint64_t{0} << (run - p);
    }
    const Byte* const next = p + 32;
    w += std::max<std::ptrdiff_t>(next - run, 0);
    carried = std::max<std::ptrdiff_t>(run - next, 0);
    p = next;
  }
  return {p + carried, w};
}

// Only where the escape is one the blocks decode: text whose \u escapes
// are all beyond ASCII, as some encoders write every character beyond
// ASCII, would fail every block, and has a loop of its own
// (decodeUnicodeEscapes). Other two-character escapes (\n, \t) go
// to the blocks only where another escape follows within 16 bytes, as in
// pretty-printed JSON: a line feed now and then in plain text goes with the
// plain text after it.
[[gnu::always_inline]] inline Decoded decodeEscapeRun(const Byte* p, const Byte* end, char* w) {
  const Byte c = p[1];
  if (c == '"' || c == '\\' || c == '/') return dropVerbatimEscapes32(p, end, w);
  if (kSimpleEscape[c] != 0) {
    if (static_cast<std::size_t>(end - p) >= kHexReadAhead &&
        laneMask(_mm_cmpeq_epi8(loadLanes(p + 2), _mm_set1_epi8('\\'))) != 0) {
      return decodeHexEscapes32<false>(p, end, w);
    }
    return decodeLoneEscapes(p, end, w);
  } else if (c == 'u') {
    if (p[2] == '0' && p[3] == '0' && p[4] < '8') return decodeHexEscapes32<true>(p, end, w);
    return decodeUnicodeEscapes(p, end, w);
  }
  return {p, w};
}

#include "ozo/internal/codec/decode_blocks.inl"
#include "ozo/internal/codec/encode_blocks.inl"

const Byte* scanString(const Byte* p, const Byte* end) noexcept { return scanStringWide<false>(p, end); }
const Byte* scanStringAscii(const Byte* p, const Byte* end) noexcept { return scanStringWide<true>(p, end); }
bool validUtf8(const Byte* p, std::size_t n) noexcept {
  return validUtf8From(p, n, 0, _mm256_setzero_si256(), _mm256_setzero_si256());
}
bool validUtf8ScanString(const Byte* p, const Byte* end, const Byte*& stop) noexcept {
  return validUtf8Scanning(p, end, stop);
}

}  // namespace
OZO_END_TARGET_REGION

const Kernels kKernels = {
    "avx2",          validUtf8,         validUtf8ScanString, scanString,
    scanStringAscii, decodeValidString, encodeText<true>,    encodeText<false>,
};

}  // namespace ozo::internal::avx2

#endif  // defined(__x86_64__)
