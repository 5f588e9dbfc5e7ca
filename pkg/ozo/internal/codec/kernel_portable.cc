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

constexpr bool kSpreads = false;
constexpr bool kWidePlain = false;
constexpr bool kWideBlocks = false;
constexpr bool kEscapeRuns = false;

// No hooks: the general loops alone.
template <bool kValid>
[[maybe_unused]] bool spreadEscapes(const Byte*&, const Byte*, const Byte*, std::uint32_t, std::string&, Room&) {
  return false;
}
template <bool kValid>
[[maybe_unused]] Spread copyPlainWide(const Byte* p, const Byte*, Room r) {
  return {p, r};
}
[[maybe_unused]] Decoded decodeWideBlocks(const Byte* p, const Byte*, char* w) { return {p, w}; }
[[maybe_unused]] Decoded decodeEscapeRun(const Byte* p, const Byte*, char* w) { return {p, w}; }

#include "ozo/internal/codec/decode_blocks.inl"
#include "ozo/internal/codec/encode_blocks.inl"

const Byte* scanString(const Byte* p, const Byte* end) noexcept { return scanStringPlain<false>(p, end); }
const Byte* scanStringAscii(const Byte* p, const Byte* end) noexcept { return scanStringPlain<true>(p, end); }

bool validUtf8(const Byte* p, std::size_t n) noexcept {
  return isValidUtf8Portable(std::string_view(reinterpret_cast<const char*>(p), n));
}

}  // namespace

const Kernels kKernels = {
    "portable", validUtf8, scanString, scanStringAscii, decodeValidString, encodeText<true>, encodeText<false>,
};

}  // namespace ozo::internal::portable
