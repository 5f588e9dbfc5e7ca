// The AVX2 kernel's blocks for text whose escapes are far apart, as prose
// has its line feeds: a 32-byte block with one two-character escape is
// stored whole and the bytes after the escape once more, shifted by a
// byte, both ways (included by kernel_avx2.cc after escape_blocks_avx2.inl,
// and by kernel_avx512.cc after its own storeKept32, each inside the
// kernel's namespace and target region).
//
// Invariants: each loop takes a block whole or leaves it to the general
// loop; the encoder's stores stay inside the room blocksWithRoom made sure
// of, the decoder's below the first byte it has not read.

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
