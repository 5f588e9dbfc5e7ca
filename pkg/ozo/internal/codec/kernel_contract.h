// What a kernel is built from: the block primitives of its lanes file, the
// algorithms shared by every kernel (scan.inl, decode_blocks.inl,
// encode_blocks.inl) that are compiled over them, and the hooks through
// which a kernel adds wider code of its own. Also the types those pieces
// exchange and the target regions a kernel's vector code is built in.
//
// A kernel file includes every shared header, then, inside its own
// namespace (and target region), its lanes file, its hooks (or
// general_kernel.inl's defaults) and the shared algorithms, in that order,
// each included once per kernel: what they call is found in that namespace.
//
// The lanes file (lanes_portable.h, lanes_sse2.inl) provides a block of
// kLanes bytes and five masks over it. A mask has bit i set for byte i of
// the block at p, in a std::uint32_t, so kLanes is at most 32, and its bits
// at and above kLanes clear; the shared algorithms take its lowest set bit
// for the first byte to act on (std::countr_zero), clear it (m &= m - 1)
// to walk to the next, and take a mask of 0 for a block with none.
//   kLanes                  the block's size in bytes (8, 16).
//   loadLanes(p)            the kLanes bytes at p, unaligned, as the
//                           lanes file's vector (or word) type.
//   copyLanes(w, p)         stores the kLanes bytes at p to w, loaded
//                           whole before any is stored: w may trail p by
//                           less than a block when decoding in place.
//   laneMask(v)             the mask of a vector of per-byte flags (a flag
//                           is a byte's high bit).
//   nonAsciiMask(p)         bytes >= 0x80.
//   stringStopMask(p)       inside a string: '"', '\\' and bytes < 0x20.
//   stringStopAsciiMask(p)  the same and bytes >= 0x80.
//   encodeStopMask<kValid>(p)
//                           bytes the encoder does not copy as they are:
//                           those kEscapes escapes, and, of text known to
//                           be valid UTF-8 (kValid), every 0xE2 (U+2028
//                           and U+2029 start with it), else every byte
//                           >= 0x80.
// A mask function reads exactly the kLanes bytes at p, never past them.
//
// The shared algorithms over them:
//   scan.inl           scanStringPlain<kStopAtNonAscii>, copyStringPlain:
//                      a string's plain bytes found and copied block by
//                      block (also the grammar's scanner, baseline.h).
//   decode_blocks.inl  decodeValidString, the entry decodeValid.
//   encode_blocks.inl  encodeText<kValid>, the entries encodeValid and
//                      encodeAny.
//   general_kernel.inl every hook off, and the entries scanString,
//                      scanStringAscii, validUtf8 and validUtf8ScanString
//                      from the block loops and the scalar validator: a
//                      whole kernel for a lanes file with nothing wider.
//
// The hooks, each a constant that turns it on and a function that is
// called only where it is true (declared either way, as the callers are
// compiled for both). Each hook leaves whatever it does not take to the
// shared loop, which then goes on exactly as without it.
//   Decoding, in decodeValidString (a string of valid UTF-8, from outside
//   any escape, writing to w, which may trail p in the same buffer: a hook
//   stores only below the first byte it has not read yet):
//     kWideBlocks, decodeWideBlocks(p, end, w) -> Decoded
//         plain bytes and the escapes a wide block takes, before each stop.
//     kEscapeRuns, decodeEscapeRun(p, end, w) -> Decoded
//         a run of escapes from the backslash at p, at least kLanes bytes
//         before end; p unchanged when it takes none.
//   Encoding, in encodeText's blocks of the text in place (never in its
//   padded tail); `room` holds one byte per byte from p to room_end and the
//   closing quote, and a hook that writes more grows it first (growRoom):
//     kSpreads, spreadEscapes<kValid>(p, stop, room_end, m, out, room)
//         -> bool: blocks whose only escapes one vector spread writes,
//         from p, whose block's encodeStopMask is m; p and room advanced,
//         or false and p unchanged when it takes none (room may have grown
//         even then).
//     kWidePlain, copyPlainWide<kValid>(p, stop, room) -> Spread
//         plain text in wider blocks, up to the first block with a stop
//         or to stop.
// A hook may read up to the limit its caller states (encodeBlocks:
// stop + kEncodeReadAhead - 2) and no further.
#ifndef OZO_INTERNAL_CODEC_KERNEL_CONTRACT_H_
#define OZO_INTERNAL_CODEC_KERNEL_CONTRACT_H_

#include <cstddef>
#include <string>

#include "ozo/internal/codec/escapes.h"

// The instruction sets each vector kernel is built for, as target
// attributes spell them; the dispatch checks each one.
#define OZO_AVX2_TARGET "avx2"
// The AVX2 kernel's 32-byte spreads take BMI2's rotations into another
// register too (never its pdep and pext, slow on some processors that
// have AVX2): the level needs BMI2.
#define OZO_AVX2_BMI2_TARGET "avx2,bmi2"
// Byte compression (VBMI2), byte permutes (VBMI), byte masks (BW) on
// 256-bit vectors too (VL), and bzhi, pdep and popcnt.
#define OZO_AVX512_TARGET "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx2,bmi,bmi2,popcnt"

// A region of functions built for target T (a string literal), for GCC and
// Clang alike.
#define OZO_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define OZO_BEGIN_TARGET_REGION(T) OZO_PRAGMA(clang attribute push(__attribute__((target(T))), apply_to = function))
#define OZO_END_TARGET_REGION OZO_PRAGMA(clang attribute pop)
#else
#define OZO_BEGIN_TARGET_REGION(T) OZO_PRAGMA(GCC push_options) OZO_PRAGMA(GCC target(T))
#define OZO_END_TARGET_REGION OZO_PRAGMA(GCC pop_options)
#endif

namespace ozo::internal {

// Where an encoding kernel writes: a pointer into space sized ahead, as one
// append call per escape would cost more than the escape. Kept in locals,
// never behind a pointer the written bytes could alias.
struct Room {
  char* w;
  char* limit;
  std::size_t base;  // where in `out` this append started
};

// Makes room for `need` bytes at room.w, growing `out`, which room is in,
// by that and an eighth of what this append wrote so far.
Room growRoom(std::string& out, Room room, std::size_t need);

inline void ensureRoom(std::string& out, Room& room, std::size_t need) {
  if (static_cast<std::size_t>(room.limit - room.w) < need) room = growRoom(out, room, need);
}

// Where an encoding loop stopped, in values: a pointer to the caller's p
// would have it reloaded after every store.
struct Spread {
  const Byte* p;
  Room room;
};

// Where a decoding kernel stopped reading and writing.
struct Decoded {
  const Byte* p;
  char* w;
};

// Room encodeValid and encodeAny need beyond one byte per byte and the
// closing quote, at any level.
inline constexpr std::size_t kEncodeTailRoom = 64;

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_CODEC_KERNEL_CONTRACT_H_
