// The AVX2 kernel: UTF-8 validated, plain text scanned and copied 32 bytes
// at a time, escapes spread and dropped by byte shuffles
// (shuffles_avx2.inl), everything else the general blocks of 16 bytes.
// All of it built for OZO_AVX2_TARGET, nothing outside the region.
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

// stringStopMask (kStopAtNonAscii: stringStopAsciiMask) for 32 bytes.
template <bool kStopAtNonAscii>
inline std::uint32_t stringStopMask32(__m256i v) {
  const __m256i quoted =
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
  // Signed, bytes >= 0x80 compare below 0x20 too.
  const __m256i low = kStopAtNonAscii ? _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v)
                                      : _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
  return mask32(_mm256_or_si256(quoted, low));
}

// encodeStopMask for 32 bytes.
template <bool kValid>
inline std::uint32_t encodeStopMask32(__m256i v) {
  // '"' and '&' differ only in bit 2, '<' and '>' only in bit 1.
  const __m256i pairs =
      _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x04)), _mm256_set1_epi8('&')),
                      _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x02)), _mm256_set1_epi8('>')));
  __m256i m = _mm256_or_si256(pairs, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
  if constexpr (kValid) {
    m = _mm256_or_si256(m, _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(0xE2))));
  } else {
    m = _mm256_or_si256(m, _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v));
  }
  return mask32(m);
}

// Long strings, 32 bytes at a time, the rest as the general blocks do.
template <bool kStopAtNonAscii>
const Byte* scanStringWide(const Byte* p, const Byte* end) {
  while (end - p >= 32) {
    const std::uint32_t m = stringStopMask32<kStopAtNonAscii>(load32(p));
    if (m != 0) return p + std::countr_zero(m);
    p += 32;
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

inline __m256i table(Byte t0, Byte t1, Byte t2, Byte t3, Byte t4, Byte t5, Byte t6, Byte t7, Byte t8, Byte t9, Byte t10,
                     Byte t11, Byte t12, Byte t13, Byte t14, Byte t15) {
  const __m128i half =
      _mm_setr_epi8(static_cast<char>(t0), static_cast<char>(t1), static_cast<char>(t2), static_cast<char>(t3),
                    static_cast<char>(t4), static_cast<char>(t5), static_cast<char>(t6), static_cast<char>(t7),
                    static_cast<char>(t8), static_cast<char>(t9), static_cast<char>(t10), static_cast<char>(t11),
                    static_cast<char>(t12), static_cast<char>(t13), static_cast<char>(t14), static_cast<char>(t15));
  return _mm256_broadcastsi128_si256(half);
}

// The 32 bytes ending `n` bytes before the end of `input`, continuing from
// the block before it.
template <int n>
inline __m256i shiftedIn(__m256i input, __m256i previous) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - n);
}

// The errors of the pairs ending in `input`, given the block before it.
inline __m256i blockErrors(__m256i input, __m256i previous) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i prev1 = shiftedIn<1>(input, previous);
  const __m256i byte1High = _mm256_shuffle_epi8(
      table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
            kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
            kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low4));
  const Byte large = kCarry | kTooLarge | kTooLarge1000;
  const __m256i byte1Low = _mm256_shuffle_epi8(
      table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
            large, large, large, large, large, large, large, large, large | kSurrogate, large, large),
      _mm256_and_si256(prev1, low4));
  const Byte cont8 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
  const Byte cont9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
  const Byte contAB = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
  const __m256i byte2High =
      _mm256_shuffle_epi8(table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                                cont8, cont9, contAB, contAB, kTooShort, kTooShort, kTooShort, kTooShort),
                          _mm256_and_si256(_mm256_srli_epi16(input, 4), low4));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(byte1High, byte1Low), byte2High);
  // A third byte follows a lead >= E0 two back, a fourth one >= F0 three
  // back: exactly there two continuations in a row are expected.
  const __m256i third =
      _mm256_subs_epu8(shiftedIn<2>(input, previous), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth =
      _mm256_subs_epu8(shiftedIn<3>(input, previous), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i expected = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(expected, special);
}

// Validates the blocks from i on and the tail; false at the first error
// found.
bool validUtf8From(const Byte* p, std::size_t n, std::size_t i, __m256i previous, __m256i error) {
  for (; i + 32 <= n; i += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    // An ASCII block after an ASCII block holds no error: the lookups
    // are skipped.
    if (_mm256_movemask_epi8(input) != 0 || _mm256_movemask_epi8(previous) != 0) {
      error = _mm256_or_si256(error, blockErrors(input, previous));
    }
    previous = input;
  }
  // The tail, padded with ASCII zeros; an empty tail still checks that the
  // last block ends no sequence early. ASCII after ASCII needs no check.
  Byte tail[32] = {};
  std::memcpy(tail, p + i, n - i);
  const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail));
  if (_mm256_movemask_epi8(last) != 0 || _mm256_movemask_epi8(previous) != 0) {
    error = _mm256_or_si256(error, blockErrors(last, previous));
  }
  return _mm256_testz_si256(error, error) != 0;
}

// validUtf8, and the string's first stop in the same pass: each block is
// also matched against the stops until one is found, then validation goes
// on alone.
bool validUtf8Scanning(const Byte* p, const Byte* end, const Byte*& stop) {
  const std::size_t n = static_cast<std::size_t>(end - p);
  __m256i previous = _mm256_setzero_si256();
  __m256i error = _mm256_setzero_si256();
  // Opaque, or GCC builds each anew in every block, short of registers.
  const __m256i quote = opaque(_mm256_set1_epi8('"'));
  const __m256i backslash = opaque(_mm256_set1_epi8('\\'));
  const __m256i max_control = opaque(_mm256_set1_epi8(0x1F));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    if (_mm256_movemask_epi8(input) != 0 || _mm256_movemask_epi8(previous) != 0) {
      error = _mm256_or_si256(error, blockErrors(input, previous));
    }
    previous = input;
    const __m256i stops =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(input, quote), _mm256_cmpeq_epi8(input, backslash)),
                        _mm256_cmpeq_epi8(_mm256_min_epu8(input, max_control), input));
    if (const std::uint32_t m = mask32(stops); m != 0) {
      stop = p + i + std::countr_zero(m);
      return validUtf8From(p, n, i + 32, previous, error);
    }
  }
  stop = scanStringPlain<false>(p + i, end);
  return validUtf8From(p, n, i, previous, error);
}

// --- The hooks of the general loops -----------------------------------------

constexpr bool kSpreads = true;
constexpr bool kWidePlain = true;
constexpr bool kWideBlocks = false;
constexpr bool kEscapeRuns = true;

// Blocks whose only escapes are '"' and '\\', or markup's: spread.
template <bool kValid>
[[gnu::always_inline]] inline bool spreadEscapes(const Byte*& p, const Byte* stop, const Byte* room_end,
                                                 std::uint32_t m, std::string&, Room& r) {
  Spread s{p, r};
  if (m == quotedMask(p)) {
    s = spreadBackslashEscapes<kValid>(p, stop, room_end, r);
  } else if (m == markupMask(loadLanes(p))) {
    s = spreadHexEscapes<kValid>(p, stop, room_end, r);
  }
  if (s.p == p) return false;
  p = s.p;
  r = s.room;
  return true;
}

// Plain text, 32 bytes at a time, while a whole block starts 32 bytes or
// more before `stop`; the room kept for one byte per byte covers them.
template <bool kValid>
[[gnu::always_inline]] inline Spread copyPlainWide(const Byte* p, const Byte* stop, Room r) {
  while (stop - p >= 32) {
    const __m256i v = load32(p);
    if (encodeStopMask32<kValid>(v) != 0) break;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.w), v);
    r.w += 32;
    p += 32;
  }
  return {p, r};
}

// Re-entered before every stop, a 32-byte step over plain bytes cost more in
// text dense with escapes than it saved in long plain runs.
[[maybe_unused]] Decoded decodeWideBlocks(const Byte* p, const Byte*, char* w) { return {p, w}; }

// Only where the escape is one the blocks decode: text whose \u escapes
// are all beyond ASCII, as some encoders write every character beyond
// ASCII, would fail every block.
[[gnu::always_inline]] inline Decoded decodeEscapeRun(const Byte* p, const Byte* end, char* w) {
  if (p[1] == 'u') {
    if (p[2] == '0' && p[3] == '0' && p[4] < '8') return decodeHexEscapes(p, end, w);
    return {p, w};
  }
  if (p[1] == '"' || p[1] == '\\' || p[1] == '/') return dropVerbatimEscapes(p, end, w);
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
    "avx2", validUtf8, validUtf8ScanString, scanString, scanStringAscii, decodeValidString, encodeText<true>, encodeText<false>,
};

}  // namespace ozo::internal::avx2

#endif  // defined(__x86_64__)
