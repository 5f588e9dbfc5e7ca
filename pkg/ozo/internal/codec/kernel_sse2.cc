// The SSE2 kernel, for any x86-64 processor: the general loops over the
// 16-byte blocks of lanes_sse2.inl, with no hooks of their own, and UTF-8
// validated one sequence at a time. The blocks are baseline.h's, which the
// grammar also uses: SSE2 needs no target region.
//
// Invariants: those of kernels.h.
// x86-64 only: elsewhere this file is empty.
#if defined(__x86_64__)
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ozo/internal/codec/baseline.h"
#include "ozo/internal/codec/escapes.h"
#include "ozo/internal/codec/kernels.h"
#include "ozo/internal/utf8.h"

namespace ozo::internal::sse2 {
namespace {

#include "ozo/internal/codec/general_kernel.inl"

}  // namespace

const Kernels kKernels = {
    "sse2",          validUtf8,         validUtf8ScanString, scanString,
    scanStringAscii, decodeValidString, encodeText<true>,    encodeText<false>,
};

}  // namespace ozo::internal::sse2

#endif  // defined(__x86_64__)
