#include "ozo/internal/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#if defined(__x86_64__) && !defined(OZO_WIRE_NO_SIMD)
#include <immintrin.h>
#define OZO_UTF8_AVX2 1
// The header spells C's _Bool, which GCC accepts in C++ and Clang does not.
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#endif
#endif

namespace ozo::internal {
namespace {

using Byte = unsigned char;

#ifdef OZO_UTF8_AVX2
// Classifies each byte pair (previous byte, byte) by three 16-entry table
// lookups on nibbles; a bit left set in all three is an error. What one
// pair cannot see, whether a continuation byte is the third or fourth of
// its sequence, comes from the bytes two and three back.
constexpr Byte kTooShort = 1 << 0;    // lead byte, then no continuation
constexpr Byte kTooLong = 1 << 1;     // ASCII, then a continuation
constexpr Byte kOverlong3 = 1 << 2;   // E0 80..9F
constexpr Byte kTooLarge = 1 << 3;    // F4 90..BF, F5..FF
constexpr Byte kSurrogate = 1 << 4;   // ED A0..BF
constexpr Byte kOverlong2 = 1 << 5;   // C0, C1
constexpr Byte kTooLarge1000 = 1 << 6;
constexpr Byte kOverlong4 = 1 << 6;   // F0 80..8F
constexpr Byte kTwoConts = 1 << 7;    // continuation after continuation
constexpr Byte kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("avx2"))) inline __m256i table(Byte t0, Byte t1, Byte t2, Byte t3, Byte t4,
                                                     Byte t5, Byte t6, Byte t7, Byte t8, Byte t9,
                                                     Byte t10, Byte t11, Byte t12, Byte t13,
                                                     Byte t14, Byte t15) {
  const __m128i half = _mm_setr_epi8(static_cast<char>(t0), static_cast<char>(t1), static_cast<char>(t2),
                                     static_cast<char>(t3), static_cast<char>(t4), static_cast<char>(t5),
                                     static_cast<char>(t6), static_cast<char>(t7), static_cast<char>(t8),
                                     static_cast<char>(t9), static_cast<char>(t10), static_cast<char>(t11),
                                     static_cast<char>(t12), static_cast<char>(t13), static_cast<char>(t14),
                                     static_cast<char>(t15));
  return _mm256_broadcastsi128_si256(half);
}

// The 32 bytes ending `n` bytes before the end of `input`, continuing from
// the block before it.
template <int n>
__attribute__((target("avx2"))) inline __m256i shiftedIn(__m256i input, __m256i previous) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - n);
}

// The errors of the pairs ending in `input`, given the block before it.
__attribute__((target("avx2"))) inline __m256i blockErrors(__m256i input, __m256i previous) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i prev1 = shiftedIn<1>(input, previous);
  const __m256i byte1High = _mm256_shuffle_epi8(
      table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
            kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
            kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low4));
  const Byte large = kCarry | kTooLarge | kTooLarge1000;
  const __m256i byte1Low = _mm256_shuffle_epi8(
      table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
            kCarry | kTooLarge, large, large, large, large, large, large, large, large,
            large | kSurrogate, large, large),
      _mm256_and_si256(prev1, low4));
  const Byte cont8 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
  const Byte cont9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
  const Byte contAB = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
  const __m256i byte2High = _mm256_shuffle_epi8(
      table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
            cont8, cont9, contAB, contAB, kTooShort, kTooShort, kTooShort, kTooShort),
      _mm256_and_si256(_mm256_srli_epi16(input, 4), low4));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(byte1High, byte1Low), byte2High);
  // A third byte follows a lead >= E0 two back, a fourth one >= F0 three
  // back: exactly there two continuations in a row are expected.
  const __m256i third = _mm256_subs_epu8(shiftedIn<2>(input, previous), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(shiftedIn<3>(input, previous), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i expected = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(expected, special);
}

__attribute__((target("avx2"))) bool isValidUtf8Avx2(const Byte* p, std::size_t n) {
  __m256i previous = _mm256_setzero_si256();
  __m256i error = _mm256_setzero_si256();
  std::size_t i = 0;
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

// The length of the ASCII bytes `p` starts with, in whole 64-byte blocks:
// text that is mostly ASCII (escaped JSON, markup) is then checked at a
// block per step, and validation resumes after ASCII, where no sequence
// is open.
__attribute__((target("avx512f,avx512bw"))) std::size_t asciiPrefixAvx512(const Byte* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    if (_mm512_movepi8_mask(_mm512_loadu_si512(static_cast<const void*>(p + i))) != 0) break;
  }
  return i;
}

#endif

}  // namespace

// glibc's loader has already run CPUID and checked that the kernel saves
// the AVX state; asking it costs a read. __builtin_cpu_supports would link
// the compiler runtime's own detector, a constructor that runs CPUID again
// at every start, and CPUID traps to the hypervisor on virtual machines.
namespace {

// OZO_SIMD_LIMIT=avx2 or =sse2 caps the vector code used below what the
// processor has, so the tests cover every level on any processor. It can
// only lower the level.
bool limitedTo(std::string_view level) {
  const char* limit = std::getenv("OZO_SIMD_LIMIT");
  if (limit == nullptr) return false;
  const std::string_view value(limit);
  return value == "sse2" || value == level;
}

bool detectAvx2() noexcept {
#if !defined(OZO_UTF8_AVX2)
  return false;
#elif defined(CPU_FEATURE_ACTIVE)
  return CPU_FEATURE_ACTIVE(AVX2);
#else
  return __builtin_cpu_supports("avx2");
#endif
}

bool detectAvx512Vbmi2() noexcept {
#if !defined(OZO_UTF8_AVX2)
  return false;
#elif defined(CPU_FEATURE_ACTIVE)
  return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) && CPU_FEATURE_ACTIVE(AVX512VL) &&
         CPU_FEATURE_ACTIVE(AVX512_VBMI) && CPU_FEATURE_ACTIVE(AVX512_VBMI2) && CPU_FEATURE_ACTIVE(BMI2) &&
         CPU_FEATURE_ACTIVE(POPCNT);
#else
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("popcnt");
#endif
}

}  // namespace

bool hasAvx2() noexcept {
  static const bool has = detectAvx2() && !limitedTo("sse2");
  return has;
}

bool hasAvx512Vbmi2() noexcept {
  static const bool has = detectAvx512Vbmi2() && hasAvx2() && !limitedTo("avx2");
  return has;
}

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
    Byte sequence[4] = {lead, lead == 0xE0 ? Byte{0xA0} : lead == 0xF0 ? Byte{0x90} : Byte{0x80},
                        0x80, 0x80};
    std::memcpy(sequence, begin + i, n - i);
    return utf8SequenceLength(sequence, sequence + need) == need ? i : n;
  }
  return n;
}

bool isValidUtf8(std::string_view text) noexcept {
#ifdef OZO_UTF8_AVX2
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  std::size_t n = text.size();
  if (hasAvx512Vbmi2()) {
    const std::size_t ascii = asciiPrefixAvx512(p, n);
    p += ascii;
    n -= ascii;
  }
  if (hasAvx2()) return isValidUtf8Avx2(p, n);
#endif
  return isValidUtf8Portable(text);
}

}  // namespace ozo::internal
