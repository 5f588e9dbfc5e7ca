// The decoder's algorithm, once for every kernel: the body of a string of
// valid UTF-8, over the block primitives of the namespace that includes
// this (lanes_*.inl and scan.inl), and the kernel's decoding hooks
// (kWideBlocks, kEscapeRuns), declared before: kernel_contract.h states
// them.
//
// Invariants: every step reads its input before it stores over it, and
// stores only below the first byte not yet read, so the output may trail
// the input in one buffer; a step that meets anything it does not decode
// leaves it to the next, and the last, quickEscape, leaves it to the
// caller.

// The kernels' decodeValid.
Decoded decodeValidString(const Byte* p, const Byte* end, char* w) noexcept {
  for (;;) {
    if constexpr (kWideBlocks) {
      const Decoded d = decodeWideBlocks(p, end, w);
      p = d.p;
      w = d.w;
    }
    p = copyStringPlain(p, end, w);
    if (p == end || *p != '\\') return {p, w};
    if constexpr (kEscapeRuns) {
      if (static_cast<std::size_t>(end - p) >= kLanes) {
        const Decoded d = decodeEscapeRun(p, end, w);
        if (d.p != p) {
          p = d.p;
          w = d.w;
          continue;
        }
      }
    }
    // Escaped JSON and markup hold runs of escapes: they are decoded in a
    // row, the common ones here, the rest by the caller.
    do {
      if (!quickEscape(p, end, w)) return {p, w};
    } while (p < end && *p == '\\');
  }
}
