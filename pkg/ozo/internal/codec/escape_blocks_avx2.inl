// The AVX2 kernel's decoding of runs of escapes, 32 and 64 bytes at a time
// (included only by kernel_avx2.cc, inside its namespace and target region,
// after shuffles_avx2.inl, whose 16-byte drops the AVX-512 kernel shares).
//
// Invariants: as shuffles_avx2.inl's decoders, each loop takes a block
// whole or leaves it to the caller, so the output is exactly the general
// loop's; it loads a block's bytes (and the five after it, for \u escapes)
// before it stores that block's output, which is at most the block's
// size, stored within that many bytes of w, and never at or past the next
// block's first byte, so it is safe in place.

// The shuffle of 16 lanes that keeps what `first` and `second` do not drop
// of their 8 lanes each, at the start of each 8.
[[gnu::always_inline]] inline __m128i keptIndices16(std::uint32_t first, std::uint32_t second) {
  return _mm_castpd_si128(
      _mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kKeptIndices[first]))),
                   reinterpret_cast<const double*>(&kKeptIndicesFrom8[second])));
}

// Stores the 16 bytes of v but those of lanes in the groups of 8 `first`
// and `second` drop (bit i for lane i of each), in order, at w, and
// advances w past them: a byte shuffle gathers the kept bytes of each 8
// lanes at their start, two 8-byte stores put them end to end, the second
// of them ending 8 bytes past where the second 8 lanes' bytes start.
[[gnu::always_inline]] inline void storeKept16(__m128i v, std::uint32_t first, std::uint32_t second, char*& w) {
  const __m128d kept = _mm_castsi128_pd(_mm_shuffle_epi8(v, keptIndices16(first, second)));
  _mm_storel_pd(reinterpret_cast<double*>(w), kept);
  w += kKeptCountWords[first];
  _mm_storeh_pd(reinterpret_cast<double*>(w), kept);
  w += kKeptCountWords[second];
}

// Stores the bytes of v whose lanes are not in `drop` (bit i for lane i),
// in order, at w, and advances w past them, storing at most 32 bytes past
// w. (Two 16-byte shuffles take an instruction less than one of 32 bytes
// and its indices put together.)
[[gnu::always_inline]] inline void storeKept32(__m256i v, std::uint32_t drop, char*& w) {
  const std::uint32_t upper = drop >> 16;
  storeKept16(_mm256_castsi256_si128(v), drop & 0xFF, drop >> 8 & 0xFF, w);
  storeKept16(_mm256_extracti128_si256(v, 1), upper & 0xFF, upper >> 8, w);
}

// storeKept32 of first and second, with `drop` for both; a block that
// drops nothing, as most do where escapes are far apart, stored whole.
// (Its groups of 8 lanes taken out of a vector register, an instruction
// each, cost fewer instructions than shifts but more time. The whole
// block's test, marked unlikely, costs escaped JSON nothing measurable;
// unmarked, the compiler put the whole stores in the loop's way and it
// took longer. In storeKept32, for the 32-byte blocks, the test cost
// markup more than it saved. The figures: bench/README.md, "Measured
// choices in the codec".)
[[gnu::always_inline]] inline void storeKept64(__m256i first, __m256i second, std::uint64_t drop, char*& w) {
  if (drop == 0) [[unlikely]] {
    store32(w, first);
    store32(w + 32, second);
    w += 64;
    return;
  }
  storeKept16(_mm256_castsi256_si128(first), drop & 0xFF, drop >> 8 & 0xFF, w);
  storeKept16(_mm256_extracti128_si256(first, 1), drop >> 16 & 0xFF, drop >> 24 & 0xFF, w);
  storeKept16(_mm256_castsi256_si128(second), drop >> 32 & 0xFF, drop >> 40 & 0xFF, w);
  storeKept16(_mm256_extracti128_si256(second, 1), drop >> 48 & 0xFF, drop >> 56, w);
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

// The backslashes that start an escape, and the bytes other than
// backslashes that they escape, in a block that starts outside any escape
// (bit i for byte i, 32 or 64 bits): the backslashes taken from themselves
// moved up a bit with the odd bits set borrow along each run of them, and
// with the odd bits flipped back, what is left of a run is every other
// backslash from its first, and the byte after it where that is escaped.
// With the backslashes, it is escapeLeads; without them, the escaped
// bytes: one instruction each, where escapeLeads alone takes seven.
template <class Mask>
[[gnu::always_inline]] inline Mask escapePairs(Mask backslashes) {
  constexpr Mask kOdd = static_cast<Mask>(0xAAAAAAAAAAAAAAAA);
  return static_cast<Mask>(((backslashes << 1) | kOdd) - backslashes) ^ kOdd;
}

// escapePairs of a block whose first byte the last block's last backslash
// escapes where `carried` (bit 0 only): that byte starts no escape, and is
// one of the escaped bytes unless it is a backslash, so that the leads
// are still pairs & backslashes.
template <class Mask>
[[gnu::always_inline]] inline Mask escapePairsAfter(Mask backslashes, Mask carried) {
  return escapePairs(static_cast<Mask>(backslashes & ~carried)) | (carried & ~backslashes);
}

// dropVerbatimEscapes, 32 bytes at a time. In place, the first block drops
// the backslash p starts at, so w trails p from then on, and the stores of
// a block that ends in a backslash starting an escape end before that
// byte. Such a backslash is dropped and the next block told that its
// first byte is escaped: every block is 32 bytes on from the last, so its
// loads need not wait for the last block's masks. Where the blocks stop
// after one, p is the backslash again.
[[gnu::always_inline]] inline Decoded dropVerbatimBlocks32(const Byte* p, const Byte* end, char* w) {
  // The bound of the last block, computed once: end - p in every block
  // costs two instructions more.
  if (end - p < 32) return {p, w};
  const Byte* const last = end - 32;
  std::uint32_t carried = 0;
  while (p <= last) {
    const __m256i v = load32(p);
    const VerbatimMasks m = verbatimMasks(v);
    const std::uint32_t pairs = escapePairsAfter(m.backslashes, carried);
    const std::uint32_t leads = pairs & m.backslashes;
    // An escaped lane must hold '"', '\\' or '/', one not escaped neither
    // '"' nor a control byte: a lane is wrong where escaped and not one of
    // `others` (which has the backslashes), exclusive or where one of
    // `ends`.
    if (((pairs & ~m.others) ^ m.ends) != 0) break;
    storeKept32(v, leads, w);
    carried = leads >> 31;
    p += 32;
  }
  return {p - carried, w};
}

// The 64 bits of a mask of each of two 32-byte halves.
[[gnu::always_inline]] inline std::uint64_t mask64(__m256i first, __m256i second) {
  return std::uint64_t{mask32(second)} << 32 | mask32(first);
}

// dropVerbatimBlocks32, 64 bytes at a time, for \" and \\ only, as this
// encoder writes them: an escaped '/' is left to the 32-byte blocks. Every
// lane but a backslash is then escaped exactly where it holds '"', which
// two masks tell, and no control byte is there, escaped or not, which
// the lesser byte of the two halves tells for both.
[[gnu::always_inline]] inline Decoded dropQuotedBlocks64(const Byte* p, const Byte* end, char* w) {
  if (end - p < 64) return {p, w};
  const Byte* const last = end - 64;
  // A backslash ending a block, as dropVerbatimBlocks32's.
  std::uint64_t carried = 0;
  while (p <= last) {
    const __m256i first = load32(p);
    const __m256i second = load32(p + 32);
    const std::uint64_t backslashes =
        mask64(_mm256_cmpeq_epi8(first, splat32('\\')), _mm256_cmpeq_epi8(second, splat32('\\')));
    const std::uint64_t quotes =
        mask64(_mm256_cmpeq_epi8(first, splat32('"')), _mm256_cmpeq_epi8(second, splat32('"')));
    const std::uint64_t pairs = escapePairsAfter(backslashes, carried);
    const std::uint64_t leads = pairs & backslashes;
    const __m256i controls = _mm256_subs_epu8(splat32(0x20), _mm256_min_epu8(first, second));
    if ((pairs ^ leads) != quotes || _mm256_testz_si256(controls, controls) == 0) break;
    storeKept64(first, second, leads, w);
    carried = leads >> 63;
    p += 64;
  }
  return {p - carried, w};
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
    const Decoded wide = dropQuotedBlocks64(narrow.p, end, narrow.w);
    const Decoded half = dropVerbatimBlocks32(wide.p, end, wide.w);
    p = half.p;
    w = half.w;
    limit = end;
  }
}

// The characters whose \u00XX escapes, in lower case as this encoder
// writes them, the 64-byte markup blocks decode: markup's, as encoders that
// keep text safe in HTML send them. The low nibbles of their last digits
// differ, so one byte shuffle on that digit gives a character's value and
// both digits to check.
constexpr std::string_view kLookedUpHexEscapes = "<>&'";

// By the low nibble of a \u00XX escape's last digit: the character, and
// its two digits as this encoder writes them.
struct HexLookups {
  std::array<std::uint8_t, 16> values;
  std::array<std::uint8_t, 16> high_digits;
  std::array<std::uint8_t, 16> low_digits;
};
constexpr HexLookups kHexLookups = [] {
  HexLookups t{};
  // No byte a shuffle takes the entry for equals 0x80: a nibble of no
  // character fails the check.
  t.high_digits.fill(0x80);
  t.low_digits.fill(0x80);
  for (const char ch : kLookedUpHexEscapes) {
    const auto c = static_cast<Byte>(ch);
    const auto low = static_cast<Byte>(kHexDigits[c & 0xF]);
    t.values[low & 0xF] = c;
    t.high_digits[low & 0xF] = static_cast<Byte>(kHexDigits[c >> 4]);
    t.low_digits[low & 0xF] = low;
  }
  return t;
}();
static_assert(
    [] {
      for (const char c : kLookedUpHexEscapes) {
        const auto low = static_cast<Byte>(kHexDigits[static_cast<Byte>(c) & 0xF]);
        if (kHexLookups.values[low & 0xF] != static_cast<Byte>(c)) return false;
      }
      return true;
    }(),
    "two looked-up characters share the low nibble of their last digit");

// The constants of the 64-byte markup blocks, made once: opaque, or GCC
// builds each anew in every block, as the loop needs more of them than
// there are registers.
struct LookedUpConstants {
  // User-provided: an implicit constructor is not built for the target
  // region.
  LookedUpConstants()
      : backslash(opaque(splat32('\\'))),
        u(opaque(splat32('u'))),
        zero(opaque(splat32('0'))),
        bit1(opaque(splat32(0x02))),
        past_space(opaque(splat32(0x21))),
        values(opaque(table32(kHexLookups.values))),
        high_digits(opaque(table32(kHexLookups.high_digits))),
        low_digits(opaque(table32(kHexLookups.low_digits))),
        escape_tail(opaque(std::uint64_t{0x3E})) {}
  __m256i backslash, u, zero, bit1, past_space, values, high_digits, low_digits;
  // A multiplier GCC would otherwise build with four shifts and adds.
  std::uint64_t escape_tail;
};

// What a 64-byte markup block needs of each of its halves of 32 bytes:
// the bytes, each looked-up escape's value in its backslash's lane; the
// backslashes that start no looked-up escape; the bytes with bit 1
// flipped, which makes '"' and the control bytes exactly those up to ' ';
// and the backslashes, bit i for byte i.
struct LookedUpHalf {
  __m256i decoded;
  __m256i wrong;
  __m256i flipped;
  std::uint32_t backslashes;
};

[[gnu::always_inline]] inline LookedUpHalf lookedUpHalf(const Byte* p, const LookedUpConstants& c) {
  const __m256i v = load32(p);
  const __m256i backslashes = _mm256_cmpeq_epi8(v, c.backslash);
  // At each lane, the last digit of a \u escape starting there.
  const __m256i low = load32(p + 5);
  const __m256i prefix = _mm256_and_si256(
      _mm256_and_si256(_mm256_cmpeq_epi8(load32(p + 1), c.u), _mm256_cmpeq_epi8(load32(p + 2), c.zero)),
      _mm256_cmpeq_epi8(load32(p + 3), c.zero));
  const __m256i digits = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(c.low_digits, low), low),
                                          _mm256_cmpeq_epi8(_mm256_shuffle_epi8(c.high_digits, low), load32(p + 4)));
  return {_mm256_blendv_epi8(v, _mm256_shuffle_epi8(c.values, low), backslashes),
          _mm256_andnot_si256(_mm256_and_si256(prefix, digits), backslashes), _mm256_xor_si256(v, c.bit1),
          mask32(backslashes)};
}

// The bytes decodeLookedUpBlock takes at a time, and the most it reads
// from a block's start.
constexpr std::size_t kLookedUpBlock = 64;
constexpr std::size_t kLookedUpReadAhead = kLookedUpBlock + 5;

// Decodes the 64 bytes at p, and moves p and w past them, if every
// backslash there starts a looked-up escape and no '"' or control byte is
// left unescaped: all the checks in one test, and the lanes the escapes
// drop, some of them past the block, from one 128-bit product. The lanes
// carried over end a \u escape, so none holds a backslash. Otherwise
// changes nothing and returns false.
[[gnu::always_inline]] inline bool decodeLookedUpBlock(const Byte*& p, std::uint64_t& carried,
                                                       const LookedUpConstants& c, char*& w) {
  const LookedUpHalf first = lookedUpHalf(p, c);
  const LookedUpHalf second = lookedUpHalf(p + 32, c);
  // The lesser byte of the two halves is up to ' ' where either is.
  const __m256i stops = _mm256_subs_epu8(c.past_space, _mm256_min_epu8(first.flipped, second.flipped));
  const __m256i wrong = _mm256_or_si256(_mm256_or_si256(first.wrong, second.wrong), stops);
  if (_mm256_testz_si256(wrong, wrong) == 0) return false;
  __extension__ using Product = unsigned __int128;
  const Product escaped =
      static_cast<Product>(std::uint64_t{second.backslashes} << 32 | first.backslashes) * c.escape_tail;
  const std::uint64_t dropped = carried | static_cast<std::uint64_t>(escaped);
  storeKept64(first.decoded, second.decoded, dropped, w);
  carried = static_cast<std::uint64_t>(escaped >> 64);
  p += kLookedUpBlock;
  return true;
}

// Where a run of blocks stopped, and the lanes of the next block that end
// an escape of the last one.
struct HexRun {
  const Byte* p;
  char* w;
  std::uint64_t carried;
};

// decodeLookedUpBlock for as long as it takes the block at p. Its own
// function, so that its constants take no registers from the 32-byte loop.
[[gnu::noinline]] HexRun decodeLookedUpBlocks(const Byte* p, const Byte* end, char* w, std::uint64_t carried) {
  const LookedUpConstants c;
  if (static_cast<std::size_t>(end - p) < kLookedUpReadAhead) return {p, w, carried};
  const Byte* const last = end - kLookedUpReadAhead;
  while (p <= last && decodeLookedUpBlock(p, carried, c, w)) {
  }
  return {p, w, carried};
}

// The constants of the 64-byte blocks of two-character escapes, made
// once.
struct SimpleConstants {
  // User-provided: an implicit constructor is not built for the target
  // region.
  SimpleConstants()
      : backslash(opaque(splat32('\\'))),
        quote(opaque(splat32('"'))),
        space(opaque(splat32(0x20))),
        low_nibble(opaque(splat32(0x0F))),
        low_classes(opaque(table32(kSimpleEscapeClasses[0]))),
        high_classes(opaque(table32(kSimpleEscapeClasses[1]))),
        low_values(opaque(table32(kSimpleEscapeValues[0]))),
        high_values(opaque(table32(kSimpleEscapeValues[1]))),
        lane_bytes(opaque(_mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3,
                                           3, 3, 3, 3, 3, 3))),
        lane_bits(opaque(_mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL)))) {}
  __m256i backslash, quote, space, low_nibble, low_classes, high_classes, low_values, high_values;
  // Byte k of a 32-bit mask to lanes 8k to 8k + 7, then bit i of each to
  // lane i.
  __m256i lane_bytes, lane_bits;
};

// The lanes of a 32-bit mask, whose bytes are in each 16-byte half of
// `mask`, as bytes of all ones.
[[gnu::always_inline]] inline __m256i maskLanes(__m256i mask, const SimpleConstants& c) {
  return _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(mask, c.lane_bytes), c.lane_bits), c.lane_bits);
}

// What a 64-byte block of two-character escapes needs of each half of 32
// bytes: the bytes, each escaped one its value; the lanes wrong for it,
// '"' not escaped or a byte escaped that no two-character escape has.
struct SimpleHalf {
  __m256i decoded;
  __m256i wrong;
};

[[gnu::always_inline]] inline SimpleHalf simpleHalf(__m256i v, __m256i escaped, const SimpleConstants& c) {
  const __m256i low = _mm256_and_si256(v, c.low_nibble);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), c.low_nibble);
  const __m256i not_letters = _mm256_cmpeq_epi8(
      _mm256_and_si256(_mm256_shuffle_epi8(c.low_classes, low), _mm256_shuffle_epi8(c.high_classes, high)),
      _mm256_setzero_si256());
  const __m256i values =
      _mm256_xor_si256(_mm256_shuffle_epi8(c.low_values, low), _mm256_shuffle_epi8(c.high_values, high));
  return {_mm256_blendv_epi8(v, values, escaped),
          _mm256_blendv_epi8(_mm256_cmpeq_epi8(v, c.quote), not_letters, escaped)};
}

// Decodes 64-byte blocks from p, outside any escape, for as long as every
// escape in one is a two-character escape and it holds no '"' or control
// byte of its own, as pretty-printed JSON's \n, \t and \" are: the escaped
// bytes that are not backslashes (escapePairs) get their values by the
// two lookups decodeMixedEscapes has, the backslashes that start an escape
// are dropped. A backslash ending a block is carried to the next, as
// dropVerbatimBlocks32's. Returns where it stopped. Its own function, as
// decodeLookedUpBlocks.
[[gnu::noinline]] Decoded decodeSimpleEscapeBlocks(const Byte* p, const Byte* end, char* w) {
  const SimpleConstants c;
  if (end - p < 64) return {p, w};
  const Byte* const last = end - 64;
  std::uint64_t carried = 0;
  while (p <= last) {
    const __m256i first = load32(p);
    const __m256i second = load32(p + 32);
    const std::uint64_t backslashes =
        mask64(_mm256_cmpeq_epi8(first, c.backslash), _mm256_cmpeq_epi8(second, c.backslash));
    const std::uint64_t pairs = escapePairsAfter(backslashes, carried);
    const std::uint64_t leads = pairs & backslashes;
    const __m256i escaped = _mm256_set1_epi64x(static_cast<long long>(pairs ^ leads));
    const SimpleHalf low = simpleHalf(first, maskLanes(escaped, c), c);
    const SimpleHalf high = simpleHalf(second, maskLanes(_mm256_srli_epi64(escaped, 32), c), c);
    // No control byte in either half, escaped or not: the lesser byte of
    // the two is one where either is.
    const __m256i wrong = _mm256_or_si256(_mm256_or_si256(low.wrong, high.wrong),
                                          _mm256_subs_epu8(c.space, _mm256_min_epu8(first, second)));
    if (_mm256_testz_si256(wrong, wrong) == 0) break;
    storeKept64(low.decoded, high.decoded, leads, w);
    carried = leads >> 63;
    p += 64;
  }
  return {p - carried, w};
}

// The 32-byte blocks decoded between a 64-byte block that failed and the
// next try, and the most after tries that failed at once, one after the
// other: markup whose \u escapes are others than the looked-up ones (in
// upper case, say), markup among escaped quotes and line feeds, or text
// with \u escapes among two-character ones, tries seldom.
constexpr std::size_t kWideRetry = 4;
constexpr std::size_t kMostWideRetry = 256;
// How far a try must get for the next to come as soon again.
constexpr std::ptrdiff_t kWideProgress = 4 * 64;

// decodeHexEscapes, for the same blocks, with markup's blocks, whose only
// escapes are \u00XX of ASCII characters and which hold no '"' or control
// byte of their own, checked and decoded in fewer steps; a block with
// anything else is decodeMixedEscapes's, as there. First, and again after
// a few blocks of the kind they take, 64-byte blocks: kLookedUp, for a run
// that starts with a \u escape, those whose escapes are all looked up
// (decodeLookedUpBlocks); else those of two-character escapes only
// (decodeSimpleEscapeBlocks). (A template, not a flag, and a function of
// its own: inlined, or with both kinds of block in one loop, the 32-byte
// loop lost registers to the wide blocks' constants.)
template <bool kLookedUp>
[[gnu::noinline]] Decoded decodeHexEscapes32(const Byte* p, const Byte* end, char* w) {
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
  std::size_t retry = kWideRetry;
  for (;;) {
    const Byte* const tried = p;
    if constexpr (kLookedUp) {
      const HexRun run = decodeLookedUpBlocks(p, end, w, carried);
      p = run.p;
      w = run.w;
      carried = static_cast<std::uint32_t>(run.carried);
    } else {
      // What is left of an escape is read: the blocks start outside any.
      const Decoded run = decodeSimpleEscapeBlocks(p + std::bit_width(carried), end, w);
      p = run.p;
      w = run.w;
      carried = 0;
    }
    // Text whose 64-byte blocks fail within a few tries them ever more
    // seldom: a try that fails costs what a block it takes saves.
    retry = p - tried >= kWideProgress ? kWideRetry : std::min(2 * retry, kMostWideRetry);
    // The 64-byte blocks may stop past the last 32-byte one.
    if (p > last) break;
    // The 32-byte blocks up to the next try, bounded once: a count of
    // blocks would take instructions in every block.
    const Byte* const next_try = static_cast<std::size_t>(last - p) / kHexBlock > retry ? p + retry * kHexBlock : last;
    bool stopped = false;
    while (p <= next_try) {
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
          _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(high, octal_digit), zero),
                           _mm256_or_si256(letter, digit)));
      // 'a' to 'f' and 'A' to 'F' end in 1 to 6.
      const __m256i hex_value =
          _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(high, 4), high_bits),
                          _mm256_add_epi8(_mm256_and_si256(low, low_nibble), _mm256_and_si256(letter, nine)));
      // '"' and control bytes, which end the string unless escaped: with
      // bit 1 flipped, exactly the bytes up to ' '.
      const __m256i stop_lanes = atMost32(_mm256_xor_si256(v, bit1), bit5);
      // The lanes carried over are an escape's, already decoded: a \u
      // escape found there is text.
      const std::uint32_t hexes = mask32(hex) & ~carried;
      __m256i decoded;
      std::uint64_t escaped;
      if (mask32(_mm256_or_si256(_mm256_xor_si256(backslash_lanes, hex), stop_lanes)) == 0) {
        // Markup: each backslash starts a \u escape, which drops the five
        // bytes after it. Escapes do not overlap, so neither do the
        // products. Lanes carried over get values too, but are dropped.
        decoded = _mm256_blendv_epi8(v, hex_value, hex);
        escaped = std::uint64_t{hexes} * escape_tail;
      } else {
        escaped = decodeMixedEscapes(v, load32(p + 1), hex, hex_value, mask32(backslash_lanes) & ~carried,
                                     mask32(stop_lanes) & ~carried, decoded);
        if (escaped == 0) {
          stopped = true;
          break;
        }
      }
      storeKept32(decoded, carried | static_cast<std::uint32_t>(escaped), w);
      carried = static_cast<std::uint32_t>(escaped >> kHexBlock);
      p += kHexBlock;
    }
    if (stopped || p > last) break;
  }
  // An escape begun in the last block is decoded: what is left of it is read.
  return {p + std::bit_width(carried), w};
}
