// The 16-byte blocks of SSE2, for the kernels of every x86-64 level
// (included inside each one's namespace and target region, after
// <immintrin.h>): a mask with bit i set for each byte i of a block that
// needs attention, and a copy of a whole block, which may run past the
// bytes that matter into space the caller has made sure of.

constexpr std::size_t kLanes = 16;

inline __m128i loadLanes(const Byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline void copyLanes(char* w, const Byte* p) { _mm_storeu_si128(reinterpret_cast<__m128i*>(w), loadLanes(p)); }

inline std::uint32_t laneMask(__m128i m) { return static_cast<std::uint32_t>(_mm_movemask_epi8(m)); }

inline std::uint32_t nonAsciiMask(const Byte* p) { return laneMask(loadLanes(p)); }

// '"' and '\\'.
inline std::uint32_t quotedMask(const Byte* p) {
  const __m128i v = loadLanes(p);
  return laneMask(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
}

// Bytes below 0x20, compared unsigned: min(v, 0x1F) == v.
inline __m128i controlLanes(__m128i v) { return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v); }

// Inside a string being decoded: '"', '\\' and control bytes.
inline std::uint32_t stringStopMask(const Byte* p) {
  const __m128i v = loadLanes(p);
  return laneMask(_mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))), controlLanes(v)));
}

// The bytes kEscapes escapes, and: every byte >= 0x80 of text
// not known to be valid, or every 0xE2 of valid text, as U+2028 and U+2029
// start with it.
template <bool kValid>
inline std::uint32_t encodeStopMask(const Byte* p) {
  const __m128i v = loadLanes(p);
  // '"' (0x22) and '&' (0x26) differ only in bit 2, '<' (0x3C) and '>'
  // (0x3E) only in bit 1: setting that bit folds each pair into one compare.
  const __m128i pairs = _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&')),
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

// The same, and every byte >= 0x80: a signed compare, where bytes >= 0x80
// are negative, catches control bytes and non-ASCII bytes at once.
inline std::uint32_t stringStopAsciiMask(const Byte* p) {
  const __m128i v = loadLanes(p);
  return laneMask(
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))));
}
