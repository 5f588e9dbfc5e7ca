// The block primitives and string scanners of the processor's baseline
// instruction set, inline for the grammar: SSE2 on x86-64, where every
// processor has it, else the portable words. The kernels proper, wider or
// not, are reached through kernels().
#ifndef OZO_INTERNAL_CODEC_BASELINE_H_
#define OZO_INTERNAL_CODEC_BASELINE_H_

#if defined(__x86_64__)
#include <emmintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ozo/internal/codec/escapes.h"

namespace ozo::internal {
namespace sse2 {
#include "ozo/internal/codec/lanes_sse2.inl"
#include "ozo/internal/codec/scan.inl"
}  // namespace sse2
namespace baseline = sse2;
}  // namespace ozo::internal
#else
#include "ozo/internal/codec/lanes_portable.h"

namespace ozo::internal {
namespace baseline = portable;
}  // namespace ozo::internal
#endif

#endif  // OZO_INTERNAL_CODEC_BASELINE_H_
