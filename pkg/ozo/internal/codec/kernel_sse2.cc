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
    "sse2", validUtf8, scanString, scanStringAscii, decodeValidString, encodeText<true>, encodeText<false>,
};

}  // namespace ozo::internal::sse2

#endif  // defined(__x86_64__)
