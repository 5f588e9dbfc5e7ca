// The AVX2 kernel's scan of a string's plain bytes, 32 at a time, and the
// 32-byte primitives its other loops share (included by kernel_avx2.cc,
// and by kernel_avx512.cc for its prose loops, inside the kernel's
// namespace and target region, after shuffles_avx2.inl, whose load32,
// splat32 and opaque it uses).
//
// Invariants: as scan.inl's, which takes the tail under 32 bytes; never
// reads past `end`.

inline std::uint32_t mask32(__m256i m) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(m)); }
[[gnu::always_inline]] inline void store32(char* w, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), v);
}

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
