// The encoder's algorithm, once for every kernel: JSON string bodies block
// by block over the block primitives of the namespace that includes this
// (lanes_*.inl), and the kernel's encoding hooks for long runs (kSpreads,
// kWidePlain), declared before: kernel_contract.h states them.
//
// Invariants: output is byte for byte what kEscapes and the UTF-8 rules
// say, whatever the kernel; the room left always holds one byte per byte
// still to encode and the closing quote, and whatever may grow first makes
// sure of more; the last bytes of a text are encoded from a padded copy, so
// no block reads past the text.

// Encoding a block reads up to 2 * kLanes - 1 bytes from its start, as the
// rest of the block is copied from after each escape.
constexpr std::size_t kEncodeReadAhead = 2 * kLanes;
// The padded copy the last bytes of a text are encoded through.
constexpr std::size_t kTailBytes = 2 * kEncodeReadAhead;
static_assert(kTailBytes <= kEncodeTailRoom);
// Room an escaping block needs beyond one output byte per input byte: up
// to kLanes + 2 bytes grow to six each, and a block copy and an 8-byte
// escape store run past the last byte written.
constexpr std::size_t kEncodeBlockRoom = 8 * kLanes;

// Whether three bits or more of m are set; clearing the lowest twice costs
// less than a popcount, which baseline x86-64 lacks.
inline bool atLeastThreeSet(std::uint32_t m) {
  m &= m - 1;
  m &= m - 1;
  return m != 0;
}

// Encodes a block of bytes that are all copied or escaped by kEscapes
// alone: every byte through the table, with no branch to mispredict, which
// in text dense with escapes costs less than stopping at each of them.
[[gnu::always_inline]] inline void encodeEachByte(const Byte* p, char*& w) {
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kLanes; ++i) {
    const Escape& e = kEscapes[p[i]];
    std::memcpy(w, &e, sizeof e);
    w += e.size;
  }
}

// Encodes the block at p, whose stop mask m is not 0, to w. Each plain span
// is already in place when its end is reached: the rest of the block is
// copied to w after every escape, so the walk from one set bit to the next
// costs one escape store and one block copy. Returns the bytes consumed:
// kLanes or more, or, for text not known to be valid, fewer when it stopped
// at a byte >= 0x80 (left to encodeNonAscii).
// Always inlined: a call would keep w in memory, reloaded after each store.
template <bool kValid>
[[gnu::always_inline]] inline std::size_t encodeEscapingBlock(const Byte* p, std::uint32_t m, char*& w) {
  // Dense blocks go byte by byte; the walk, which costs per escape and
  // mispredicts where the walk ends, wins below three escapes.
  if ((m & nonAsciiMask(p)) == 0 && atLeastThreeSet(m)) {
    encodeEachByte(p, w);
    return kLanes;
  }
  std::size_t done = 0;  // bytes of the block written so far
  copyLanes(w, p);
  do {
    const std::size_t i = static_cast<std::size_t>(std::countr_zero(m));
    m &= m - 1;
    const Byte c = p[i];
    if (c >= 0x80) {
      if constexpr (!kValid) {
        w += i - done;
        return i;
      }
      // Valid text: c is 0xE2, two more bytes of its sequence follow.
      if (!isJsLineSeparator(p + i)) continue;
      w += i - done;
      std::memcpy(w, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      w += 6;
      done = i + 3;
    } else {
      w += i - done;
      std::memcpy(w, &kEscapes[c], sizeof(Escape));
      w += kEscapes[c].size;
      done = i + 1;
    }
    if (done < kLanes) copyLanes(w, p + done);
  } while (m != 0);
  if (done >= kLanes) return done;
  w += kLanes - done;
  return kLanes;
}

// Encodes what starts at p, a byte >= 0x80 of text not known to be valid:
// a run of valid sequences copied as they are, up to an ASCII byte or one
// sequence that is escaped (U+2028, U+2029) or one invalid byte (\ufffd).
// Writes at most 5 bytes more than it consumes.
[[gnu::always_inline]] inline const Byte* encodeNonAscii(const Byte* p, const Byte* end, char*& w) {
  // Text in most scripts is a long run of multi-byte sequences.
  while (p < end && *p >= 0x80) {
    const std::size_t n = utf8SequenceLength(p, end);
    if (n == 0) {
      std::memcpy(w, "\\ufffd", 6);
      w += 6;
      return p + 1;
    }
    if (n == 3 && isJsLineSeparator(p)) {
      std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      w += 6;
      return p + 3;
    }
    w[0] = static_cast<char>(p[0]);
    w[1] = static_cast<char>(p[1]);
    if (n > 2) w[2] = static_cast<char>(p[2]);
    if (n > 3) w[3] = static_cast<char>(p[3]);
    w += n;
    p += n;
  }
  return p;
}

// Encodes the blocks that start before `stop`, reading up to
// stop + kEncodeReadAhead - 2; `end` is where the text ends. The room left
// holds one byte per byte from p to room_end, and the closing quote.
// Returns where it stopped, at most kLanes + 2 bytes past `stop` and never
// past `end`. kFast: with the kernel's hooks, for the text in place (the
// padded tail is too short for them).
template <bool kValid, bool kFast>
[[gnu::always_inline]] inline const Byte* encodeBlocks(const Byte* p, const Byte* stop, const Byte* end,
                                                       const Byte* room_end, std::string& out, Room& room) {
  // A local copy: the caller's could be aliased by every byte written.
  Room r = room;
  while (p < stop) {
    std::uint32_t m;
    // Plain text in a loop of its own, kept tight; a long stretch of it
    // (four blocks in a row) goes on in wider blocks where the kernel has
    // them.
    [[maybe_unused]] int plain_blocks = 0;
    while ((m = encodeStopMask<kValid>(p)) == 0) {
      copyLanes(r.w, p);
      r.w += kLanes;
      p += kLanes;
      if (p >= stop) break;
      if constexpr (kFast && kWidePlain) {
        if (++plain_blocks == 4) {
          const Spread s = copyPlainWide<kValid>(p, stop, r);
          p = s.p;
          r = s.room;
          if (p >= stop) break;
        }
      }
    }
    if (m == 0) break;
    if constexpr (kFast && kSpreads) {
      if (spreadEscapes<kValid>(p, stop, room_end, m, out, r)) continue;
    }
    ensureRoom(out, r, static_cast<std::size_t>(room_end - p) + 1 + kEncodeBlockRoom);
    const std::size_t n = encodeEscapingBlock<kValid>(p, m, r.w);
    p += n;
    // What the block left of kEncodeBlockRoom covers encodeNonAscii's growth.
    if (!kValid && n < kLanes) p = encodeNonAscii(p, end, r.w);
  }
  room = r;
  return p;
}

// The text in place, in a function of its own: the loop's registers are
// then its own.
template <bool kValid>
[[gnu::noinline]] const Byte* encodeInPlace(const Byte* p, const Byte* end, std::string& out, Room& room) {
  return encodeBlocks<kValid, true>(p, end - (kEncodeReadAhead - 1), end, end, out, room);
}

// Encodes all of [p, end): the blocks in place, then the last bytes through
// the same blocks from a copy padded with plain bytes, whose one-for-one
// output is then taken back. The kernels' encodeValid and encodeAny.
template <bool kValid>
void encodeText(const Byte* p, const Byte* end, std::string& out, Room& room) {
  if (static_cast<std::size_t>(end - p) >= kEncodeReadAhead) p = encodeInPlace<kValid>(p, end, out, room);
  Byte tail[kTailBytes];
  std::memset(tail, 'a', sizeof tail);
  const Byte* const tail_end = std::copy(p, end, tail);
  ensureRoom(out, room, sizeof tail + 1);
  const Byte* q = encodeBlocks<kValid, false>(tail, tail_end, tail_end, tail + sizeof tail, out, room);
  room.w -= q - tail_end;
}
