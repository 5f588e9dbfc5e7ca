// A kernel with no hooks of its own (kernel_contract.h): the decoder's and
// the encoder's general loops over the block primitives of the namespace
// that includes this, strings scanned block by block, and UTF-8 validated
// one sequence at a time. Included, inside its anonymous namespace, by
// each kernel that has nothing wider to add (portable, SSE2).
//
// Invariants: those of decode_blocks.inl and encode_blocks.inl.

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
bool validUtf8ScanString(const Byte* p, const Byte* end, const Byte*& stop) noexcept {
  stop = scanString(p, end);
  return validUtf8(p, static_cast<std::size_t>(end - p));
}
