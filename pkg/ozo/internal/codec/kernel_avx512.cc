// The AVX-512 kernel: 64-byte blocks wherever a run allows them, byte
// compression to drop escapes, byte expansion and byte permutes to put
// them in; encoding takes every block from a text's first escape on to its
// end, decoding what a 64-byte block cannot take goes to the AVX2
// kernel's shuffles and the general 16-byte blocks, and prose's lone
// escapes to the AVX2 kernel's 32-byte blocks, built here again for this
// region. All of it built for OZO_AVX512_TARGET.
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

// The AVX2 kernel's loops for escapes far apart (prose), and the 32-byte
// primitives and byte classes they are built on, in a namespace of their
// own: the 32-byte scan has the name of this kernel's 64-byte one. Each
// file after those it uses (the comments keep include sorting from
// reordering them).
namespace blocks32 {

#include "ozo/internal/codec/scan_avx2.inl"
// The encoder's byte classes.
#include "ozo/internal/codec/byte_classes_avx2.inl"

// What the prose decoder stores where w trails p by less than a block (the
// AVX2 kernel's from escape_blocks_avx2.inl, whose other loops this kernel
// does not run): the bytes of v whose lanes are not in `drop` (bit i for
// lane i), in order, at w, w advanced past them, storing at most 32 bytes
// past w; here one byte compression.
[[gnu::always_inline]] inline void storeKept32(__m256i v, std::uint32_t drop, char*& w) {
  store32(w, _mm256_maskz_compress_epi8(~drop, v));
  w += 32 - std::popcount(drop);
}

#include "ozo/internal/codec/lone_escapes_avx2.inl"

}  // namespace blocks32

// --- 64-byte primitives -------------------------------------------------------

// One bit per byte of a 64-byte block.
using Mask64 = std::uint64_t;

[[gnu::always_inline]] inline __m512i load(const Byte* at) { return _mm512_loadu_si512(static_cast<const void*>(at)); }

[[gnu::always_inline]] inline __m512i bytes(char c) { return _mm512_set1_epi8(c); }

// The low 32 bytes of x. (The casts and extracts
// would do, but GCC 12 builds them from an undefined value its own
// warnings then flag.)
using Quads = long long __attribute__((vector_size(64)));
[[gnu::always_inline]] inline __m256i lowHalf(__m512i x) {
  const auto q = reinterpret_cast<Quads>(x);
  return reinterpret_cast<__m256i>(__builtin_shufflevector(q, q, 0, 1, 2, 3));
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

// The 16 bits of quarter q of a block's mask.
[[gnu::always_inline]] inline std::uint32_t quarterOf(Mask64 m, int q) { return static_cast<std::uint32_t>(m >> (16 * q)); }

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

// What an ASCII byte's output ends with where it is escaped: the letter
// of its two-character escape, or the low hex digit of its \u00XX escape
// with bit 7 set, which tells those from the others; 0 where it is not.
constexpr std::array<Byte, 128> kLastBytes = [] {
  std::array<Byte, 128> t{};
  for (std::size_t c = 0; c < t.size(); ++c) {
    const Escape& e = kEscapes[c];
    if (e.size == 2) t[c] = static_cast<Byte>(e.text[1]);
    if (e.size == 6) t[c] = static_cast<Byte>(0x80 | e.text[5]);
  }
  return t;
}();

// The bytes each output of v ends with: v's own, but where `escaped`,
// whose kLastBytes entries are `looked_up`.
[[gnu::always_inline]] inline __m512i lastBytes(__m512i v, __m512i looked_up, Mask64 escaped) {
  return _mm512_mask_mov_epi8(v, escaped, _mm512_and_si512(looked_up, bytes(0x7F)));
}

// Writes the 32 bytes at the start of `last`, those in `escaped` (bit i
// for byte i; two-character escapes only) after a backslash, and advances
// w past them: one byte expansion, into the slots the mask of its output
// bytes leaves for the backslashes. Stores 64 bytes.
[[gnu::always_inline]] inline void expandBackslashHalf(__m512i last, std::uint32_t escaped, char*& w) {
  // Two slots a byte, the backslash's first, only where escaped; the
  // bytes' slots packed are where they go.
  constexpr Mask64 kByteSlots = 0xAAAAAAAAAAAAAAAA;
  const Mask64 slots = kByteSlots | _pdep_u64(escaped, ~kByteSlots);
  _mm512_storeu_si512(static_cast<void*>(w),
                      _mm512_mask_expand_epi8(bytes('\\'), _pext_u64(kByteSlots, slots), last));
  w += 32 + std::popcount(escaped);
}

// Writes a run of outputs, at most 64 bytes: those of the bytes at the
// start of `last` (and `high`), whose last bytes go to `ends` (bit j for
// output byte j), `size` bytes in all. Every other output byte follows
// from where the ends are: an output starts after the one before ends,
// an output of more than one byte is an escape, of two its backslash and
// letter, else "\\u00" and two digits. Stores 64 bytes.
[[gnu::always_inline]] inline void expandEscapes(__m512i last, __m512i high, Mask64 ends, unsigned size, char*& w) {
  const Mask64 starts = _bzhi_u64(ends << 1 | 1, size);
  const Mask64 escapes = starts & ~ends;
  const Mask64 hexes = escapes & ~(ends >> 1);
  // Each byte's high digit goes where its \u00XX escape has it, one
  // before its end; the others' are put where their last byte goes next.
  const __m512i digits = _mm512_maskz_expand_epi8(ends ^ hexes << 5 ^ hexes << 4, high);
  __m512i fill = _mm512_mask_mov_epi8(digits, escapes, bytes('\\'));
  fill = _mm512_mask_mov_epi8(fill, hexes << 1, bytes('u'));
  fill = _mm512_mask_mov_epi8(fill, hexes << 2 | hexes << 3, bytes('0'));
  _mm512_storeu_si512(static_cast<void*>(w), _mm512_mask_expand_epi8(fill, ends, last));
  w += size;
}

// x from its 8-byte group `first` on. (Zero-masked: GCC 12 builds the
// plain form from an undefined value its own warnings then flag.)
[[gnu::always_inline]] inline __m512i groupsFrom(unsigned first, __m512i x) {
  const __m512i from = _mm512_add_epi64(_mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7), _mm512_set1_epi64(first));
  return _mm512_maskz_permutexvar_epi64(0xFF, from, x);
}

// Writes the first `groups` groups of 8 bytes of a block, in runs of
// whole groups of up to 64 output bytes, each by expandEscapes: a group's
// outputs are laid out in six slots a byte, the last always taken, the
// one before for every escape and four more for a \u00XX escape; the
// slots taken, packed, are the group's output, and its last slots' place
// there where each byte's last byte goes.
[[gnu::always_inline]] inline void expandEscapeGroups(__m512i v, __m512i last, Mask64 escaped, Mask64 hex,
                                                      unsigned groups, char*& w) {
  constexpr Mask64 kFirstSlots = 0x041041041041;  // bit 6i for byte i
  // Only bytes below 0x20, '<', '>' and '&' have \u00XX escapes: their
  // high digits are '0' to '3'.
  const __m512i high = _mm512_add_epi8(_mm512_and_si512(_mm512_srli_epi16(v, 4), bytes(0x0F)), bytes('0'));
  Mask64 ends = 0;
  unsigned size = 0;
  unsigned first = 0;  // the run's first group
  for (unsigned g = 0; g < groups; ++g) {
    const Mask64 slots = kFirstSlots << 5 | _pdep_u64(escaped >> 8 * g & 0xFF, kFirstSlots << 4) |
                         _pdep_u64(hex >> 8 * g & 0xFF, kFirstSlots) * 0xF;
    const auto n = static_cast<unsigned>(std::popcount(slots));
    if (size + n > 64) {
      expandEscapes(groupsFrom(first, last), groupsFrom(first, high), ends, size, w);
      first = g;
      ends = 0;
      size = 0;
    }
    ends |= _pext_u64(kFirstSlots << 5, slots) << size;
    size += n;
  }
  if (size != 0) expandEscapes(groupsFrom(first, last), groupsFrom(first, high), ends, size, w);
}

// Room a 64-byte block needs beyond one byte per byte: it grows by 320
// bytes at most, and its last store runs up to 64 past its output.
constexpr std::size_t kEscapeBlockRoom = 6 * 64;
// Room a block of plain bytes and two-character escapes needs so: it
// grows by 64 bytes at most, its last store ends within that.
constexpr std::size_t kBackslashBlockRoom = 64;

// growRoom for a room kept as scalars.
[[gnu::noinline]] Room growRoomAt(std::string& out, char* w, char* limit, std::size_t base, std::size_t need) {
  return growRoom(out, Room{w, limit, base}, need);
}

// Makes room for `block_room` beyond one byte per byte from p to `end`
// and the closing quote at w, which moves with the room (as does limit,
// where it ends). When it grows, it grows by `ahead` eighths of what is
// left too, as the blocks' text is likely to go on escaping: resizing the
// output costs more than the bytes it fills. Pointers, not a Room, and no
// Room built here: GCC keeps a struct's two pointers in one vector
// register, and each block's output then waits on moves in and out of it.
[[gnu::always_inline]] inline void roomForBlock(std::string& out, std::size_t base, char*& w, char*& limit,
                                                const Byte* p, const Byte* end, std::size_t block_room,
                                                std::size_t ahead) {
  const auto left = static_cast<std::size_t>(end - p);
  const std::size_t need = left + 1 + block_room;
  if (static_cast<std::size_t>(limit - w) >= need) [[likely]] return;
  const Room grown = growRoomAt(out, w, limit, base, need + left / 8 * ahead);
  w = grown.w;
  limit = grown.limit;
}

// Room a 64-byte block of markup needs beyond one byte per byte: it grows
// by 160 bytes at most, and its last store runs 24 past that.
constexpr std::size_t kHexBlockRoom = 3 * 64;
// What the room grows by ahead, in eighths of the text left: escaped JSON
// grows by a quarter, markup by half and more.
constexpr std::size_t kBackslashAhead = 2;
constexpr std::size_t kMarkupAhead = 6;

// Where a run of blocks stopped, and the room it left.
struct BlockRun {
  const Byte* p;
  char* w;
  char* limit;
};

// From p, 64-byte blocks of markup for as long as their only escapes are
// '<', '>' and '&', at most kMaxHexSpread in each 8 bytes, and one at
// least: each half of each 16 bytes spread by one byte permute. Stops at
// the first other block, or once fewer than 64 bytes are left before `end`. Its own
// function, with its constants: the loop of plain text and two-character
// escapes keeps its registers.
template <bool kValid>
[[gnu::noinline]] BlockRun spreadMarkupBlocks(const Byte* p, const Byte* end, std::string& out, std::size_t base,
                                              char* w, char* limit) {
  const __m512i hex_digits = load(kHexDigitLanes.data());
  const __m512i prefixes = load(kEscapePrefixLanes.data());
  const __m512i nibble = bytes(0x0F);
  // Quarter q's bytes, then the same lanes of the digits.
  const __m512i quarter0 = _mm512_setr_epi64(0, 1, 8, 9, 0, 1, 8, 9);
  const __m512i quarter1 = _mm512_setr_epi64(2, 3, 10, 11, 2, 3, 10, 11);
  const __m512i quarter2 = _mm512_setr_epi64(4, 5, 12, 13, 4, 5, 12, 13);
  const __m512i quarter3 = _mm512_setr_epi64(6, 7, 14, 15, 6, 7, 14, 15);
  while (end - p >= 64) {
    roomForBlock(out, base, w, limit, p, end, kHexBlockRoom, kMarkupAhead);
    const __m512i v = load(p);
    const Mask64 markup =
        _mm512_cmpeq_epi8_mask(_mm512_or_si512(v, bytes(0x02)), bytes('>')) | _mm512_cmpeq_epi8_mask(v, bytes('&'));
    const Mask64 others = encodeStopMask64<kValid>(v) & ~markup;
    const __m512i counts = _mm512_sad_epu8(_mm512_maskz_mov_epi8(markup, bytes(1)), _mm512_setzero_si512());
    // Plain blocks, as in text with markup far apart, are the main loop's.
    if (markup == 0 || (others | _mm512_cmpgt_epu64_mask(counts, _mm512_set1_epi64(kMaxHexSpread))) != 0) break;
    const __m512i high = _mm512_shuffle_epi8(hex_digits, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble));
    const __m512i low = _mm512_shuffle_epi8(hex_digits, _mm512_and_si512(v, nibble));
    spreadHexQuarter(v, high, low, prefixes, quarter0, quarterOf(markup, 0), w);
    spreadHexQuarter(v, high, low, prefixes, quarter1, quarterOf(markup, 1), w);
    spreadHexQuarter(v, high, low, prefixes, quarter2, quarterOf(markup, 2), w);
    spreadHexQuarter(v, high, low, prefixes, quarter3, quarterOf(markup, 3), w);
    p += 64;
  }
  return {p, w, limit};
}

// The first `groups` groups of 8 bytes of block v by expandEscapeGroups,
// `escaped`, `hex` and `looked_up` as encodeEscapeBlocks finds them;
// returns where the output ends. Its own function, as spreadMarkupBlocks.
[[gnu::noinline]] char* expandEscapeBlock(__m512i v, __m512i looked_up, Mask64 escaped, Mask64 hex, unsigned groups,
                                          char* w) {
  expandEscapeGroups(v, lastBytes(v, looked_up, escaped), escaped, hex, groups, w);
  return w;
}

// The bytes past a block a separator check reads, and the room the last
// block, read from a padded copy, needs beyond that of a whole block: its
// stores run as far past its output as a whole block's do.
constexpr std::ptrdiff_t kSeparatorReadAhead = 2;
constexpr std::size_t kLastBlockRoom = 64;

// From p to the text's end, `end`, encodes 64-byte blocks, each whole: no
// escape or one by one byte expansion (as prose's line feeds are), two or
// more two-character escapes by two, one a half, and \u00XX escapes by
// encodeHexBlock; the last bytes as such a block, from a copy padded with
// plain bytes, whose output past theirs is then taken back. Bytes beyond
// ASCII are copied, but a U+2028 or U+2029 in valid text, or any such
// byte in text not known to be valid, which ends the run at the first
// group of 8 that holds one, for the general blocks to take. Returns
// where it stopped; the room grows as the blocks need it.
template <bool kValid>
[[gnu::noinline]] Spread encodeEscapeBlocks(const Byte* p, const Byte* end, std::string& out, Room room) {
  const __m512i last_bytes_low = load(kLastBytes.data());
  const __m512i last_bytes_high = load(kLastBytes.data() + 64);
  char* w = room.w;
  char* limit = room.limit;
  const std::size_t base = room.base;
  Byte padded[64 + kSeparatorReadAhead];
  while (p < end) {
    const std::ptrdiff_t left = end - p;
    // The last block, and one the separator check would read past the end
    // from.
    const bool last_block = left <= 64;
    const Byte* at = p;
    if (left < 64 + kSeparatorReadAhead) [[unlikely]] {
      std::memset(padded, 'a', sizeof padded);
      std::memcpy(padded, p, static_cast<std::size_t>(left));
      at = padded;
    }
    roomForBlock(out, base, w, limit, p, end, kBackslashBlockRoom + (last_block ? kLastBlockRoom : 0), kBackslashAhead);
    const __m512i v = load(at);
    const __m512i looked_up = _mm512_permutex2var_epi8(last_bytes_low, v, last_bytes_high);
    const Mask64 ascii = _mm512_cmpge_epi8_mask(v, _mm512_setzero_si512());
    const Mask64 escaped = _mm512_mask_test_epi8_mask(ascii, looked_up, looked_up);
    // Valid text: 0xE2 starts U+2028 and U+2029 (E2 80 A8, E2 80 A9),
    // and more.
    Mask64 beyond = kValid ? _mm512_cmpeq_epi8_mask(v, bytes(static_cast<char>(0xE2))) : ~ascii;
    if constexpr (kValid) {
      if (beyond != 0) {
        beyond &= _mm512_cmpeq_epi8_mask(load(at + 1), bytes(static_cast<char>(0x80))) &
                  _mm512_cmpeq_epi8_mask(_mm512_or_si512(load(at + 2), bytes(1)), bytes(static_cast<char>(0xA9)));
      }
    }
    const Mask64 hex = _mm512_movepi8_mask(looked_up) & escaped;
    const __m512i last = lastBytes(v, looked_up, escaped);
    if (((escaped & (escaped - 1)) | hex | beyond) == 0) {
      // No escape or one, as in prose with its line feeds: the same steps
      // for both, so that text whose blocks hold one now and then none
      // takes no branch on which. An escape's backslash goes where the
      // expansion leaves a slot; the block's last output byte, past 64,
      // is stored first, from the block shifted by one.
      _mm512_storeu_si512(static_cast<void*>(w + 1), last);
      _mm512_storeu_si512(static_cast<void*>(w), _mm512_mask_expand_epi8(bytes('\\'), ~escaped, last));
      w += 64 + std::popcount(escaped);
    } else if ((hex | beyond) == 0) {
      expandBackslashHalf(last, static_cast<std::uint32_t>(escaped), w);
      expandBackslashHalf(groupsFrom(4, last), static_cast<std::uint32_t>(escaped >> 32), w);
    } else {
      if (beyond == 0 && hex == escaped && !last_block) {
        // Markup, block after block.
        const BlockRun run = spreadMarkupBlocks<kValid>(p, end, out, base, w, limit);
        w = run.w;
        limit = run.limit;
        if (run.p != p) {
          p = run.p;
          continue;
        }
      }
      roomForBlock(out, base, w, limit, p, end, kEscapeBlockRoom + (last_block ? kLastBlockRoom : 0), kMarkupAhead);
      const unsigned groups = beyond == 0 ? 8 : static_cast<unsigned>(std::countr_zero(beyond)) / 8;
      w = expandEscapeBlock(v, looked_up, escaped, hex, groups, w);
      if (groups < 8) {
        p += 8 * groups;
        break;
      }
    }
    if (last_block) [[unlikely]] {
      // The padding's plain bytes came last, one output byte each.
      w -= 64 - left;
      p = end;
      break;
    }
    p += 64;
  }
  return {p, Room{w, limit, base}};
}

// The bytes of v that stop a run of plain blocks: those escaped, and
// 0xE2 in valid text, any byte beyond ASCII in other text.
template <bool kValid>
[[gnu::always_inline]] inline Mask64 plainStops(__m512i v, __m512i last_bytes_low, __m512i last_bytes_high) {
  const __m512i looked_up = _mm512_permutex2var_epi8(last_bytes_low, v, last_bytes_high);
  const Mask64 ascii = _mm512_cmpge_epi8_mask(v, _mm512_setzero_si512());
  return _mm512_mask_test_epi8_mask(ascii, looked_up, looked_up) |
         (kValid ? _mm512_cmpeq_epi8_mask(v, bytes(static_cast<char>(0xE2))) : ~ascii);
}

// For encodeBlocks on AVX-512 processors: copies blocks of text that needs
// no escaping (plainStops finds none), two of 64 bytes a step and then one,
// while a whole block starts 64 bytes or more before `stop`; the room kept
// for one byte per byte covers them. The output pointer a scalar of its
// own, as encodeEscapeBlocks' is.
template <bool kValid>
[[gnu::noinline]] Spread copyPlainBlocks(const Byte* p, const Byte* stop, Room room) {
  const __m512i last_bytes_low = load(kLastBytes.data());
  const __m512i last_bytes_high = load(kLastBytes.data() + 64);
  char* w = room.w;
  while (stop - p >= 128) {
    const __m512i v0 = load(p);
    const __m512i v1 = load(p + 64);
    if ((plainStops<kValid>(v0, last_bytes_low, last_bytes_high) |
         plainStops<kValid>(v1, last_bytes_low, last_bytes_high)) != 0) {
      break;
    }
    _mm512_storeu_si512(static_cast<void*>(w), v0);
    _mm512_storeu_si512(static_cast<void*>(w + 64), v1);
    w += 128;
    p += 128;
  }
  while (stop - p >= 64) {
    const __m512i v = load(p);
    if (plainStops<kValid>(v, last_bytes_low, last_bytes_high) != 0) break;
    _mm512_storeu_si512(static_cast<void*>(w), v);
    w += 64;
    p += 64;
  }
  return {p, Room{w, room.limit, room.base}};
}

// --- Decoding ---------------------------------------------------------------

// The 64 bytes at `at`, those from `end` on zero (and not read) unless
// kWhole, where all 64 are before end.
template <bool kWhole>
[[gnu::always_inline]] inline __m512i loadBefore(const Byte* at, const Byte* end) {
  if constexpr (kWhole) {
    return load(at);
  } else {
    const std::ptrdiff_t n = end - at;
    return _mm512_maskz_loadu_epi8(
        n <= 0 ? 0 : _bzhi_u64(~Mask64{0}, static_cast<unsigned>(std::min<std::ptrdiff_t>(n, 64))), at);
  }
}

// One block of decodeHexEscapesWide from p (kWhole: 69 bytes or more
// before end; else fewer, and the block ends at end, or 64 bytes on):
// decoded, p, w and carried advanced, or false and nothing stored where it
// holds anything else.
template <bool kWhole>
[[gnu::always_inline]] inline bool decodeHexBlock(const Byte*& p, const Byte* end, char*& w, Mask64& carried) {
  constexpr std::ptrdiff_t kBlock = 64;
  const std::ptrdiff_t size = kWhole ? kBlock : std::min(end - p, kBlock);
  const Mask64 inside = kWhole ? ~Mask64{0} : _bzhi_u64(~Mask64{0}, static_cast<unsigned>(size));
  const __m512i v = loadBefore<kWhole>(p, end);
  // At each lane, the two hex digits of a \u escape starting there.
  const __m512i high = loadBefore<kWhole>(p + 4, end);
  const __m512i low = loadBefore<kWhole>(p + 5, end);
  // What is found of each lane, independent of the block before: only
  // the lanes it carries over are taken out at the end, so that its
  // blocks follow each other without waiting on a chain of compares.
  const Mask64 backslashes = _mm512_cmpeq_epi8_mask(v, bytes('\\'));
  const Mask64 ends = (_mm512_cmpeq_epi8_mask(v, bytes('"')) | _mm512_cmplt_epu8_mask(v, bytes(0x20))) & inside;
  // Blocks of plain text, as between markup far apart, copied whole.
  if (kWhole && (backslashes | carried | ends) == 0) {
    _mm512_storeu_si512(static_cast<void*>(w), v);
    w += kBlock;
    p += kBlock;
    return true;
  }
  const __m512i digit = _mm512_sub_epi8(low, bytes('0'));
  // Letters fold to lower case with bit 5.
  const __m512i letter = _mm512_sub_epi8(_mm512_or_si512(low, bytes(0x20)), bytes('a'));
  const Mask64 letters = _mm512_cmple_epu8_mask(letter, bytes(5));
  // '0' to '7' for the high digit: an ASCII character.
  const Mask64 found = backslashes & _mm512_cmpeq_epi8_mask(loadBefore<kWhole>(p + 1, end), bytes('u')) &
                       _mm512_cmpeq_epi8_mask(loadBefore<kWhole>(p + 2, end), bytes('0')) &
                       _mm512_cmpeq_epi8_mask(loadBefore<kWhole>(p + 3, end), bytes('0')) &
                       _mm512_cmpeq_epi8_mask(_mm512_and_si512(high, bytes(static_cast<char>(0xF8))), bytes('0')) &
                       (_mm512_cmple_epu8_mask(digit, bytes(9)) | letters);
  // Other escapes (and those cut off by end), and '"' and control bytes,
  // which end the string unless escaped.
  const Mask64 others = (backslashes ^ found) | ends;
  if ((others & ~carried) != 0) return false;
  const Mask64 hex = found & ~carried;
  const __m512i value = _mm512_or_si512(_mm512_and_si512(_mm512_slli_epi16(high, 4), bytes(0x70)),
                                        _mm512_mask_add_epi8(digit, letters, letter, bytes(10)));
  // Each escape drops the five bytes after its backslash. Escapes do not
  // overlap, so neither do the products; the one in the last five lanes,
  // if any, runs into the next block.
  const Mask64 kept = ~(carried | hex * 0x3E) & inside;
  const __m512i compressed = _mm512_maskz_compress_epi8(kept, _mm512_mask_mov_epi8(v, hex, value));
  const auto n = static_cast<unsigned>(std::popcount(kept));
  if constexpr (kWhole) {
    _mm512_storeu_si512(static_cast<void*>(w), compressed);
  } else {
    _mm512_mask_storeu_epi8(w, _bzhi_u64(~Mask64{0}, n), compressed);
  }
  w += n;
  carried = ((hex >> (kBlock - 5)) * 0x3E) >> 5;
  p += size;
  return true;
}

// decodeHexEscapes for AVX-512 processors, 64 bytes at a time: blocks of
// plain bytes and \u00XX escapes of ASCII only, as markup is sent, each
// decoded by one byte compression, the last, short of 69 bytes before
// end, by masked loads and a masked store. A first block with anything
// else (other escapes, '"', control bytes) goes to decodeHexEscapes; a
// later one ends the run, at the block's start, for the caller to go on
// from. Safe in place for the same reasons: each block's bytes and the
// five after it are loaded before its output, at most 64 bytes from w, is
// stored.
Decoded decodeHexEscapesWide(const Byte* p, const Byte* end, char* w) {
  const Byte* const start = p;
  // The lanes at a block's start that end an escape of the block before.
  Mask64 carried = 0;
  bool taken = true;
  while (end - p >= 64 + 5 && (taken = decodeHexBlock<true>(p, end, w, carried))) {
  }
  if (taken && p < end) decodeHexBlock<false>(p, end, w, carried);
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

// Each ASCII byte's value as a hex digit, or 0x80 where it is none.
constexpr std::array<Byte, 128> kHexNibbles = [] {
  std::array<Byte, 128> t{};
  for (std::size_t c = 0; c < t.size(); ++c) t[c] = kHexValue[c] < 0 ? 0x80 : static_cast<Byte>(kHexValue[c]);
  return t;
}();

// The hex values of the bytes of d, with bit 7 set where a byte is no
// hex digit (bytes beyond ASCII included).
[[gnu::always_inline]] inline __m512i hexNibbles(__m512i d, __m512i nibbles_low, __m512i nibbles_high) {
  return _mm512_or_si512(_mm512_permutex2var_epi8(nibbles_low, d, nibbles_high),
                         _mm512_and_si512(d, bytes(static_cast<char>(0x80))));
}

// Each lane's index.
[[gnu::always_inline]] inline __m512i laneIndices() {
  return _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41, 40,
                         39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                         15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

// x moved up by k lanes (lane i + k gets lane i), zeros below; and down
// by k (lane i gets lane i + k), zeros above.
template <int k>
[[gnu::always_inline]] inline __m512i lanesUp(__m512i x) {
  return _mm512_maskz_permutexvar_epi8(~Mask64{0} << k, _mm512_sub_epi8(laneIndices(), bytes(k)), x);
}
template <int k>
[[gnu::always_inline]] inline __m512i lanesDown(__m512i x) {
  return _mm512_maskz_permutexvar_epi8(~Mask64{0} >> k, _mm512_add_epi8(laneIndices(), bytes(k)), x);
}

// Bytes of x shifted within each byte, the bits shifted in from its
// neighbours cleared.
template <int k>
[[gnu::always_inline]] inline __m512i bytesLeft(__m512i x) {
  return _mm512_and_si512(_mm512_slli_epi16(x, k), bytes(static_cast<char>(0xFF << k & 0xFF)));
}
template <int k>
[[gnu::always_inline]] inline __m512i bytesRight(__m512i x) {
  return _mm512_and_si512(_mm512_srli_epi16(x, k), bytes(static_cast<char>(0xFF >> k)));
}

// The most a \u step reads from a block's start: its digits' loads.
constexpr std::ptrdiff_t kUnicodeReadAhead = 64 + 5;

// What a \u step found in its block: the bytes it keeps (`kept`, of
// `decoded`, where each escape's output is put over its first bytes), the
// bytes it takes (`taken`, from the block's start: 64, or fewer when it
// stops), whether it stopped at a byte it leaves to the caller
// (`stopped`), and the lanes of the next block that end an escape of
// this one (`carried`), and whether it held a \u escape.
struct UnicodeStep {
  __m512i decoded;
  Mask64 kept;
  unsigned taken;
  bool stopped;
  Mask64 carried;
  bool unicode;  // whether the block held a \u escape
};

// The block at p, whose first lanes `carried` end an escape of the block
// before (the rest of a \u escape, which holds no backslash): each \u
// escape's UTF-8 form put over its first bytes, from four lookups of its
// digits and the bytes' shifts and compares, a surrogate pair's from both
// halves; each two-character escape's value over its backslash; every
// escape's other bytes dropped, in the next block too. Every block starts
// 64 bytes after the last, so that its loads wait on no escape of the one
// before. Stops at the block's first '"' or control byte of its own, an
// escape that is malformed or a lone surrogate (stopped), and before an
// escape whose output would not fit the block or whose pair's second half
// is past it (not stopped: the next block starts there).
[[gnu::always_inline]] inline UnicodeStep unicodeStep(const Byte* p, Mask64 carried, __m512i nibbles_low,
                                                      __m512i nibbles_high) {
  const __m512i v = load(p);
  const __m512i letter = load(p + 1);
  const __m512i value = lookup(kEscapeValues, letter);
  const Mask64 leads = escapeLeads(_mm512_cmpeq_epi8_mask(v, bytes('\\')));
  const Mask64 simple = leads & _mm512_test_epi8_mask(value, value) & ~_mm512_movepi8_mask(letter);
  const Mask64 ends = _mm512_cmpeq_epi8_mask(v, bytes('"')) | _mm512_cmplt_epu8_mask(v, bytes(0x20));
  const __m512i n0 = hexNibbles(load(p + 2), nibbles_low, nibbles_high);
  const __m512i n1 = hexNibbles(load(p + 3), nibbles_low, nibbles_high);
  const __m512i n2 = hexNibbles(load(p + 4), nibbles_low, nibbles_high);
  const __m512i n3 = hexNibbles(load(p + 5), nibbles_low, nibbles_high);
  const Mask64 hex = leads & _mm512_cmpeq_epi8_mask(letter, bytes('u')) &
                     ~_mm512_movepi8_mask(_mm512_or_si512(_mm512_or_si512(n0, n1), _mm512_or_si512(n2, n3)));
  // The code unit at each lane, as its high and low bytes.
  const __m512i nibble = bytes(0x0F);
  const __m512i high = _mm512_or_si512(bytesLeft<4>(_mm512_and_si512(n0, nibble)), _mm512_and_si512(n1, nibble));
  const __m512i low = _mm512_or_si512(bytesLeft<4>(_mm512_and_si512(n2, nibble)), _mm512_and_si512(n3, nibble));
  const Mask64 below_800 = _mm512_cmplt_epu8_mask(high, bytes(0x08));
  const Mask64 ascii = _mm512_cmpeq_epi8_mask(high, _mm512_setzero_si512()) &
                       _mm512_cmplt_epu8_mask(low, bytes(static_cast<char>(0x80)));
  const __m512i half = _mm512_and_si512(high, bytes(static_cast<char>(0xFC)));
  const Mask64 high_half = hex & _mm512_cmpeq_epi8_mask(half, bytes(static_cast<char>(0xD8)));
  const Mask64 low_half = hex & _mm512_cmpeq_epi8_mask(half, bytes(static_cast<char>(0xDC)));
  const Mask64 one = hex & ascii;
  const Mask64 two = hex & below_800 & ~ascii;
  const Mask64 three = hex & ~below_800 & ~(high_half | low_half);
  // A pair: a high half, its low half six bytes on.
  const Mask64 pairs = high_half & low_half >> 6;
  // A high half in the block's last six bytes, whose low half the block
  // cannot see, is the next block's.
  constexpr Mask64 kLastSix = ~Mask64{0} << 58;
  const Mask64 lone = (high_half & ~pairs & ~kLastSix) | (low_half & ~(pairs << 6));
  const Mask64 wrong = leads & ~(hex | simple);
  // The letter of a two-character escape and a \u escape's five bytes
  // after its backslash are no end of the string.
  const Mask64 inside = simple << 1 | hex * 0x3E;
  const Mask64 stops = (ends & ~inside & ~carried) | wrong | lone;
  // Escapes whose output would end past the block, and a two-character
  // escape in its last byte, whose letter could be a backslash the next
  // block's leads would miscount.
  constexpr Mask64 kLast = Mask64{1} << 63;
  const Mask64 misfits = ((simple | two | three) & kLast) | (three & kLast >> 1) | (high_half & kLastSix);
  const Mask64 first = stops | misfits;
  const auto taken = first == 0 ? 64u : static_cast<unsigned>(std::countr_zero(first));
  // Each escape's UTF-8 bytes, at its lead (lead0) and the lanes after it
  // (lead1 to lead3, then moved there); those of three bytes and of pairs
  // only where the block has them, as text of one script mostly has one
  // length.
  const __m512i c0 = bytes(static_cast<char>(0x80));
  const __m512i low6 = _mm512_or_si512(_mm512_and_si512(low, bytes(0x3F)), c0);
  __m512i lead0 = _mm512_mask_mov_epi8(
      low, two, _mm512_or_si512(_mm512_or_si512(bytesLeft<2>(high), bytesRight<6>(low)), bytes(static_cast<char>(0xC0))));
  __m512i lead1 = low6;
  __m512i decoded = _mm512_mask_mov_epi8(v, simple, value);
  if ((three | pairs) != 0) {
    lead0 = _mm512_mask_mov_epi8(lead0, three, _mm512_or_si512(bytesRight<4>(high), bytes(static_cast<char>(0xE0))));
    lead1 = _mm512_mask_mov_epi8(
        lead1, three,
        _mm512_or_si512(_mm512_or_si512(bytesLeft<2>(_mm512_and_si512(high, nibble)), bytesRight<6>(low)), c0));
    __m512i lead2 = low6;
    if (pairs != 0) {
      // A pair's first byte: F0 and its plane, (high & 3) and the carry
      // of low + 0x40.
      const __m512i plane = _mm512_mask_add_epi8(_mm512_and_si512(high, bytes(3)),
                                                 _mm512_cmpge_epu8_mask(low, bytes(static_cast<char>(0xC0))),
                                                 _mm512_and_si512(high, bytes(3)), bytes(1));
      lead0 = _mm512_mask_mov_epi8(lead0, pairs, _mm512_or_si512(plane, bytes(static_cast<char>(0xF0))));
      lead1 = _mm512_mask_mov_epi8(lead1, pairs, _mm512_or_si512(bytesRight<2>(_mm512_add_epi8(low, bytes(0x40))), c0));
      const __m512i next_high = lanesDown<6>(high);
      const __m512i next_low = lanesDown<6>(low);
      lead2 = _mm512_mask_mov_epi8(
          lead2, pairs,
          _mm512_or_si512(_mm512_or_si512(bytesLeft<4>(_mm512_and_si512(low, bytes(3))),
                                          bytesLeft<2>(_mm512_and_si512(next_high, bytes(3)))),
                          _mm512_or_si512(bytesRight<6>(next_low), c0)));
      decoded = _mm512_mask_mov_epi8(decoded, pairs << 3,
                                     lanesUp<3>(_mm512_or_si512(_mm512_and_si512(next_low, bytes(0x3F)), c0)));
    }
    decoded = _mm512_mask_mov_epi8(decoded, (three | pairs) << 2, lanesUp<2>(lead2));
  }
  decoded = _mm512_mask_mov_epi8(decoded, one | two | three | pairs, lead0);
  decoded = _mm512_mask_mov_epi8(decoded, (two | three | pairs) << 1, lanesUp<1>(lead1));
  // Escapes do not overlap, so neither do the products; what the last
  // ones drop past the block is carried to the next.
  const Mask64 dropped = carried | simple << 1 | one * 0x3E | two * 0x3C | three * 0x38 | pairs * 0xFF0;
  const Mask64 before = _bzhi_u64(~Mask64{0}, taken);
  return {decoded, before & ~dropped, taken, taken < 64 && (stops >> taken & 1) != 0, ((hex >> 58) * 0x3E) >> 6,
          hex != 0};
}

// Where a run of \u blocks stopped; `stopped` at a byte it leaves to the
// caller, else at the first block with no \u escape.
struct UnicodeRun {
  const Byte* p;
  char* w;
  bool stopped;
};

// From p, outside any escape, blocks with \u escapes among their other
// escapes and plain bytes, each by unicodeStep and one byte compression,
// for as long as they hold one and 69 bytes or more are left (the
// digits' loads). Its own function: the loop of plain text and
// two-character escapes keeps its registers. Stores nothing past the
// first byte not yet read, as decodeBlocks.
[[gnu::noinline]] UnicodeRun decodeUnicodeBlocks(const Byte* p, const Byte* end, char* w) {
  const __m512i nibbles_low = load(kHexNibbles.data());
  const __m512i nibbles_high = load(kHexNibbles.data() + 64);
  constexpr Mask64 kAll = ~Mask64{0};
  Mask64 carried = 0;
  while (end - p >= kUnicodeReadAhead) {
    const UnicodeStep step = unicodeStep(p, carried, nibbles_low, nibbles_high);
    const auto n = static_cast<unsigned>(std::popcount(step.kept));
    const __m512i compressed = _mm512_maskz_compress_epi8(step.kept, step.decoded);
    if (step.taken == 64) {
      // The whole block has been read, its digits' loads past it too.
      _mm512_storeu_si512(static_cast<void*>(w), compressed);
      w += n;
      p += 64;
      carried = step.carried;
      // A block with no \u escape: the next is likely another, which
      // decodeBlocks takes in fewer steps.
      if (!step.unicode) return {p + std::bit_width(carried), w, false};
      continue;
    }
    _mm512_mask_storeu_epi8(w, _bzhi_u64(kAll, n), compressed);
    w += n;
    p += step.taken;
    if (step.stopped) return {p, w, true};
    carried = 0;
  }
  return {p + std::bit_width(carried), w, true};
}

// From p, in a string of valid UTF-8 and outside any escape, decodes
// 64-byte blocks of plain bytes and two-character escapes, each block by
// one byte compression: every escape decodes to one byte, put where its
// backslash was, and its letter is dropped; an escape in a block's last
// byte is left to the next block, which then starts at its backslash, so
// that no block waits on the escapes of the one before. A block with \u
// escapes beyond ASCII is unicodeStep's, which takes it up to its first
// escape that runs past it. Stops at the first byte it leaves to the
// caller: the closing quote, a control byte, any other escape (\u00XX
// escapes of ASCII first in a block have decodeHexEscapesWide); and once
// fewer than 65 bytes are left (each escape letter is read from a load
// one byte on), or 69 for a block of \u escapes. Stores nothing past the
// first byte not yet read, so w may trail p in the same buffer; room as
// for copyStringPlain.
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
    // One two-character escape, as prose's line feeds: its value looked up
    // alone, its leads need no count of backslashes, nor does the block
    // wait on the one before for them (a branch on what it carries, not a
    // value).
    if ((continued | (backslashes & (backslashes - 1)) | (backslashes & kLastLane) | (ends & ~(backslashes << 1))) == 0) {
      const int i = std::countr_zero(backslashes);
      const Byte c = p[i + 1];
      const char lone = kSimpleEscape[c];
      // A control byte's escape (prose's line feed) with w 32 bytes or
      // more behind p, or in another buffer: the AVX2 kernel's 32-byte
      // blocks of at most one such escape go on from it, each stored twice
      // rather than compressed, in fewer steps. The bytes before it are
      // stored alone: the loop reads the block again from the escape.
      if (lone != 0 && c != '"' && c != '\\' && c != '/' &&
          reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(w) >= 32) {
        _mm512_mask_storeu_epi8(w, _bzhi_u64(kAll, static_cast<unsigned>(i)), v);
        const Decoded d = blocks32::decodeLoneEscapes(p + i, end, w + i);
        p = d.p;
        w = d.w;
        continue;
      }
      if (lone != 0) {
        _mm512_storeu_si512(static_cast<void*>(w), _mm512_maskz_compress_epi8(
                                                       ~(backslashes << 1), _mm512_mask_mov_epi8(v, backslashes, bytes(lone))));
        w += kBlock - 1;
        p += kBlock;
        continue;
      }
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
      p += k;
      w += n;
      // \u escapes go on in blocks of such escapes: \u00XX escapes of
      // ASCII, markup's, in decodeHexEscapesWide's, others in
      // decodeUnicodeBlocks'.
      if (end - p < 5 || p[0] != '\\' || p[1] != 'u') return {p, w};
      if (p[2] == '0' && p[3] == '0' && p[4] < '8') {
        const Decoded markup = decodeHexEscapesWide(p, end, w);
        if (markup.p == p) return {p, w};
        p = markup.p;
        w = markup.w;
        continued = 0;
        continue;
      }
      const UnicodeRun run = decodeUnicodeBlocks(p, end, w);
      p = run.p;
      w = run.w;
      if (run.stopped) return {p, w};
      continued = 0;
      continue;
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

// Every block from the first with an escape on to the text's end, 64
// bytes at a time. (The fast blocks run in place, where room_end is the
// text's end.)
template <bool kValid>
[[gnu::always_inline]] inline bool spreadEscapes(const Byte*& p, const Byte*, const Byte* room_end, std::uint32_t,
                                                 std::string& out, Room& r) {
  const Spread s = encodeEscapeBlocks<kValid>(p, room_end, out, r);
  r = s.room;
  if (s.p == p) return false;
  p = s.p;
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
