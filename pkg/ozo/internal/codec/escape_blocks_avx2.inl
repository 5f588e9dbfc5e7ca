// The AVX2 kernel's decoding of runs of escapes, 32 bytes at a time
// (included only by kernel_avx2.cc, inside its namespace and target region,
// after shuffles_avx2.inl, whose 16-byte drops the AVX-512 kernel shares).
//
// Invariants: as shuffles_avx2.inl's decoders, each loop takes a block
// whole or leaves it to the caller, so the output is exactly the general
// loop's; it loads a block's bytes before it stores that block's output,
// which is at most 32 bytes, stored within 32 bytes of w, and never at or
// past the next block's first byte, so it is safe in place.

// The shuffle of 16 lanes that keeps what `first` and `second` do not drop
// of their 8 lanes each, at the start of each 8.
[[gnu::always_inline]] inline __m128i keptIndices16(std::uint32_t first, std::uint32_t second) {
  return _mm_castpd_si128(
      _mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kKeptIndices[first]))),
                   reinterpret_cast<const double*>(&kKeptIndicesFrom8[second])));
}

// Stores the bytes of v whose lanes are not in `drop` (bit i for lane i),
// in order, at w, and advances w past them: a byte shuffle of each half
// gathers the kept bytes of each 8 lanes at their start, four 8-byte stores
// put them end to end, the last of them ending 8 bytes past where the last
// 8 lanes' bytes start, at most 32 past w. (Two 16-byte shuffles take an
// instruction less than one of 32 bytes and its indices put together.)
[[gnu::always_inline]] inline void storeKept32(__m256i v, std::uint32_t drop, char*& w) {
  const std::uint32_t g0 = drop & 0xFF;
  const std::uint32_t g1 = drop >> 8 & 0xFF;
  const std::uint32_t upper = drop >> 16;
  const std::uint32_t g2 = upper & 0xFF;
  const std::uint32_t g3 = upper >> 8;
  const __m128d first = _mm_castsi128_pd(_mm_shuffle_epi8(_mm256_castsi256_si128(v), keptIndices16(g0, g1)));
  const __m128d second = _mm_castsi128_pd(_mm_shuffle_epi8(_mm256_extracti128_si256(v, 1), keptIndices16(g2, g3)));
  _mm_storel_pd(reinterpret_cast<double*>(w), first);
  w += kKeptCountWords[g0];
  _mm_storeh_pd(reinterpret_cast<double*>(w), first);
  w += kKeptCountWords[g1];
  _mm_storel_pd(reinterpret_cast<double*>(w), second);
  w += kKeptCountWords[g2];
  _mm_storeh_pd(reinterpret_cast<double*>(w), second);
  w += kKeptCountWords[g3];
}

// What dropVerbatimEscapes checks of 32 bytes, bit i for byte i: the
// backslashes; '"' and control bytes; '\\', '/' and control bytes.
struct VerbatimMasks {
  std::uint32_t backslashes;
  std::uint32_t ends;
  std::uint32_t others;
};

[[gnu::always_inline]] inline VerbatimMasks verbatimMasks(__m256i v) {
  const __m256i backslashes = _mm256_cmpeq_epi8(v, splat32('\\'));
  const __m256i controls = atMost32(v, splat32(0x1F));
  return {mask32(backslashes), mask32(_mm256_or_si256(_mm256_cmpeq_epi8(v, splat32('"')), controls)),
          mask32(_mm256_or_si256(_mm256_or_si256(backslashes, controls), _mm256_cmpeq_epi8(v, splat32('/'))))};
}

// dropVerbatimEscapes, a block of 8 * sizeof(Mask) bytes at a time, 32 or
// 64: a 64-byte block shares the checks and the loop's steps between its
// two halves. In place, the first block drops the backslash p starts at,
// so w trails p from then on, and the stores of a block that stops a byte
// early, at a backslash in its last lane, end before that byte.
template <class Mask>
[[gnu::always_inline]] inline Decoded dropVerbatimBlocks(const Byte* p, const Byte* end, char* w) {
  constexpr int kBlock = 8 * sizeof(Mask);
  // The bound of the last block, computed once: end - p in every block
  // costs two instructions more.
  if (end - p < kBlock) return {p, w};
  const Byte* const last = end - kBlock;
  while (p <= last) {
    const __m256i first = load32(p);
    const VerbatimMasks m = verbatimMasks(first);
    Mask backslashes = m.backslashes;
    Mask ends = m.ends;
    Mask others = m.others;
    __m256i second;
    if constexpr (kBlock == 64) {
      second = load32(p + 32);
      const VerbatimMasks n = verbatimMasks(second);
      backslashes |= Mask{n.backslashes} << 32;
      ends |= Mask{n.ends} << 32;
      others |= Mask{n.others} << 32;
    }
    const Mask leads = escapeLeads(backslashes);
    // An escaped lane must hold '"', '\\' or '/', one not escaped neither
    // '"' nor a control byte: a lane is wrong where escaped and not one of
    // `others`, exclusive or where one of `ends`.
    if ((((leads << 1) & ~others) ^ ends) != 0) break;
    storeKept32(first, static_cast<std::uint32_t>(leads), w);
    if constexpr (kBlock == 64) storeKept32(second, static_cast<std::uint32_t>(leads >> 32), w);
    // A backslash in the last lane is dropped, and read again as the next
    // block's first byte.
    p += kBlock;
    p -= leads >> (kBlock - 1);
  }
  return {p, w};
}

// dropVerbatimEscapes from a backslash that starts an escape: its first 32
// bytes 16 at a time, as where other escapes are dense, as \n and \t are
// in pretty-printed JSON, a wider block fails at every stop and costs more
// than it saves; then 64 bytes at a time, then 32, then the rest 16 at a
// time again. (One call of dropVerbatimEscapes, in a loop, which the
// compiler then builds into this one: called twice, it is not, and its
// call costs more at each stop than the wide blocks save.)
[[gnu::always_inline]] inline Decoded dropVerbatimEscapes32(const Byte* p, const Byte* end, char* w) {
  const Byte* limit = end - p > 32 ? p + 32 : end;
  for (;;) {
    const Decoded narrow = dropVerbatimEscapes(p, limit, w);
    if (limit == end || static_cast<std::size_t>(limit - narrow.p) >= kLanes) return narrow;
    const Decoded wide = dropVerbatimBlocks<std::uint64_t>(narrow.p, end, narrow.w);
    const Decoded half = dropVerbatimBlocks<std::uint32_t>(wide.p, end, wide.w);
    p = half.p;
    w = half.w;
    limit = end;
  }
}

// decodeHexEscapes, for the same blocks, with markup's blocks, whose only
// escapes are \u00XX of ASCII characters and which hold no '"' or control
// byte of their own, checked and decoded in fewer steps; a block with
// anything else is decodeMixedEscapes's, as there.
Decoded decodeHexEscapes32(const Byte* p, const Byte* end, char* w) {
  // Opaque, or GCC builds each constant anew in every block, as the loop
  // needs more of them than there are registers.
  const __m256i backslash = opaque(splat32('\\'));
  const __m256i u = opaque(splat32('u'));
  const __m256i zero = opaque(splat32('0'));
  const __m256i bit5 = opaque(splat32(0x20));
  const __m256i bit1 = opaque(splat32(0x02));
  const __m256i nine = opaque(splat32(9));
  const __m256i low_nibble = opaque(splat32(0x0F));
  const __m256i octal_digit = opaque(splat32(0xF8));
  const __m256i high_bits = opaque(splat32(0x70));
  // A range of n bytes from lo moved to the n highest signed values by
  // adding 0x80 - n - lo: one signed compare then tells it.
  const __m256i letter_shift = opaque(splat32(0x80 - 6 - 'a'));
  const __m256i digit_shift = opaque(splat32(0x80 - 10 - '0'));
  const __m256i letter_floor = opaque(splat32(0x7F - 6));
  const __m256i digit_floor = opaque(splat32(0x7F - 10));
  // A multiplier GCC would otherwise build with four shifts and adds.
  const std::uint64_t escape_tail = opaque(std::uint64_t{0x3E});
  // The lanes at a block's start that end an escape of the block before.
  std::uint32_t carried = 0;
  if (static_cast<std::size_t>(end - p) < kHexReadAhead) return {p, w};
  const Byte* const last = end - kHexReadAhead;
  while (p <= last) {
    const __m256i v = load32(p);
    // At each lane, the two hex digits of a \u escape starting there.
    const __m256i high = load32(p + 4);
    const __m256i low = load32(p + 5);
    const __m256i backslash_lanes = _mm256_cmpeq_epi8(v, backslash);
    // Letters fold to lower case with bit 5, which digits already have.
    const __m256i letter = _mm256_cmpgt_epi8(_mm256_add_epi8(_mm256_or_si256(low, bit5), letter_shift), letter_floor);
    const __m256i digit = _mm256_cmpgt_epi8(_mm256_add_epi8(low, digit_shift), digit_floor);
    // '0' to '7' for the high digit: an ASCII character.
    const __m256i hex = _mm256_and_si256(
        _mm256_and_si256(
            _mm256_and_si256(backslash_lanes, _mm256_cmpeq_epi8(load32(p + 1), u)),
            _mm256_and_si256(_mm256_cmpeq_epi8(load32(p + 2), zero), _mm256_cmpeq_epi8(load32(p + 3), zero))),
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(high, octal_digit), zero), _mm256_or_si256(letter, digit)));
    // 'a' to 'f' and 'A' to 'F' end in 1 to 6.
    const __m256i hex_value =
        _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(high, 4), high_bits),
                        _mm256_add_epi8(_mm256_and_si256(low, low_nibble), _mm256_and_si256(letter, nine)));
    // '"' and control bytes, which end the string unless escaped: with bit
    // 1 flipped, exactly the bytes up to ' '.
    const __m256i stop_lanes = atMost32(_mm256_xor_si256(v, bit1), bit5);
    // The lanes carried over are an escape's, already decoded: a \u escape
    // found there is text.
    const std::uint32_t hexes = mask32(hex) & ~carried;
    __m256i decoded;
    std::uint64_t escaped;
    if (mask32(_mm256_or_si256(_mm256_xor_si256(backslash_lanes, hex), stop_lanes)) == 0) {
      // Markup: each backslash starts a \u escape, which drops the five
      // bytes after it. Escapes do not overlap, so neither do the products.
      // Lanes carried over get values too, but are dropped.
      decoded = _mm256_blendv_epi8(v, hex_value, hex);
      escaped = std::uint64_t{hexes} * escape_tail;
    } else {
      escaped = decodeMixedEscapes(v, load32(p + 1), hex, hex_value, mask32(backslash_lanes) & ~carried,
                                   mask32(stop_lanes) & ~carried, decoded);
      if (escaped == 0) break;
    }
    storeKept32(decoded, carried | static_cast<std::uint32_t>(escaped), w);
    carried = static_cast<std::uint32_t>(escaped >> kHexBlock);
    p += kHexBlock;
  }
  // An escape begun in the last block is decoded: what is left of it is read.
  return {p + std::bit_width(carried), w};
}
