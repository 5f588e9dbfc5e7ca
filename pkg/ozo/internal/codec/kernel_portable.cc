// The portable kernel, for any processor: the general loops over the
// 8-byte words of lanes_portable.h, with no hooks of their own, and UTF-8
// validated one sequence at a time. The reference the others are compared
// with, and what aarch64 runs.
//
// Invariants: those of kernels.h; no instruction beyond the baseline.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ozo/internal/codec/escapes.h"
#include "ozo/internal/codec/kernels.h"
#include "ozo/internal/codec/lanes_portable.h"
#include "ozo/internal/utf8.h"

namespace ozo::internal::portable {
namespace {

#include "ozo/internal/codec/general_kernel.inl"

}  // namespace

const Kernels kKernels = {
    "portable",      validUtf8,         validUtf8ScanString, scanString,
    scanStringAscii, decodeValidString, encodeText<true>,    encodeText<false>,
};

}  // namespace ozo::internal::portable
