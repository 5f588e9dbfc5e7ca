// Eight-byte blocks in a 64-bit word, for any processor: the same masks and
// copies as lanes_sse2.inl, from byte compares exact per byte, and the
// string scanners over them. The portable kernel's blocks, and the grammar's
// scanner where no vector instruction set is part of the baseline.
#ifndef OZO_INTERNAL_CODEC_LANES_PORTABLE_H_
#define OZO_INTERNAL_CODEC_LANES_PORTABLE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ozo/internal/codec/escapes.h"

namespace ozo::internal::portable {

constexpr std::size_t kLanes = 8;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kLow7 = 0x7F * kOnes;
constexpr std::uint64_t kHigh = 0x80 * kOnes;

// High bit set in each byte of x equal to c. Exact per byte: no carry
// crosses a byte boundary, so the lowest flagged byte is a real match.
constexpr std::uint64_t swarEqual(std::uint64_t x, Byte c) {
  const std::uint64_t y = x ^ (kOnes * c);
  return ~(((y & kLow7) + kLow7) | y) & kHigh;
}

// High bit set in each byte of x below n (n <= 0x80), exact per byte.
constexpr std::uint64_t swarBelow(std::uint64_t x, Byte n) {
  return ~(((x & kLow7) + kOnes * static_cast<Byte>(0x80 - n)) | x) & kHigh;
}

inline std::uint64_t loadLanes(const Byte* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

// Loaded whole before it is stored, as a vector copy is: w may trail p by
// less than a block when decoding in place.
inline void copyLanes(char* w, const Byte* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  std::memcpy(w, &x, 8);
}

// Gathers the high bit of each byte (byte i of the block in bits 8i..8i+7)
// into bit i: the multiplier moves bit 8i to bit 56 + i, and no two of its
// partial products meet, so nothing carries.
constexpr std::uint32_t laneMask(std::uint64_t high_bits) {
  return static_cast<std::uint32_t>(((high_bits >> 7) * 0x0102040810204080ULL) >> 56);
}

inline std::uint32_t nonAsciiMask(const Byte* p) { return laneMask(loadLanes(p) & kHigh); }

inline std::uint32_t stringStopMask(const Byte* p) {
  const std::uint64_t x = loadLanes(p);
  return laneMask(swarEqual(x, '"') | swarEqual(x, '\\') | swarBelow(x, 0x20));
}

template <bool kValid>
inline std::uint32_t encodeStopMask(const Byte* p) {
  const std::uint64_t x = loadLanes(p);
  std::uint64_t m =
      swarBelow(x, 0x20) | swarEqual(x, '\\') | swarEqual(x | (kOnes * 0x04), '&') | swarEqual(x | (kOnes * 0x02), '>');
  m |= kValid ? swarEqual(x, 0xE2) : x & kHigh;
  return laneMask(m);
}

inline std::uint32_t stringStopAsciiMask(const Byte* p) {
  const std::uint64_t x = loadLanes(p);
  return laneMask(swarEqual(x, '"') | swarEqual(x, '\\') | swarBelow(x, 0x20) | (x & kHigh));
}

#include "ozo/internal/codec/scan.inl"

}  // namespace ozo::internal::portable

#endif  // OZO_INTERNAL_CODEC_LANES_PORTABLE_H_
