// The AVX2 kernel's 32-byte spreads of escapes: byte shuffles, picked by
// each group of 8 bytes of a block's mask from tables made at compile
// time, put a backslash before each '"', '\\' and letter escape or write
// markup as \u00XX (included only by kernel_avx2.cc, inside its namespace
// and OZO_AVX2_BMI2_TARGET region, after byte_classes_avx2.inl). The
// offsets of a block's groups in the tables are rotations of its mask,
// which rorx writes to another register (the mask is not copied for each).
//
// Invariants: as shuffles_avx2.inl's encoders, a spread takes a block
// whole or leaves it, with w where it was, so the output is exactly the
// general loop's; its stores stay inside the room checked before them
// (blocksWithRoom, or spreadMixedBlock's own check), as each function's
// comment counts.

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
