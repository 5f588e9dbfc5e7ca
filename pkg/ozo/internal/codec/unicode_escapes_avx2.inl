// The AVX2 kernel's decoding of \u escapes beyond ASCII, as encoders that
// keep their output ASCII write every such character: runs of one UTF-8
// length four at a time, and 32-byte blocks of them among plain bytes and
// two-character escapes (included only by kernel_avx2.cc, inside its
// namespace and target region, after scan_avx2.inl).
//
// Invariants: what they decode is exactly what the general loop would;
// a lone surrogate, a malformed escape and anything that is no escape are
// left to the caller; safe in place, as each function's comment says why.

// The UTF-8 form of cp (a scalar value) in the low bytes of a word, and
// its length. (The compiler chooses the form by branches, which text of
// one script guesses right; chosen by index, as a table's entry, text of
// one script took longer and only text of mixed lengths less:
// bench/README.md, "Measured choices in the codec".)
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
