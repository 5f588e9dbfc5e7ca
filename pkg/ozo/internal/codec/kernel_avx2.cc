// The AVX2 kernel: the general loops' hooks, which hand each kind of text
// to the loop of this kernel that takes it 32 bytes at a time, and its
// table of entry points. Everything the hooks do not take goes to the
// general blocks of 16 bytes. The loops, one concern to a file, each
// included here inside this kernel's namespace:
//   scan_avx2.inl             plain text scanned 32 bytes at a time, and the
//                             32-byte primitives the others share
//   utf8_avx2.inl             the UTF-8 validator
//   byte_classes_avx2.inl     what each byte is to the encoder, and the room
//                             of its 32-byte blocks
//   spreads_avx2.inl          escaped JSON and markup encoded by shuffles
//                             that spread a block's escapes out (BMI2)
//   escape_blocks_avx2.inl    runs of escapes decoded 32 and 64 bytes at a
//                             time by shuffles that drop them
//   lone_escapes_avx2.inl     escapes far apart (prose), both ways
//   unicode_escapes_avx2.inl  \u escapes beyond ASCII decoded
// and the code it shares: with the AVX-512 kernel, the 16-byte shuffles
// (shuffles_avx2.inl); with the other x86-64 kernels, the 16-byte blocks
// (lanes_sse2.inl); with every kernel, the general loops (scan.inl,
// decode_blocks.inl, encode_blocks.inl).
// All of it built for OZO_AVX2_TARGET, nothing outside the regions; the
// 32-byte spreads for OZO_AVX2_BMI2_TARGET, called only from their entry,
// which is never inlined.
//
// Invariants: those of kernels.h; the validator's answer is exactly
// isValidUtf8Portable's.
// x86-64 only: elsewhere this file is empty.
#if defined(__x86_64__)
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ozo/internal/codec/escapes.h"
#include "ozo/internal/codec/kernels.h"
#include "ozo/internal/utf8.h"

namespace ozo::internal::avx2 {
OZO_BEGIN_TARGET_REGION(OZO_AVX2_TARGET)
namespace {

// The shared blocks and shuffles, then this kernel's own, each file after
// those it uses (the comments keep include sorting from reordering them).
#include "ozo/internal/codec/lanes_sse2.inl"
#include "ozo/internal/codec/scan.inl"
#include "ozo/internal/codec/shuffles_avx2.inl"
// Plain text and UTF-8.
#include "ozo/internal/codec/scan_avx2.inl"
#include "ozo/internal/codec/utf8_avx2.inl"
// The encoder's byte classes, outside the spreads' region: loops of both
// regions inline them.
#include "ozo/internal/codec/byte_classes_avx2.inl"

OZO_END_TARGET_REGION
OZO_BEGIN_TARGET_REGION(OZO_AVX2_BMI2_TARGET)

#include "ozo/internal/codec/spreads_avx2.inl"

OZO_END_TARGET_REGION
OZO_BEGIN_TARGET_REGION(OZO_AVX2_TARGET)

#include "ozo/internal/codec/escape_blocks_avx2.inl"
#include "ozo/internal/codec/lone_escapes_avx2.inl"
#include "ozo/internal/codec/unicode_escapes_avx2.inl"

// --- The hooks of the general loops -----------------------------------------

constexpr bool kSpreads = true;
constexpr bool kWidePlain = true;
constexpr bool kWideBlocks = false;
constexpr bool kEscapeRuns = true;

// Escaped JSON and markup, 32 bytes at a time, and the plain blocks among
// them; where the first 32 bytes do not take that, 16 bytes whose only
// escapes are '"' and '\\', or markup's, spread, and back to the 32-byte
// blocks after them. A block of one escape goes to encodeLoneEscapes
// where that is a two-character escape, or where that takes none to the
// 32-byte blocks, only where kSparseRunText bytes or more follow, as in
// prose with a line feed in each line: for a short text, setting them up
// cost more than the general loop's blocks.
constexpr std::ptrdiff_t kSparseRunText = 256;
template <bool kValid>
[[gnu::always_inline]] inline bool spreadEscapes(const Byte*& p, const Byte* stop, const Byte* room_end,
                                                 std::uint32_t m, std::string& out, Room& r) {
  const bool one_escape = (m & (m - 1)) == 0;
  if (one_escape) {
    if (stop - p < kSparseRunText) return false;
    if (kEscapes[p[std::countr_zero(m)]].size == 2) {
      const Spread lone = encodeLoneEscapes<kValid>(p, stop, room_end, out, r);
      r = lone.room;
      if (lone.p != p) {
        p = lone.p;
        return true;
      }
    }
  }
  Spread s = spreadBlocks32<kValid>(p, stop, room_end, out, r);
  if (s.p == p && !one_escape) {
    // One block: stop one byte on.
    if (m == quotedMask(p)) {
      s = spreadBackslashEscapes<kValid>(p, p + 1, room_end, s.room);
    } else if (m == markupMask(loadLanes(p))) {
      s = spreadHexEscapes<kValid>(p, p + 1, room_end, s.room);
    }
  }
  // Set even where nothing was spread: the room may have grown.
  r = s.room;
  if (s.p == p) return false;
  p = s.p;
  return true;
}

// Plain text, 32 bytes at a time, while a whole block starts 32 bytes or
// more before `stop`; the room kept for one byte per byte covers them.
// Every byte the encoder stops at has a class of the spreads: two nibble
// lookups tell a plain block in fewer steps than the compares.
template <bool kValid>
[[gnu::always_inline]] inline Spread copyPlainWide(const Byte* p, const Byte* stop, Room r) {
  const ByteClasses<kValid> byte_classes;
  while (stop - p >= 32) {
    const __m256i v = load32(p);
    const __m256i classes = byte_classes.of(v);
    if (_mm256_testz_si256(classes, classes) == 0) break;
    store32(r.w, v);
    r.w += 32;
    p += 32;
    // A run plain past one more block is likely long: two blocks a step
    // while both are plain, and the single blocks find the one ending it.
    while (stop - p >= 64) {
      const __m256i v0 = load32(p);
      const __m256i v1 = load32(p + 32);
      const __m256i both = _mm256_or_si256(byte_classes.of(v0), byte_classes.of(v1));
      if (_mm256_testz_si256(both, both) == 0) break;
      store32(r.w, v0);
      store32(r.w + 32, v1);
      r.w += 64;
      p += 64;
    }
  }
  return {p, r};
}

// Re-entered before every stop, a 32-byte step over plain bytes cost more in
// text dense with escapes than it saved in long plain runs.
[[maybe_unused]] Decoded decodeWideBlocks(const Byte* p, const Byte*, char* w) { return {p, w}; }

// Only where the escape is one the blocks decode: text whose \u escapes
// are all beyond ASCII, as some encoders write every character beyond
// ASCII, would fail every block, and has a loop of its own
// (decodeUnicodeEscapes). Other two-character escapes (\n, \t) go
// to the blocks only where another escape follows within 16 bytes, as in
// pretty-printed JSON: a line feed now and then in plain text goes with the
// plain text after it.
[[gnu::always_inline]] inline Decoded decodeEscapeRun(const Byte* p, const Byte* end, char* w) {
  const Byte c = p[1];
  if (c == '"' || c == '\\' || c == '/') return dropVerbatimEscapes32(p, end, w);
  if (kSimpleEscape[c] != 0) {
    if (static_cast<std::size_t>(end - p) >= kHexReadAhead &&
        laneMask(_mm_cmpeq_epi8(loadLanes(p + 2), _mm_set1_epi8('\\'))) != 0) {
      return decodeHexEscapes32<false>(p, end, w);
    }
    return decodeLoneEscapes(p, end, w);
  } else if (c == 'u') {
    if (p[2] == '0' && p[3] == '0' && p[4] < '8') return decodeHexEscapes32<true>(p, end, w);
    return decodeUnicodeEscapes(p, end, w);
  }
  return {p, w};
}

#include "ozo/internal/codec/decode_blocks.inl"
#include "ozo/internal/codec/encode_blocks.inl"

const Byte* scanString(const Byte* p, const Byte* end) noexcept { return scanStringWide<false>(p, end); }
const Byte* scanStringAscii(const Byte* p, const Byte* end) noexcept { return scanStringWide<true>(p, end); }
bool validUtf8(const Byte* p, std::size_t n) noexcept {
  return validUtf8From(p, n, 0, _mm256_setzero_si256(), _mm256_setzero_si256());
}
bool validUtf8ScanString(const Byte* p, const Byte* end, const Byte*& stop) noexcept {
  return validUtf8Scanning(p, end, stop);
}

}  // namespace
OZO_END_TARGET_REGION

const Kernels kKernels = {
    "avx2",          validUtf8,         validUtf8ScanString, scanString,
    scanStringAscii, decodeValidString, encodeText<true>,    encodeText<false>,
};

}  // namespace ozo::internal::avx2

#endif  // defined(__x86_64__)
