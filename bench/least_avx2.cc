// Built for AVX2 (this file only); called only where leastAvx2Available().
// The tables are the codec's own, so the shuffles are exactly its.
#include "bench/least_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "ozo/internal/codec/escapes.h"
#endif

namespace ozo::bench {

#if defined(__x86_64__)
namespace {

using internal::kBackslashSpreads;
using internal::kKeptCountWords;
using internal::kKeptIndices;
using internal::kKeptIndicesFrom8;

// The 16 bytes of v but those `first` and `second` drop of their 8 each,
// stored at w, which moves past them.
inline void storeKept16(__m128i v, std::uint64_t first, std::uint64_t second, char*& w) {
  const __m128i indices = _mm_castpd_si128(
      _mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kKeptIndices[first]))),
                   reinterpret_cast<const double*>(&kKeptIndicesFrom8[second])));
  const __m128d kept = _mm_castsi128_pd(_mm_shuffle_epi8(v, indices));
  _mm_storel_pd(reinterpret_cast<double*>(w), kept);
  w += kKeptCountWords[first];
  _mm_storeh_pd(reinterpret_cast<double*>(w), kept);
  w += kKeptCountWords[second];
}

inline std::uint64_t backslashMask(__m256i v) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))));
}

// The 8 bytes at the start of `v`, those in `escape` after a backslash
// (lane 8 of v), stored at w, which moves past them.
inline void spreadGroup(__m128i v, std::uint32_t escape, char*& w) {
  const __m128i spread = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBackslashSpreads[escape].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(v, spread));
  w += 8 + std::popcount(escape);
}

inline void spreadHalf(__m128i v, std::uint32_t escape, char*& w) {
  const __m128i backslashes = _mm_set1_epi8('\\');
  spreadGroup(_mm_unpacklo_epi64(v, backslashes), escape & 0xFF, w);
  spreadGroup(_mm_unpackhi_epi64(v, backslashes), escape >> 8 & 0xFF, w);
}

}  // namespace

bool leastAvx2Available() { return __builtin_cpu_supports("avx2"); }

LeastRun leastDropBackslashes(const unsigned char* p, const unsigned char* end, char* w) {
  constexpr std::uint64_t kOdd = 0xAAAAAAAAAAAAAAAA;
  // A backslash ending a block escapes the next block's first byte.
  std::uint64_t carried = 0;
  while (end - p >= 64) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const std::uint64_t backslashes = backslashMask(first) | backslashMask(second) << 32;
    const std::uint64_t starts = backslashes & ~carried;
    const std::uint64_t pairs = ((((starts << 1) | kOdd) - starts) ^ kOdd) | (carried & ~backslashes);
    const std::uint64_t leads = pairs & backslashes;
    storeKept16(_mm256_castsi256_si128(first), leads & 0xFF, leads >> 8 & 0xFF, w);
    storeKept16(_mm256_extracti128_si256(first, 1), leads >> 16 & 0xFF, leads >> 24 & 0xFF, w);
    storeKept16(_mm256_castsi256_si128(second), leads >> 32 & 0xFF, leads >> 40 & 0xFF, w);
    storeKept16(_mm256_extracti128_si256(second, 1), leads >> 48 & 0xFF, leads >> 56, w);
    carried = leads >> 63;
    p += 64;
  }
  return {p - carried, w};
}

LeastRun leastSpreadBackslashes(const unsigned char* p, const unsigned char* end, char* w) {
  while (end - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const std::uint32_t escape = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')))));
    spreadHalf(_mm256_castsi256_si128(v), escape & 0xFFFF, w);
    spreadHalf(_mm256_extracti128_si256(v, 1), escape >> 16, w);
    p += 32;
  }
  return {p, w};
}

#else

bool leastAvx2Available() { return false; }
LeastRun leastDropBackslashes(const unsigned char* p, const unsigned char*, char* w) { return {p, w}; }
LeastRun leastSpreadBackslashes(const unsigned char* p, const unsigned char*, char* w) { return {p, w}; }

#endif

}  // namespace ozo::bench
