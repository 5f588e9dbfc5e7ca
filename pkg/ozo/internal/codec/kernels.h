// The codec's kernels: the loops over a string's bytes, once for each
// instruction set, behind one table of entry points. The rest of the codec
// (the grammar, the messages) is built for any processor and reaches the
// vector code only through kernels().
//
// Invariants:
// - Every kernel produces the same bytes as the portable one for every
//   input (test/codec_kernels_test.cc compares them all).
// - A kernel file builds its code inside target regions naming only the
//   instruction sets of its level (OZO_AVX2_TARGET, OZO_AVX512_TARGET), and
//   includes every shared header before that region: an inline function of a
//   shared header compiled inside a region could be the copy the linker
//   keeps for callers built for any processor. What the kernel files share
//   as code (the .inl files) is included inside each kernel's own namespace.
// - The dispatch (dispatch.cc) picks a level once, only when the processor
//   has every instruction set that level's target list names and the
//   system saves their registers; OZO_SIMD_LIMIT can only lower it.
#ifndef OZO_INTERNAL_CODEC_KERNELS_H_
#define OZO_INTERNAL_CODEC_KERNELS_H_

#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "ozo/internal/codec/escapes.h"

// The instruction sets each vector level is built for, as target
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

struct Kernels {
  std::string_view name;
  // Whether [p, p + n) is well-formed UTF-8.
  bool (*validUtf8)(const Byte* p, std::size_t n) noexcept;
  // validUtf8 of [p, end), and at `stop` what scanString(p, end) returns,
  // found in the same pass where the kernel can: for the rest of a line
  // from its first string of more than ASCII.
  bool (*validUtf8ScanString)(const Byte* p, const Byte* end, const Byte*& stop) noexcept;
  // Inside a string: the first '"', '\\' or control byte in [p, end), or
  // end; ...Ascii also stops at bytes >= 0x80. For long strings.
  const Byte* (*scanString)(const Byte* p, const Byte* end) noexcept;
  const Byte* (*scanStringAscii)(const Byte* p, const Byte* end) noexcept;
  // From p, outside any escape in a string of valid UTF-8, decodes to w up
  // to the first byte it leaves to the caller: the closing quote, a control
  // byte, an escape that is malformed or a surrogate (a kernel may decode
  // a whole pair itself), or end. Room for end - p bytes at w is the
  // caller's to guarantee; w may trail p in the same buffer (decoding in
  // place).
  Decoded (*decodeValid)(const Byte* p, const Byte* end, char* w) noexcept;
  // Encodes all of [p, end) as a JSON string's body to room, growing `out`
  // as needed. room must hold end - p bytes, a closing quote and
  // kEncodeTailRoom more. ...Valid: the text is known to be valid UTF-8.
  void (*encodeValid)(const Byte* p, const Byte* end, std::string& out, Room& room);
  void (*encodeAny)(const Byte* p, const Byte* end, std::string& out, Room& room);
};

// Room encodeValid and encodeAny need beyond one byte per byte and the
// closing quote, at any level.
inline constexpr std::size_t kEncodeTailRoom = 64;

// The levels, lowest first. NEON would be a level of its own beside them,
// in its own file.
enum class SimdLevel { kPortable, kSse2, kAvx2, kAvx512 };
inline constexpr SimdLevel kAllSimdLevels[] = {SimdLevel::kPortable, SimdLevel::kSse2, SimdLevel::kAvx2,
                                               SimdLevel::kAvx512};

// The kernels of `level`, or null when this build has none for it or the
// processor lacks an instruction set it needs. Checked once.
const Kernels* kernelsFor(SimdLevel level) noexcept;

// The instruction sets the dispatch checks for `level`, as target
// attributes spell them.
std::span<const std::string_view> checkedFeatures(SimdLevel level) noexcept;

namespace detail {
extern std::atomic<const Kernels*> active_kernels;
const Kernels& selectKernels() noexcept;
}  // namespace detail

// The kernels in use: the highest level the processor has, at most
// OZO_SIMD_LIMIT (portable, sse2, avx2, avx512), chosen at the first call.
inline const Kernels& kernels() noexcept {
  const Kernels* k = detail::active_kernels.load(std::memory_order_relaxed);
  return k != nullptr ? *k : detail::selectKernels();
}

// For tests: makes `k` the kernels in use, until the next call.
void useKernelsForTesting(const Kernels& k) noexcept;

// Each level's table, defined in its own file.
namespace portable {
extern const Kernels kKernels;
}
#if defined(__x86_64__)
namespace sse2 {
extern const Kernels kKernels;
}
namespace avx2 {
extern const Kernels kKernels;
}
namespace avx512 {
extern const Kernels kKernels;
}
#endif

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_CODEC_KERNELS_H_
