// What each byte of a 32-byte block is to the AVX2 encoder, and the room of
// its 32-byte blocks: shared by the spreads (spreads_avx2.inl), the prose
// blocks (lone_escapes_avx2.inl) and the plain blocks. Included by
// kernel_avx2.cc, inside its namespace and its OZO_AVX2_TARGET region,
// not the spreads' OZO_AVX2_BMI2_TARGET one: loops of both regions inline
// it, and a function built for more than its caller is not inlined; and by
// kernel_avx512.cc, for the prose loops it takes from this kernel.

// What each byte of a block is to the encoder's loops, as bits, told by one byte
// shuffle on its high nibble and one on its low: each class has a bit of
// its own, set in the entries of both its nibbles. The escapes' bits are
// 8 or more, so adding 0x78 sets bit 7 exactly where one of them is.
// Control bytes are kControl, or kControlToo where their low nibble is
// that of '\t', '\n' or '\r', which are kLetterEscape alone.
constexpr std::uint8_t kControl = 1;        // not known valid: bytes >= 0x80 too
constexpr std::uint8_t kSeparatorLead = 2;  // valid: 0xE2, as U+2028 and U+2029 start with it
constexpr std::uint8_t kControlToo = 4;
constexpr std::uint8_t kQuote = 8;
constexpr std::uint8_t kBackslash = 16;
constexpr std::uint8_t kAmpersand = 32;
constexpr std::uint8_t kAngle = 64;          // '<', '>'
constexpr std::uint8_t kLetterEscape = 128;  // '\t', '\n', '\r': a backslash and a letter
constexpr std::uint8_t kToBit7 = 0x78;

template <bool kValid>
constexpr std::array<std::uint8_t, 16> kClassOfHigh = [] {
  std::array<std::uint8_t, 16> t{};
  t[0x0] = kControl | kLetterEscape;
  t[0x1] = kControl | kControlToo;
  t[0x2] = kQuote | kAmpersand;
  t[0x3] = kAngle;
  t[0x5] = kBackslash;
  if (kValid) {
    t[0xE] = kSeparatorLead;
  } else {
    for (std::size_t high = 0x8; high < 16; ++high) t[high] = kControl | kControlToo;
  }
  return t;
}();
constexpr std::array<std::uint8_t, 16> kClassOfLow = [] {
  std::array<std::uint8_t, 16> t{};
  t.fill(kControl);
  t[0x9] = t[0xA] = t[0xD] = kControlToo | kLetterEscape;
  t[0x2] |= kQuote | kSeparatorLead;
  t[0x6] |= kAmpersand;
  t[0xC] |= kBackslash | kAngle;
  t[0xE] |= kAngle;
  return t;
}();

// The class bits of each byte of a block, and the lookups' constants,
// made once per run.
template <bool kValid>
struct ByteClasses {
  // User-provided: an implicit constructor is not built for the target
  // region.
  ByteClasses()
      : low_nibble(opaque(splat32(0x0F))),
        class_of_high(opaque(table32(kClassOfHigh<kValid>))),
        class_of_low(opaque(table32(kClassOfLow))) {}
  __m256i of(__m256i v) const {
    return _mm256_and_si256(_mm256_shuffle_epi8(class_of_high, _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble)),
                            _mm256_shuffle_epi8(class_of_low, _mm256_and_si256(v, low_nibble)));
  }
  __m256i low_nibble, class_of_high, class_of_low;
};

// Where the 32-byte blocks from p whose room is sure end, at `limit` at
// most, for blocks that each grow by kGrowth bytes at most and whose
// stores need kRoom bytes beyond one byte per byte and the closing quote
// (their growth included): the room is grown first, by kGrowRoom beyond
// that, where it holds less than kRoom. The room is checked once for as
// many blocks as it holds.
template <std::ptrdiff_t kRoom, std::ptrdiff_t kGrowth, std::size_t kGrowRoom>
[[gnu::always_inline]] inline const Byte* blocksWithRoom(const Byte* p, const Byte* limit, const Byte* room_end,
                                                         std::string& out, Room& r) {
  static_assert(kRoom >= kGrowth && kGrowRoom >= static_cast<std::size_t>(kRoom));
  std::ptrdiff_t slack = (r.limit - r.w) - (room_end - p) - 1;
  if (slack < kRoom) {
    r = growRoom(out, r, static_cast<std::size_t>(room_end - p) + 1 + kGrowRoom);
    slack = (r.limit - r.w) - (room_end - p) - 1;
  }
  return p + std::min((slack - (kRoom - kGrowth)) / kGrowth * 32, limit - p);
}
