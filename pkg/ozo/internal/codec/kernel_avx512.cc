// The AVX-512 kernel: 64-byte blocks wherever a run allows them (plain
// text, escaped JSON, markup), byte compression to drop escapes and byte
// permutes to spread them; what a 64-byte block cannot take goes to the
// AVX2 kernel's shuffles and the general 16-byte blocks, built here again
// for this region. All of it built for OZO_AVX512_TARGET.
//
// Invariants: those of kernels.h and shuffles_avx2.inl; a 64-byte step
// stops at the first block it does not take whole, so what follows is the
// narrower steps' exactly.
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

namespace ozo::internal::avx512 {
OZO_BEGIN_TARGET_REGION(OZO_AVX512_TARGET)
namespace {

#include "ozo/internal/codec/lanes_sse2.inl"
#include "ozo/internal/codec/scan.inl"
#include "ozo/internal/codec/shuffles_avx2.inl"

// --- 64-byte primitives -------------------------------------------------------

// One bit per byte of a 64-byte block.
using Mask64 = std::uint64_t;

[[gnu::always_inline]] inline __m512i load(const Byte* at) { return _mm512_loadu_si512(static_cast<const void*>(at)); }

[[gnu::always_inline]] inline __m512i bytes(char c) { return _mm512_set1_epi8(c); }

// The low 32 bytes of x, and its 16-byte lane q. (The casts and extracts
// would do, but GCC 12 builds them from an undefined value its own
// warnings then flag.)
using Quads = long long __attribute__((vector_size(64)));
[[gnu::always_inline]] inline __m256i lowHalf(__m512i x) {
  const auto q = reinterpret_cast<Quads>(x);
  return reinterpret_cast<__m256i>(__builtin_shufflevector(q, q, 0, 1, 2, 3));
}
template <int kLane>
[[gnu::always_inline]] inline __m128i laneOf(__m512i x) {
  const auto q = reinterpret_cast<Quads>(x);
  return reinterpret_cast<__m128i>(__builtin_shufflevector(q, q, 2 * kLane, 2 * kLane + 1));
}

// table[c] for each byte c of `index`; bytes >= 0x80 read table[c - 0x80].
[[gnu::always_inline]] inline __m512i lookup(const std::array<Byte, 128>& table, __m512i index) {
  return _mm512_permutex2var_epi8(load(table.data()), index, load(table.data() + 64));
}

template <bool kStopAtNonAscii>
const Byte* scanStringWide(const Byte* p, const Byte* end) {
  while (end - p >= 64) {
    const __m512i v = load(p);
    Mask64 m = _mm512_cmpeq_epi8_mask(v, bytes('"')) | _mm512_cmpeq_epi8_mask(v, bytes('\\'));
    // Signed, bytes >= 0x80 compare below 0x20 too.
    m |= kStopAtNonAscii ? _mm512_cmplt_epi8_mask(v, bytes(0x20)) : _mm512_cmplt_epu8_mask(v, bytes(0x20));
    if (m != 0) return p + std::countr_zero(m);
    p += 64;
  }
  return scanStringPlain<kStopAtNonAscii>(p, end);
}

// encodeStopMask for the 64 bytes of v.
template <bool kValid>
[[gnu::always_inline]] inline Mask64 encodeStopMask64(__m512i v) {
  // '"' and '&' differ only in bit 2, '<' and '>' only in bit 1.
  Mask64 m = _mm512_cmpeq_epi8_mask(_mm512_or_si512(v, bytes(0x04)), bytes('&')) |
             _mm512_cmpeq_epi8_mask(_mm512_or_si512(v, bytes(0x02)), bytes('>')) |
             _mm512_cmpeq_epi8_mask(v, bytes('\\'));
  if constexpr (kValid) {
    m |= _mm512_cmplt_epu8_mask(v, bytes(0x20)) | _mm512_cmpeq_epi8_mask(v, bytes(static_cast<char>(0xE2)));
  } else {
    m |= _mm512_cmplt_epi8_mask(v, bytes(0x20));
  }
  return m;
}

// --- UTF-8 ------------------------------------------------------------------

// The length of the ASCII bytes `p` starts with, in whole 64-byte blocks:
// text that is mostly ASCII (escaped JSON, markup) is then checked at a
// block per step, and validation resumes after ASCII, where no sequence
// is open.
std::size_t asciiPrefix(const Byte* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    if (_mm512_movepi8_mask(_mm512_loadu_si512(static_cast<const void*>(p + i))) != 0) break;
  }
  return i;
}

// Text that is mostly ASCII (escaped JSON, markup) is then checked at a
// block per step; validation resumes after ASCII, where no sequence is open.
bool validUtf8(const Byte* p, std::size_t n) noexcept {
  const std::size_t ascii = asciiPrefix(p, n);
  return avx2::kKernels.validUtf8(p + ascii, n - ascii);
}

// --- Encoding ---------------------------------------------------------------

// kHexSpreads for one byte permute over a 64-byte source: the block's 16
// bytes, their high digits, their low digits, "\\u0" (lanes 0, 16, 32 and
// 48 on); the second table for a block's second half.
constexpr std::array<std::array<std::array<std::uint8_t, 32>, 256>, 2> kHexPermutes = [] {
  std::array<std::array<std::array<std::uint8_t, 32>, 256>, 2> t{};
  for (unsigned half = 0; half < 2; ++half) {
    for (unsigned escape = 0; escape < 256; ++escape) {
      for (unsigned k = 0; k < 32; ++k) {
        const unsigned index = kHexSpreads[escape][k];
        const unsigned lane = index >= 0x88   ? 48 + (index - 0x88)
                              : index >= 0x80 ? 32 + 8 * half + (index - 0x80)
                              : index >= 8    ? 16 + 8 * half + (index - 8)
                                              : 8 * half + index;
        t[half][escape][k] = static_cast<std::uint8_t>(lane);
      }
    }
  }
  return t;
}();

// Writes half `half` of 16 bytes spread by kHexPermutes (32 bytes in all)
// and advances w past the spread: 8 bytes, and 5 more for each escape.
// `bytes` has the bytes and their high digits, `digits` their low digits
// and "\\u0", as kHexPermutes' lanes take them from two 32-byte halves.
[[gnu::always_inline]] inline void spreadHexHalfWide(__m256i bytes, __m256i digits, unsigned half, std::uint32_t escape,
                                                     char*& w) {
  const __m256i indices = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kHexPermutes[half][escape].data()));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), _mm256_permutex2var_epi8(bytes, indices, digits));
  w += 8 + 5 * std::popcount(escape);
}

// Writes the 16 bytes of a 64-byte block `v` that `quarter` picks (as
// 8-byte lanes of v and high, then of low and prefixes), spread.
[[gnu::always_inline]] inline void spreadHexQuarter(__m512i v, __m512i high, __m512i low, __m512i prefixes,
                                                    __m512i quarter, std::uint32_t markup, char*& w) {
  const __m256i bytes = lowHalf(_mm512_permutex2var_epi64(v, quarter, high));
  const __m256i digits = lowHalf(_mm512_permutex2var_epi64(low, quarter, prefixes));
  spreadHexHalfWide(bytes, digits, 0, markup & 0xFF, w);
  spreadHexHalfWide(bytes, digits, 1, markup >> 8 & 0xFF, w);
}

// The hex digits, and the start of a \\u escape, in each 16-byte lane.
constexpr std::array<Byte, 64> kHexDigitLanes = [] {
  std::array<Byte, 64> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<Byte>(kHexDigits[i % 16]);
  return t;
}();
constexpr std::array<Byte, 64> kEscapePrefixLanes = [] {
  std::array<Byte, 64> t{};
  for (std::size_t lane = 0; lane < t.size(); lane += 16) {
    t[lane] = '\\';
    t[lane + 1] = 'u';
    t[lane + 2] = '0';
  }
  return t;
}();

// Room a 64-byte block of markup needs beyond one byte per byte: it grows
// by 160 bytes at most, and its last store runs 24 past that.
constexpr std::size_t kHexBlockRoom = 3 * 64;

// spreadHexEscapes for AVX-512 processors: the masks and digits of 64
// bytes at a time, each half of each 16 spread by one byte permute instead
// of four shuffles, then spreadHexEscapes for what is left. Stops where it
// would.
template <bool kValid>
Spread spreadHexEscapesWide(const Byte* p, const Byte* stop, const Byte* room_end, Room room) {
  const __m512i hex_digits = load(kHexDigitLanes.data());
  const __m512i prefixes = load(kEscapePrefixLanes.data());
  const __m512i nibble = bytes(0x0F);
  // Quarter q's bytes, then the same lanes of the digits.
  const __m512i quarter0 = _mm512_setr_epi64(0, 1, 8, 9, 0, 1, 8, 9);
  const __m512i quarter1 = _mm512_setr_epi64(2, 3, 10, 11, 2, 3, 10, 11);
  const __m512i quarter2 = _mm512_setr_epi64(4, 5, 12, 13, 4, 5, 12, 13);
  const __m512i quarter3 = _mm512_setr_epi64(6, 7, 14, 15, 6, 7, 14, 15);
  while (stop - p >= 64 && room.limit - room.w > (room_end - p) + 1 + static_cast<std::ptrdiff_t>(kHexBlockRoom)) {
    const __m512i v = load(p);
    const Mask64 markup =
        _mm512_cmpeq_epi8_mask(_mm512_or_si512(v, bytes(0x02)), bytes('>')) | _mm512_cmpeq_epi8_mask(v, bytes('&'));
    const Mask64 others = encodeStopMask64<kValid>(v) & ~markup;
    // Groups of 8 with more escapes than a spread takes, as the first
    // byte of each.
    const __m512i counts = _mm512_sad_epu8(_mm512_maskz_mov_epi8(markup, bytes(1)), _mm512_setzero_si512());
    const Mask64 crowded =
        _pdep_u64(_mm512_cmpgt_epu64_mask(counts, _mm512_set1_epi64(kMaxHexSpread)), 0x0101010101010101);
    const __m512i high = _mm512_shuffle_epi8(hex_digits, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble));
    const __m512i low = _mm512_shuffle_epi8(hex_digits, _mm512_and_si512(v, nibble));
    const auto quarterMarkup = [markup](int q) { return static_cast<std::uint32_t>(markup >> (16 * q)); };
    if ((others | crowded) == 0) {
      spreadHexQuarter(v, high, low, prefixes, quarter0, quarterMarkup(0), room.w);
      spreadHexQuarter(v, high, low, prefixes, quarter1, quarterMarkup(1), room.w);
      spreadHexQuarter(v, high, low, prefixes, quarter2, quarterMarkup(2), room.w);
      spreadHexQuarter(v, high, low, prefixes, quarter3, quarterMarkup(3), room.w);
      p += 64;
      continue;
    }
    // Up to the first quarter that holds what the spread does not take.
    const int whole = std::countr_zero(others | crowded) / 16;
    if (whole > 0) spreadHexQuarter(v, high, low, prefixes, quarter0, quarterMarkup(0), room.w);
    if (whole > 1) spreadHexQuarter(v, high, low, prefixes, quarter1, quarterMarkup(1), room.w);
    if (whole > 2) spreadHexQuarter(v, high, low, prefixes, quarter2, quarterMarkup(2), room.w);
    return {p + 16 * whole, room};
  }
  // The last blocks before `stop`, or those the room left holds.
  return spreadHexEscapes<kValid>(p, stop, room_end, room);
}

// Room a 64-byte block of escaped JSON needs beyond one byte per byte: it
// grows by 64 bytes at most, and its last store runs 8 past that.
constexpr std::size_t kBackslashBlockRoom = 2 * 64;

// spreadBackslashEscapes for AVX-512 processors: the masks of 64 bytes at
// a time, then that for what is left. Stops where it would.
template <bool kValid>
Spread spreadBackslashEscapesWide(const Byte* p, const Byte* stop, const Byte* room_end, Room room) {
  while (stop - p >= 64 &&
         room.limit - room.w > (room_end - p) + 1 + static_cast<std::ptrdiff_t>(kBackslashBlockRoom)) {
    const __m512i v = load(p);
    const Mask64 quoted = _mm512_cmpeq_epi8_mask(v, bytes('"')) | _mm512_cmpeq_epi8_mask(v, bytes('\\'));
    const Mask64 others = encodeStopMask64<kValid>(v) & ~quoted;
    const auto quarter = [quoted](int q) { return static_cast<std::uint32_t>(quoted >> (16 * q)); };
    if (others == 0) {
      spreadBackslashBlock<true>(laneOf<0>(v), quarter(0), room.w);
      spreadBackslashBlock<true>(laneOf<1>(v), quarter(1), room.w);
      spreadBackslashBlock<true>(laneOf<2>(v), quarter(2), room.w);
      spreadBackslashBlock<true>(laneOf<3>(v), quarter(3), room.w);
      p += 64;
      continue;
    }
    // Up to the first quarter that holds other bytes to escape.
    const int whole = std::countr_zero(others) / 16;
    if (whole > 0) spreadBackslashBlock<true>(laneOf<0>(v), quarter(0), room.w);
    if (whole > 1) spreadBackslashBlock<true>(laneOf<1>(v), quarter(1), room.w);
    if (whole > 2) spreadBackslashBlock<true>(laneOf<2>(v), quarter(2), room.w);
    return {p + 16 * whole, room};
  }
  // The last blocks before `stop`, or those the room left holds.
  return spreadBackslashEscapes<kValid>(p, stop, room_end, room);
}

// For encodeBlocks on AVX-512 processors: copies 64-byte blocks of text
// that needs no escaping, as encodeStopMask finds none, while a whole
// block starts 64 bytes or more before `stop`; the room kept for one byte
// per byte covers them.
template <bool kValid>
Spread copyPlainBlocks(const Byte* p, const Byte* stop, Room room) {
  while (stop - p >= 64) {
    const __m512i v = load(p);
    if (encodeStopMask64<kValid>(v) != 0) break;
    _mm512_storeu_si512(static_cast<void*>(room.w), v);
    room.w += 64;
    p += 64;
  }
  return {p, room};
}

// --- Decoding ---------------------------------------------------------------

// decodeHexEscapes for AVX-512 processors, 64 bytes at a time: blocks of
// plain bytes and \u00XX escapes of ASCII only, as markup is sent, each
// decoded by one byte compression. A first block with anything else (other
// escapes, '"', control bytes) goes to decodeHexEscapes; a later one ends
// the run, at the block's start, for the caller to go on from. Safe in
// place for the same reasons: each block's bytes and the five after it are
// loaded before its output, at most 64 bytes from w, is stored.
Decoded decodeHexEscapesWide(const Byte* p, const Byte* end, char* w) {
  constexpr std::ptrdiff_t kBlock = 64;
  const Byte* const start = p;
  // The lanes at a block's start that end an escape of the block before.
  Mask64 carried = 0;
  while (end - p >= kBlock + 5) {
    const __m512i v = load(p);
    // At each lane, the two hex digits of a \u escape starting there.
    const __m512i high = load(p + 4);
    const __m512i low = load(p + 5);
    // What is found of each lane, independent of the block before: only
    // the lanes it carries over are taken out at the end, so that its
    // blocks follow each other without waiting on a chain of compares.
    const Mask64 backslashes = _mm512_cmpeq_epi8_mask(v, bytes('\\'));
    const __m512i digit = _mm512_sub_epi8(low, bytes('0'));
    // Letters fold to lower case with bit 5.
    const __m512i letter = _mm512_sub_epi8(_mm512_or_si512(low, bytes(0x20)), bytes('a'));
    const Mask64 letters = _mm512_cmple_epu8_mask(letter, bytes(5));
    // '0' to '7' for the high digit: an ASCII character.
    const Mask64 found = backslashes & _mm512_cmpeq_epi8_mask(load(p + 1), bytes('u')) &
                         _mm512_cmpeq_epi8_mask(load(p + 2), bytes('0')) &
                         _mm512_cmpeq_epi8_mask(load(p + 3), bytes('0')) &
                         _mm512_cmpeq_epi8_mask(_mm512_and_si512(high, bytes(static_cast<char>(0xF8))), bytes('0')) &
                         (_mm512_cmple_epu8_mask(digit, bytes(9)) | letters);
    // Other escapes, and '"' and control bytes, which end the string
    // unless escaped.
    const Mask64 others =
        (backslashes ^ found) | _mm512_cmpeq_epi8_mask(v, bytes('"')) | _mm512_cmple_epu8_mask(v, bytes(0x1F));
    if ((others & ~carried) != 0) break;
    const Mask64 hex = found & ~carried;
    const __m512i value = _mm512_or_si512(_mm512_and_si512(_mm512_slli_epi16(high, 4), bytes(0x70)),
                                          _mm512_mask_add_epi8(digit, letters, letter, bytes(10)));
    // Each escape drops the five bytes after its backslash. Escapes do not
    // overlap, so neither do the products; the one in the last five lanes,
    // if any, runs into the next block.
    const Mask64 kept = ~(carried | hex * 0x3E);
    _mm512_storeu_si512(static_cast<void*>(w), _mm512_maskz_compress_epi8(kept, _mm512_mask_mov_epi8(v, hex, value)));
    w += std::popcount(kept);
    carried = ((hex >> (kBlock - 5)) * 0x3E) >> 5;
    p += kBlock;
  }
  if (p == start) return decodeHexEscapes(p, end, w);
  // An escape begun in the last block is decoded: what is left of it is read.
  return {p + std::bit_width(carried), w};
}

// What each two-character escape stands for, as a two-table byte permute
// indexes 128 entries (0: no such escape).
constexpr std::array<Byte, 128> kEscapeValues = [] {
  std::array<Byte, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<Byte>(kSimpleEscape[c]);
  return t;
}();

// From p, in a string of valid UTF-8 and outside any escape, decodes
// 64-byte blocks of plain bytes and two-character escapes, each block by
// one byte compression: every escape decodes to one byte, put where its
// backslash was, and its letter is dropped, in the next block when it is
// that one's first byte, so blocks follow each other at a fixed stride and
// the next block's loads need not wait for this one. Stops at the first
// byte it leaves to the caller: the closing quote, a control byte, any
// other escape (\u escapes have decodeHexEscapes); and, outside any
// escape, once fewer than 65 bytes are left (each escape letter is read
// from a load one byte on). Stores nothing past the first byte not yet
// read, so w may trail p in the same buffer; room as for copyStringPlain.
Decoded decodeBlocks(const Byte* p, const Byte* end, char* w) {
  constexpr std::ptrdiff_t kBlock = 64;
  constexpr Mask64 kAll = ~Mask64{0};
  constexpr Mask64 kLastLane = Mask64{1} << (kBlock - 1);
  // Whether this block's first byte is the letter of an escape begun in
  // the block before.
  Mask64 continued = 0;
  while (end - p >= kBlock + 1) {
    // The last block keeps its escapes to itself: the caller resumes
    // outside any.
    const bool last = end - p < 2 * kBlock + 1;
    const __m512i v = load(p);
    const Mask64 backslashes = _mm512_cmpeq_epi8_mask(v, bytes('\\'));
    const Mask64 ends = _mm512_cmpeq_epi8_mask(v, bytes('"')) | _mm512_cmplt_epu8_mask(v, bytes(0x20));
    if ((backslashes | continued) == 0) {
      if (ends == 0) {
        _mm512_storeu_si512(static_cast<void*>(w), v);
        p += kBlock;
        w += kBlock;
        continue;
      }
      const int k = std::countr_zero(ends);
      _mm512_mask_storeu_epi8(w, _bzhi_u64(kAll, static_cast<unsigned>(k)), v);
      return {p + k, w + k};
    }
    const __m512i letter = load(p + 1);
    const __m512i value = lookup(kEscapeValues, letter);
    // The letters of two-character escapes, found without waiting for the
    // escapes of the block before: only the leads, which do, are combined
    // with them afterwards, by a scalar and (a compare masked by them
    // would put the vector unit on that chain).
    const Mask64 simple_letters = opaque(_mm512_test_epi8_mask(value, value) & ~_mm512_movepi8_mask(letter));
    const Mask64 leads = escapeLeads(backslashes & ~continued);
    const Mask64 simple = leads & simple_letters;
    // The escaped letter of a lead is no end of the string.
    const Mask64 escaped = leads << 1 | continued;
    const Mask64 stops = (ends & ~escaped) | (leads & ~simple) | (last ? leads & kLastLane : 0);
    const int k = stops == 0 ? static_cast<int>(kBlock) : std::countr_zero(stops);
    const Mask64 before = stops == 0 ? kAll : _bzhi_u64(kAll, static_cast<unsigned>(k));
    const __m512i decoded = _mm512_mask_mov_epi8(v, simple, value);
    const Mask64 kept = before & ~(continued | simple << 1);
    const auto n = static_cast<unsigned>(std::popcount(kept));
    const __m512i compressed = _mm512_maskz_compress_epi8(kept, decoded);
    if (stops != 0) {
      _mm512_mask_storeu_epi8(w, _bzhi_u64(kAll, n), compressed);
      return {p + k, w + n};
    }
    // The whole block has been read (its letters' load reached p + 64), so
    // all 64 bytes may be stored: a masked store costs more.
    _mm512_storeu_si512(static_cast<void*>(w), compressed);
    w += n;
    continued = simple >> (kBlock - 1);
    p += kBlock;
  }
  return {p, w};
}

// --- The hooks of the general loops -----------------------------------------

constexpr bool kSpreads = true;
constexpr bool kWidePlain = true;
constexpr bool kWideBlocks = true;
constexpr bool kEscapeRuns = true;

// Blocks whose only escapes are '"' and '\\', or markup's: spread, 64
// bytes at a time while the room holds whole blocks.
template <bool kValid>
[[gnu::always_inline]] inline bool spreadEscapes(const Byte*& p, const Byte* stop, const Byte* room_end,
                                                 std::uint32_t m, std::string& out, Room& r) {
  Spread s{p, r};
  if (m == quotedMask(p)) {
    // Escaped JSON runs long: room enough for whole 64-byte blocks.
    ensureRoom(out, r, static_cast<std::size_t>(room_end - p) + 1 + kBackslashBlockRoom + 1);
    s = spreadBackslashEscapesWide<kValid>(p, stop, room_end, r);
  } else if (m == markupMask(loadLanes(p))) {
    // Markup runs long: room enough for whole 64-byte blocks, or it would
    // go on 16 bytes at a time.
    ensureRoom(out, r, static_cast<std::size_t>(room_end - p) + 1 + kHexBlockRoom + 1);
    s = spreadHexEscapesWide<kValid>(p, stop, room_end, r);
  }
  if (s.p == p) return false;
  p = s.p;
  r = s.room;
  return true;
}

template <bool kValid>
[[gnu::always_inline]] inline Spread copyPlainWide(const Byte* p, const Byte* stop, Room r) {
  return copyPlainBlocks<kValid>(p, stop, r);
}

[[gnu::always_inline]] inline Decoded decodeWideBlocks(const Byte* p, const Byte* end, char* w) {
  return decodeBlocks(p, end, w);
}

// As the AVX2 kernel's, \u00XX runs 64 bytes at a time.
[[gnu::always_inline]] inline Decoded decodeEscapeRun(const Byte* p, const Byte* end, char* w) {
  if (p[1] == 'u') {
    if (p[2] == '0' && p[3] == '0' && p[4] < '8') return decodeHexEscapesWide(p, end, w);
    return {p, w};
  }
  if (p[1] == '"' || p[1] == '\\' || p[1] == '/') return dropVerbatimEscapes(p, end, w);
  return {p, w};
}

#include "ozo/internal/codec/decode_blocks.inl"
#include "ozo/internal/codec/encode_blocks.inl"

// Long strings, 64 bytes at a time.
const Byte* scanString(const Byte* p, const Byte* end) noexcept { return scanStringWide<false>(p, end); }
const Byte* scanStringAscii(const Byte* p, const Byte* end) noexcept { return scanStringWide<true>(p, end); }
bool validUtf8ScanString(const Byte* p, const Byte* end, const Byte*& stop) noexcept {
  stop = scanString(p, end);
  return validUtf8(p, static_cast<std::size_t>(end - p));
}

}  // namespace
OZO_END_TARGET_REGION

const Kernels kKernels = {
    "avx512",        validUtf8,         validUtf8ScanString, scanString,
    scanStringAscii, decodeValidString, encodeText<true>,    encodeText<false>,
};

}  // namespace ozo::internal::avx512

#endif  // defined(__x86_64__)
