// The byte shuffles of AVX2 processors (SSSE3's 16-byte shuffle and 32-byte
// compares), for the AVX2 and AVX-512 kernels (included inside each one's
// namespace and target region, after lanes_sse2.inl): encoding spreads a
// block's escapes out, decoding drops them, instead of a stop per escape.
//
// Invariants: each function stops before a block it does not take whole,
// leaving it to the general loop, so the output is exactly the general
// loop's; stores run at most the documented bytes past the output, inside
// the room the caller keeps; the decoders store nothing at or past the
// first byte not yet read, so they are safe in place.

// --- Encoding --------------------------------------------------------------

// The shuffle kBackslashSpreads has for `escape`, and the bytes it writes.
// (Functions, not lambdas: a lambda is not built for the target region
// that holds it with every compiler.)
[[gnu::always_inline]] inline __m128i backslashSpread(std::uint32_t escape) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBackslashSpreads[escape].data()));
}
template <bool kPopcnt>
[[gnu::always_inline]] inline std::size_t backslashSpreadSize(std::uint32_t escape) {
  if constexpr (kPopcnt) return 8 + static_cast<std::size_t>(std::popcount(escape));
  return 16 - kKeptCount[escape];
}

// Writes the 16 bytes of v, those in `quoted` (bit i for byte i) after a
// backslash, and advances w past them: one byte shuffle per half.
// kPopcnt: counted by the instruction, not looked up.
template <bool kPopcnt = false>
[[gnu::always_inline]] inline void spreadBackslashBlock(__m128i v, std::uint32_t quoted, char*& w) {
  const __m128i backslashes = _mm_set1_epi8('\\');
  const std::uint32_t low = quoted & 0xFF;
  const std::uint32_t high = quoted >> 8 & 0xFF;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                   _mm_shuffle_epi8(_mm_unpacklo_epi64(v, backslashes), backslashSpread(low)));
  w += backslashSpreadSize<kPopcnt>(low);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                   _mm_shuffle_epi8(_mm_unpackhi_epi64(v, backslashes), backslashSpread(high)));
  w += backslashSpreadSize<kPopcnt>(high);
}

// From p, in text that holds no bytes >= 0x80 or is valid UTF-8, encodes
// block after block for as long as the only bytes to escape are '"' and
// '\\', which escape as themselves after a backslash: one byte shuffle per
// half block spreads them out, instead of a store per byte or per escape,
// and escaped JSON is dense with them. Stops before a block when the room
// before `limit` could not hold it doubled, on top of one byte per byte up
// to room_end and the closing quote. Returns where it stopped, in values:
// a pointer to the caller's p would have it reloaded after every store.
template <bool kValid>
Spread spreadBackslashEscapes(const Byte* p, const Byte* stop, const Byte* room_end, Room room) {
  while (p < stop && room.limit - room.w > (room_end - p) + 1 + static_cast<std::ptrdiff_t>(kLanes)) {
    const std::uint32_t quoted = quotedMask(p);
    if (encodeStopMask<kValid>(p) != quoted) break;
    spreadBackslashBlock(loadLanes(p), quoted, room.w);
    p += kLanes;
  }
  return {p, room};
}

// '<', '>' and '&'.
inline std::uint32_t markupMask(__m128i v) {
  return laneMask(_mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')),
                               _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
}

// Writes 8 bytes spread by kHexSpreads[escape] from `bytes` (the bytes in
// lanes 0 to 7, their high digits in 8 to 15) and `digits` (their low
// digits, then "\\u0"), 32 bytes in all, and advances w past the spread.
[[gnu::always_inline]] inline void spreadHexHalf(__m128i bytes, __m128i digits, std::uint32_t escape, char*& w) {
  const auto* spread = reinterpret_cast<const __m128i*>(kHexSpreads[escape].data());
  for (int i = 0; i < 2; ++i) {
    const __m128i indices = _mm_loadu_si128(spread + i);
    const __m128i out =
        _mm_or_si128(_mm_shuffle_epi8(bytes, indices),
                     _mm_shuffle_epi8(digits, _mm_xor_si128(indices, _mm_set1_epi8(static_cast<char>(0x80)))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w) + i, out);
  }
  // 8 bytes, and 5 more for each escape.
  w += 48 - 5 * kKeptCount[escape];
}

// As spreadBackslashEscapes, for blocks whose only bytes to escape are
// '<', '>' and '&', at most kMaxHexSpread in each half: markup, where a
// stop at each would cost more than the shuffles that spread every byte.
// Stops before a block when the room beyond one byte per byte and the
// closing quote is under 3 * kLanes: a block grows by 40 bytes at most, and
// its last stores run 4 past that.
template <bool kValid>
Spread spreadHexEscapes(const Byte* p, const Byte* stop, const Byte* room_end, Room room) {
  const __m128i hex_digits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kHexDigits));
  const __m128i prefixes = _mm_setr_epi8('\\', 'u', '0', 0, 0, 0, 0, 0, '\\', 'u', '0', 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  while (p < stop && room.limit - room.w > (room_end - p) + 1 + static_cast<std::ptrdiff_t>(3 * kLanes)) {
    const __m128i v = loadLanes(p);
    const std::uint32_t markup = markupMask(v);
    if (encodeStopMask<kValid>(p) != markup) break;
    const std::uint32_t low = markup & 0xFF;
    const std::uint32_t high = markup >> 8;
    if (kKeptCount[low] < 8 - kMaxHexSpread || kKeptCount[high] < 8 - kMaxHexSpread) break;
    const __m128i high_digits = _mm_shuffle_epi8(hex_digits, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
    const __m128i low_digits = _mm_shuffle_epi8(hex_digits, _mm_and_si128(v, nibble));
    spreadHexHalf(_mm_unpacklo_epi64(v, high_digits), _mm_unpacklo_epi64(low_digits, prefixes), low, room.w);
    spreadHexHalf(_mm_unpackhi_epi64(v, high_digits), _mm_unpackhi_epi64(low_digits, prefixes), high, room.w);
    p += kLanes;
  }
  return {p, room};
}

// --- Decoding --------------------------------------------------------------

// The backslashes that start an escape in a block that starts outside any.
// In a run of backslashes every other one does, counted from the run's
// first: adding the first's bit to a run that starts on an even bit clears
// the run, which tells it from one that starts on an odd bit. Mask: one
// bit per byte of the block, 32 or 64.
template <class Mask>
inline Mask escapeLeads(Mask backslashes) {
  constexpr Mask kEven = static_cast<Mask>(0x5555555555555555);
  const Mask b = backslashes;
  const Mask run_starts = b & ~(b << 1);
  return b & ((b + (run_starts & kEven)) ^ kEven);
}

// From p, in a string of valid UTF-8 and outside any escape, decodes block
// after block for as long as each holds no '"' or control byte of its own
// and only the escapes \\, \" and \/: dropping their backslashes is then
// all there is to do, one byte shuffle per half block instead of a stop per
// escape, which escaped JSON is dense with. A backslash in a block's last
// byte that starts an escape is dropped there and read again as the next
// block's first. Returns where it stopped. Room as for copyStringPlain.
Decoded dropVerbatimEscapes(const Byte* p, const Byte* end, char* w) {
  while (static_cast<std::size_t>(end - p) >= kLanes) {
    const __m128i v = loadLanes(p);
    const __m128i backslashes = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i quotes = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const std::uint32_t leads = escapeLeads(laneMask(backslashes));
    const std::uint32_t escaped = leads << 1;
    const std::uint32_t ends = laneMask(_mm_or_si128(quotes, controlLanes(v)));
    const std::uint32_t verbatim =
        laneMask(_mm_or_si128(_mm_or_si128(backslashes, quotes), _mm_cmpeq_epi8(v, _mm_set1_epi8('/'))));
    if ((ends & ~escaped) != 0 || (escaped & ~verbatim & 0xFFFF) != 0) break;
    const std::uint32_t low = leads & 0xFF;
    const std::uint32_t high = leads >> 8 & 0xFF;
    const __m128i low_indices = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kKeptIndices[low]));
    const __m128i high_indices = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kKeptIndices[high]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(v, low_indices));
    w += kKeptCount[low];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(_mm_srli_si128(v, 8), high_indices));
    w += kKeptCount[high];
    p += kLanes - (leads >> (kLanes - 1));
  }
  return {p, w};
}

// The bytes decodeHexEscapes takes at a time, and the most it reads from
// a block's start: an escape that starts in a block's last byte ends five
// bytes past it.
constexpr std::size_t kHexBlock = 32;
constexpr std::size_t kHexReadAhead = kHexBlock + 5;

[[gnu::always_inline]] inline __m256i load32(const Byte* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
[[gnu::always_inline]] inline __m256i splat32(int c) { return _mm256_set1_epi8(static_cast<char>(c)); }
// A table for a byte shuffle, in both halves.
[[gnu::always_inline]] inline __m256i table32(const std::array<std::uint8_t, 16>& t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}
// Whether each byte of v is at most n, unsigned.
[[gnu::always_inline]] inline __m256i atMost32(__m256i v, __m256i n) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(v, n), v);
}

// decodeHexEscapes for a block with other escapes than \u00XX of ASCII
// (`hex` has the lanes where one starts, and `hex_value` its value), or
// with '"' or control bytes (`stops`): each backslash that starts an escape
// must start one of those or a two-character escape, and each stop must be
// escaped. Puts each escape's value in its backslash's lane of `decoded`
// and returns the lanes its other bytes take, counted from the block's
// start; or 0 when the block is not for the shuffle.
[[gnu::always_inline]] inline std::uint64_t decodeMixedEscapes(__m256i v, __m256i letter, __m256i hex,
                                                               __m256i hex_value, std::uint32_t backslashes,
                                                               std::uint32_t stops, __m256i& decoded) {
  const std::uint32_t leads = escapeLeads(backslashes);
  const __m256i letter_low = _mm256_and_si256(letter, splat32(0x0F));
  const __m256i letter_high = _mm256_and_si256(_mm256_srli_epi16(letter, 4), splat32(0x0F));
  const __m256i simple = _mm256_and_si256(_mm256_shuffle_epi8(table32(kSimpleEscapeClasses[0]), letter_low),
                                          _mm256_shuffle_epi8(table32(kSimpleEscapeClasses[1]), letter_high));
  const std::uint32_t hex_leads = leads & static_cast<std::uint32_t>(_mm256_movemask_epi8(hex));
  const std::uint32_t simple_leads =
      leads & ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(simple, _mm256_setzero_si256())));
  // Escapes do not overlap, so neither do the products.
  const std::uint64_t escaped = std::uint64_t{hex_leads} * 0x3E | std::uint64_t{simple_leads} << 1;
  if ((hex_leads | simple_leads) != leads || (stops & ~static_cast<std::uint32_t>(escaped)) != 0) {
    return 0;
  }
  const __m256i simple_value = _mm256_xor_si256(_mm256_shuffle_epi8(table32(kSimpleEscapeValues[0]), letter_low),
                                                _mm256_shuffle_epi8(table32(kSimpleEscapeValues[1]), letter_high));
  // Byte k of leads to lanes 8k to 8k + 7, then bit i of each to lane i.
  const __m256i bytes = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int>(leads)),
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i bits = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
  const __m256i lead_lanes = _mm256_cmpeq_epi8(_mm256_and_si256(bytes, bits), bits);
  decoded = _mm256_blendv_epi8(v, _mm256_blendv_epi8(simple_value, hex_value, hex), lead_lanes);
  return escaped;
}

// v, whose value the compiler then no longer knows.
[[gnu::always_inline]] inline __m256i opaque(__m256i v) {
  asm("" : "+x"(v));
  return v;
}
// n, whose value the compiler then no longer knows, nor where it came from.
[[gnu::always_inline]] inline std::uint64_t opaque(std::uint64_t n) {
  asm("" : "+r"(n));
  return n;
}

// From p, a backslash in a string of valid UTF-8 outside any escape,
// decodes block after block of kHexBlock bytes for as long as each block's
// escapes are \u00XX of ASCII characters, as markup's '<', '>' and '&' are
// sent, or two-character escapes, and it holds no '"' or control byte
// unescaped: every lane gets the value of a \u escape starting there at
// once, and byte shuffles keep the plain bytes and each escape's value,
// instead of a stop per escape. An escape at a block's end runs into the
// next block, which drops what is left of it. Anything else, errors
// included, is left to the caller. Returns where it stopped. Room as for
// copyStringPlain.
//
// Also safe when w points into the input at or before p, as it does when
// decoding in place. Each block's bytes, and the five after it, are loaded
// before any of its output is stored; the output is at most kHexBlock
// bytes, stored 8 at a time within kHexBlock bytes from w; and each block
// moves p on by kHexBlock. So no store reaches the next block, whose bytes
// are read after it, and w stays at or before p. (The AVX2 kernel has a
// faster one of its own, escape_blocks_avx2.inl.)
[[maybe_unused]] Decoded decodeHexEscapes(const Byte* p, const Byte* end, char* w) {
  // Opaque, or GCC builds each constant anew in every block, with three
  // instructions, as the loop needs more of them than there are registers.
  const __m256i backslash = opaque(splat32('\\'));
  const __m256i quote = opaque(splat32('"'));
  const __m256i max_control = opaque(splat32(0x1F));
  const __m256i u = opaque(splat32('u'));
  const __m256i zero = opaque(splat32('0'));
  const __m256i a = opaque(splat32('a'));
  const __m256i bit5 = opaque(splat32(0x20));
  const __m256i five = opaque(splat32(5));
  const __m256i nine = opaque(splat32(9));
  const __m256i low_nibble = opaque(splat32(0x0F));
  const __m256i octal_digit = opaque(splat32(0xF8));
  const __m256i high_bits = opaque(splat32(0x70));
  // The lanes at a block's start that end an escape of the block before.
  std::uint32_t carried = 0;
  while (static_cast<std::size_t>(end - p) >= kHexReadAhead) {
    const __m256i v = load32(p);
    const __m256i letter = load32(p + 1);
    // At each lane, the two hex digits of a \u escape starting there.
    const __m256i high = load32(p + 4);
    const __m256i low = load32(p + 5);
    const __m256i backslash_lanes = _mm256_cmpeq_epi8(v, backslash);
    // Letters fold to lower case with bit 5, which digits already have.
    const __m256i low_letter = atMost32(_mm256_sub_epi8(_mm256_or_si256(low, bit5), a), five);
    const __m256i hex_low = _mm256_or_si256(low_letter, atMost32(_mm256_sub_epi8(low, zero), nine));
    // '0' to '7': an ASCII character.
    const __m256i ascii_high = _mm256_cmpeq_epi8(_mm256_and_si256(high, octal_digit), zero);
    const __m256i hex = _mm256_and_si256(
        _mm256_and_si256(
            _mm256_and_si256(backslash_lanes, _mm256_cmpeq_epi8(letter, u)),
            _mm256_and_si256(_mm256_cmpeq_epi8(load32(p + 2), zero), _mm256_cmpeq_epi8(load32(p + 3), zero))),
        _mm256_and_si256(ascii_high, hex_low));
    // 'a' to 'f' and 'A' to 'F' end in 1 to 6.
    const __m256i hex_value =
        _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(high, 4), high_bits),
                        _mm256_add_epi8(_mm256_and_si256(low, low_nibble), _mm256_and_si256(low_letter, nine)));
    // The bytes carried over are an escape's, already checked.
    const std::uint32_t backslashes = static_cast<std::uint32_t>(_mm256_movemask_epi8(backslash_lanes)) & ~carried;
    const std::uint32_t hexes = static_cast<std::uint32_t>(_mm256_movemask_epi8(hex)) & ~carried;
    // '"' and control bytes, which end the string unless escaped.
    const std::uint32_t stops = static_cast<std::uint32_t>(_mm256_movemask_epi8(
                                    _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), atMost32(v, max_control)))) &
                                ~carried;
    __m256i decoded;
    std::uint64_t escaped;
    if (hexes == backslashes && stops == 0) {
      // Markup: each backslash starts a \u escape, which drops the five
      // bytes after it. Escapes do not overlap, so neither do the products.
      // Lanes carried over get values too, but are dropped.
      decoded = _mm256_blendv_epi8(v, hex_value, backslash_lanes);
      escaped = std::uint64_t{backslashes} * 0x3E;
    } else {
      escaped = decodeMixedEscapes(v, letter, hex, hex_value, backslashes, stops, decoded);
      if (escaped == 0) break;
    }
    const std::uint32_t dropped = carried | static_cast<std::uint32_t>(escaped);
    const auto group = [&](int i) { return static_cast<std::uint8_t>(dropped >> (8 * i)); };
    // The second group of each half takes its bytes from 8 lanes on.
    constexpr std::uint64_t kSecondGroup = 0x0808080808080808ULL;
    const __m256i indices = _mm256_set_epi64x(
        static_cast<long long>(kKeptIndices[group(3)] + kSecondGroup), static_cast<long long>(kKeptIndices[group(2)]),
        static_cast<long long>(kKeptIndices[group(1)] + kSecondGroup), static_cast<long long>(kKeptIndices[group(0)]));
    const __m256i kept = _mm256_shuffle_epi8(decoded, indices);
    const __m128i first = _mm256_castsi256_si128(kept);
    const __m128i second = _mm256_extracti128_si256(kept, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), first);
    w += kKeptCount[group(0)];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_unpackhi_epi64(first, first));
    w += kKeptCount[group(1)];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), second);
    w += kKeptCount[group(2)];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_unpackhi_epi64(second, second));
    w += kKeptCount[group(3)];
    carried = static_cast<std::uint32_t>(escaped >> kHexBlock);
    p += kHexBlock;
  }
  // An escape begun in the last block is decoded: what is left of it is read.
  return {p + std::bit_width(carried), w};
}
