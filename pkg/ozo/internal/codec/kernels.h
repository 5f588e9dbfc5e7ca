// The codec's kernels: the loops over a string's bytes, once for each
// instruction set, behind one table of entry points. The rest of the codec
// (the grammar, the messages) is built for any processor and reaches the
// vector code only through kernels().
//
// A kernel is one file's implementation of every entry point
// (kernel_portable.cc, kernel_sse2.cc, kernel_avx2.cc, kernel_avx512.cc),
// built from the pieces kernel_contract.h describes. A level is what the
// dispatch chooses: a name, the kernel each operation runs, and the
// instruction sets the processor must have. dispatch.cc lists each
// architecture's levels, lowest first; it chooses the best one the
// processor has, or the best at or below the one OZO_SIMD_LIMIT names.
//
// Adding a kernel (NEON, say):
// 1. A lanes file, lanes_neon.inl: kernel_contract.h's primitives over
//    16-byte vectors.
// 2. A kernel file, kernel_neon.cc, empty unless built for aarch64: in
//    namespace neon, the lanes file, then general_kernel.inl (or hooks of
//    its own, then decode_blocks.inl and encode_blocks.inl), and the table
//    neon::kKernels, declared below beside the others.
// 3. Its level in dispatch.cc's list for aarch64, above "portable":
//    {"neon", &neon::kKernels, everyOperationOf(neon::kKernels), {}}. (NEON
//    is aarch64's baseline; a kernel beyond its architecture's baseline
//    also builds in a target region of its own, named by a target macro in
//    kernel_contract.h, and its level lists the features to check.)
// 4. The build line: kernel_neon.cc in pkg/ozo/CMakeLists.txt's sources.
// Then the level's row in test/codec_kernels_test.cc's table of
// compositions, and the kernel's in its table of targets; the differential
// tests and the fuzzers take every level the processor has by themselves.
//
// Invariants:
// - Every kernel produces the same bytes as the portable one for every
//   input (test/codec_kernels_test.cc and the fuzzers compare them all).
// - A kernel file builds its code inside target regions naming only the
//   instruction sets of its kernel (OZO_AVX2_TARGET, OZO_AVX512_TARGET),
//   and includes every shared header before that region: an inline
//   function of a shared header compiled inside a region could be the copy
//   the linker keeps for callers built for any processor. What the kernel
//   files share as code (the .inl files) is included inside each kernel's
//   own namespace.
// - The dispatch (dispatch.cc) picks a level once, only when the processor
//   has every instruction set its list entry names and the system saves
//   their registers; those cover the targets of every kernel the level
//   runs. OZO_SIMD_LIMIT can only lower the level.
#ifndef OZO_INTERNAL_CODEC_KERNELS_H_
#define OZO_INTERNAL_CODEC_KERNELS_H_

#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "ozo/internal/codec/escapes.h"
#include "ozo/internal/codec/kernel_contract.h"

namespace ozo::internal {

struct Kernels {
  // The kernel's name, or the level's in a level's table.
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

// The operations of a level, each taken whole from one kernel: the kernel
// whose validUtf8 and validUtf8ScanString (validate), scanString and
// scanStringAscii (scan), decodeValid (decode), encodeValid and encodeAny
// (encode) the level runs.
struct Operations {
  const Kernels* validate;
  const Kernels* scan;
  const Kernels* decode;
  const Kernels* encode;
};

// Every operation from kernel k.
constexpr Operations everyOperationOf(const Kernels& k) { return {&k, &k, &k, &k}; }

// An instruction set the dispatch checks, as target attributes spell it.
struct Feature {
  std::string_view name;
  bool (*active)() noexcept;
};

// A level the dispatch may choose.
struct Level {
  std::string_view name;  // as OZO_SIMD_LIMIT names it
  // The level's own kernel, whose instruction sets it requires, and which
  // the differential tests and the fuzzers check whole.
  const Kernels* kernel;
  Operations operations;
  // Every instruction set of every kernel it runs, and each set the
  // compiler may use where a target names one that implies it.
  std::span<const Feature> required;
};

// This architecture's levels, lowest first.
std::span<const Level> allLevels() noexcept;

// The table of the level named `name` (its operations, under its name),
// or null when the list has none of that name or it is not present: the
// processor lacks an instruction set it requires, or the system does not
// save their registers. Checked once.
const Kernels* kernelsFor(std::string_view name) noexcept;

// The table the dispatch chooses when OZO_SIMD_LIMIT is `limit` (null:
// unset): the best level present, at most the one it names. Unset or
// empty, no cap; a name not in this architecture's list caps at the
// lowest level, portable: the variable is there to keep wider code from
// running, and an unreadable cap is honoured the safe way (the bytes are
// the same at every level; only speed differs).
const Kernels& kernelsUnder(const char* limit) noexcept;

namespace detail {
extern std::atomic<const Kernels*> active_kernels;
const Kernels& selectKernels() noexcept;
}  // namespace detail

// The kernels in use: kernelsUnder(OZO_SIMD_LIMIT), chosen at the first
// call.
inline const Kernels& kernels() noexcept {
  const Kernels* k = detail::active_kernels.load(std::memory_order_relaxed);
  return k != nullptr ? *k : detail::selectKernels();
}

// For tests: makes `k` the kernels in use, until the next call.
void useKernelsForTesting(const Kernels& k) noexcept;

// Each kernel's table, defined in its own file.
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
