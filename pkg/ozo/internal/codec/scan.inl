// Scanning and copying a string's plain bytes, a block of kLanes at a time,
// over the block primitives of the namespace that includes this
// (lanes_*.inl; kernel_contract.h states them).
// Never reads past `end`.

// Inside a string being decoded: the first '"', '\\' or control byte in
// [p, end) and, when kStopAtNonAscii, the first byte >= 0x80 (which then
// needs validating).
template <bool kStopAtNonAscii>
inline const Byte* scanStringPlain(const Byte* p, const Byte* end) {
  while (static_cast<std::size_t>(end - p) >= kLanes) {
    const std::uint32_t m = kStopAtNonAscii ? stringStopAsciiMask(p) : stringStopMask(p);
    if (m != 0) return p + std::countr_zero(m);
    p += kLanes;
  }
  while (p < end) {
    const Byte c = *p;
    if (c == '"' || c == '\\' || c < 0x20 || (kStopAtNonAscii && c >= 0x80)) break;
    ++p;
  }
  return p;
}

// Inside a string of valid UTF-8: copies a block at a time from p to w up
// to the first '"', '\\' or control byte, and returns it. Room for end - p
// bytes at w is the caller's to guarantee. w may also trail p in the same
// buffer (decoding in place): a whole block is stored only where it covers
// no byte still to be read, which after the first few escapes of a string
// is everywhere.
inline const Byte* copyStringPlain(const Byte* p, const Byte* end, char*& w) {
  while (static_cast<std::size_t>(end - p) >= kLanes) {
    const std::uint32_t m = stringStopMask(p);
    if (m == 0) {
      copyLanes(w, p);
      p += kLanes;
      w += kLanes;
      continue;
    }
    const int k = std::countr_zero(m);
    // Unrelated buffers are all but never this close; if they are, the
    // exact copy is merely slower.
    if (reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(w) >= kLanes) {
      copyLanes(w, p);
    } else {
      std::memmove(w, p, static_cast<std::size_t>(k));
    }
    w += k;
    return p + k;
  }
  while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) *w++ = static_cast<char>(*p++);
  return p;
}
