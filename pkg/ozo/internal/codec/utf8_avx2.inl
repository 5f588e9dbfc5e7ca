// The AVX2 kernel's UTF-8 validator, 32 bytes at a time, and the same pass
// finding a string's first stop (included only by kernel_avx2.cc, inside its
// namespace and target region, after scan_avx2.inl).
//
// Invariants: its answer is exactly isValidUtf8Portable's; it never reads
// past the text, whose tail is copied into a block padded with ASCII.

// Classifies each byte pair (previous byte, byte) by three 16-entry table
// lookups on nibbles; a bit left set in all three is an error. What one
// pair cannot see, whether a continuation byte is the third or fourth of
// its sequence, comes from the bytes two and three back.
constexpr Byte kTooShort = 1 << 0;   // lead byte, then no continuation
constexpr Byte kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr Byte kOverlong3 = 1 << 2;  // E0 80..9F
constexpr Byte kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr Byte kSurrogate = 1 << 4;  // ED A0..BF
constexpr Byte kOverlong2 = 1 << 5;  // C0, C1
constexpr Byte kTooLarge1000 = 1 << 6;
constexpr Byte kOverlong4 = 1 << 6;  // F0 80..8F
constexpr Byte kTwoConts = 1 << 7;   // continuation after continuation
constexpr Byte kCarry = kTooShort | kTooLong | kTwoConts;

using Nibbles = std::array<std::uint8_t, 16>;

// By the high nibble of the first byte of a pair, then by its low one.
constexpr Nibbles kByte1High = {
    kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
    kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
constexpr Byte kLarge = kCarry | kTooLarge | kTooLarge1000;
constexpr Nibbles kByte1Low = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
    kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge};
// By the high nibble of the second byte.
constexpr Byte kCont8 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
constexpr Byte kCont9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
constexpr Byte kContAB = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
constexpr Nibbles kByte2High = {kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                                kCont8,    kCont9,    kContAB,   kContAB,   kTooShort, kTooShort, kTooShort, kTooShort};

// The string's stops by the same nibbles: a bit set in both lookups is a
// control byte (high nibble 0 or 1), '"' (0x22) or '\' (0x5C).
constexpr Byte kControlStop = 1 << 0;
constexpr Byte kQuoteStop = 1 << 1;
constexpr Byte kBackslashStop = 1 << 2;
constexpr Nibbles kStopOfHigh = {kControlStop, kControlStop, kQuoteStop, 0, 0, kBackslashStop, 0, 0,
                                 0,            0,            0,          0, 0, 0,              0, 0};
constexpr Nibbles kStopOfLow = {
    kControlStop, kControlStop, kControlStop | kQuoteStop,     kControlStop, kControlStop, kControlStop,
    kControlStop, kControlStop, kControlStop,                  kControlStop, kControlStop, kControlStop,
    kControlStop | kBackslashStop, kControlStop, kControlStop, kControlStop};

// The 32 bytes ending `n` bytes before the end of `input`, continuing from
// the block before it (`carried`: its last 16 bytes, then input's first).
template <int n>
inline __m256i shiftedIn(__m256i input, __m256i carried) {
  return _mm256_alignr_epi8(input, carried, 16 - n);
}

// The validator's constants, made once per call: opaque, or GCC builds
// them anew inside a loop short of registers.
struct Utf8Lookups {
  // User-provided: an implicit constructor is not built for the target
  // region.
  Utf8Lookups()
      : low4(opaque(splat32(0x0F))),
        byte1_high(opaque(table32(kByte1High))),
        byte1_low(opaque(table32(kByte1Low))),
        byte2_high(opaque(table32(kByte2High))),
        third_from(opaque(splat32(0xE0 - 0x80))),
        fourth_from(opaque(splat32(0xF0 - 0x80))),
        bit7(opaque(splat32(0x80))) {}

  // The errors of the pairs ending in `input`, given the block before it;
  // `input_high` is input's high nibbles.
  __m256i blockErrors(__m256i input, __m256i input_high, __m256i previous) const {
    const __m256i carried = _mm256_permute2x128_si256(previous, input, 0x21);
    const __m256i prev1 = shiftedIn<1>(input, carried);
    const __m256i special = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(byte1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low4)),
                         _mm256_shuffle_epi8(byte1_low, _mm256_and_si256(prev1, low4))),
        _mm256_shuffle_epi8(byte2_high, input_high));
    // A third byte follows a lead >= E0 two back, a fourth one >= F0 three
    // back: exactly there two continuations in a row are expected.
    const __m256i third = _mm256_subs_epu8(shiftedIn<2>(input, carried), third_from);
    const __m256i fourth = _mm256_subs_epu8(shiftedIn<3>(input, carried), fourth_from);
    return _mm256_xor_si256(_mm256_and_si256(_mm256_or_si256(third, fourth), bit7), special);
  }
  __m256i blockErrors(__m256i input, __m256i previous) const {
    return blockErrors(input, highNibbles(input), previous);
  }
  __m256i highNibbles(__m256i v) const { return _mm256_and_si256(_mm256_srli_epi16(v, 4), low4); }

  __m256i low4, byte1_high, byte1_low, byte2_high, third_from, fourth_from, bit7;
};

// Whether the 128 bytes at p are all ASCII.
inline bool allAscii128(const Byte* p) {
  const __m256i a = _mm256_or_si256(load32(p), load32(p + 32));
  const __m256i b = _mm256_or_si256(load32(p + 64), load32(p + 96));
  return _mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0;
}

// Validates the blocks from i on and the tail; false at the first error
// found.
bool validUtf8From(const Byte* p, std::size_t n, std::size_t i, __m256i previous, __m256i error) {
  const Utf8Lookups lookups;
  // Two blocks a step, each the other's previous block.
  while (i + 64 <= n) {
    const __m256i first = load32(p + i);
    const __m256i second = load32(p + i + 32);
    i += 64;
    if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(first, second), previous)) != 0) {
      error = _mm256_or_si256(
          error, _mm256_or_si256(lookups.blockErrors(first, previous), lookups.blockErrors(second, first)));
      previous = second;
      continue;
    }
    // ASCII blocks after an ASCII block hold no error, and text mostly
    // ASCII (escaped JSON, markup) goes on so: four blocks a step while all
    // are ASCII, any of which, as `previous`, is the same to the lookups.
    while (i + 128 <= n && allAscii128(p + i)) i += 128;
  }
  if (i + 32 <= n) {
    const __m256i input = load32(p + i);
    i += 32;
    error = _mm256_or_si256(error, lookups.blockErrors(input, previous));
    previous = input;
  }
  // The tail, padded with ASCII zeros; an empty tail still checks that the
  // last block ends no sequence early. ASCII after ASCII needs no check.
  Byte tail[32] = {};
  std::memcpy(tail, p + i, n - i);
  const __m256i last = load32(tail);
  if (_mm256_movemask_epi8(last) != 0 || _mm256_movemask_epi8(previous) != 0) {
    error = _mm256_or_si256(error, lookups.blockErrors(last, previous));
  }
  return _mm256_testz_si256(error, error) != 0;
}

// validUtf8, and the string's first stop in the same pass: each block is
// also looked up for the stops, by the high nibbles the validator takes
// too, until one is found; then validation goes on alone.
bool validUtf8Scanning(const Byte* p, const Byte* end, const Byte*& stop) {
  const std::size_t n = static_cast<std::size_t>(end - p);
  __m256i error = _mm256_setzero_si256();
  const Utf8Lookups lookups;
  const __m256i stop_of_high = opaque(table32(kStopOfHigh));
  const __m256i stop_of_low = opaque(table32(kStopOfLow));
  // Checks the block at `at` after `before`; false at a stop in it, which
  // is then `stop`.
  const auto scanned = [&](const Byte* at, __m256i input, __m256i before) {
    const __m256i high = lookups.highNibbles(input);
    if (_mm256_movemask_epi8(input) != 0 || _mm256_movemask_epi8(before) != 0) {
      error = _mm256_or_si256(error, lookups.blockErrors(input, high, before));
    }
    const __m256i stops = _mm256_and_si256(_mm256_shuffle_epi8(stop_of_high, high),
                                           _mm256_shuffle_epi8(stop_of_low, _mm256_and_si256(input, lookups.low4)));
    if (_mm256_testz_si256(stops, stops)) return true;
    stop = at + std::countr_zero(~mask32(_mm256_cmpeq_epi8(stops, _mm256_setzero_si256())));
    return false;
  };
  const auto from = [p](const Byte* at) { return static_cast<std::size_t>(at - p); };
  // Two blocks a step, each the other's `before`: no copy between them.
  __m256i previous = _mm256_setzero_si256();
  const Byte* q = p;
  for (std::size_t pairs = n / 64; pairs != 0; --pairs, q += 64) {
    const __m256i first = load32(q);
    if (!scanned(q, first, previous)) return validUtf8From(p, n, from(q) + 32, first, error);
    previous = load32(q + 32);
    if (!scanned(q + 32, previous, first)) return validUtf8From(p, n, from(q) + 64, previous, error);
  }
  if (end - q >= 32) {
    const __m256i input = load32(q);
    if (!scanned(q, input, previous)) return validUtf8From(p, n, from(q) + 32, input, error);
    previous = input;
    q += 32;
  }
  stop = scanStringPlain<false>(q, end);
  return validUtf8From(p, n, from(q), previous, error);
}
