// String values: their bodies decoded from the line, escapes and all, into
// a string or over their own bytes in the line (json_reader.h's Reader).
//
// Invariants: valid UTF-8 is copied as it is and decoded by the kernels,
// whose output is never longer than its input, so it may be written over
// the line it is read from; a byte that is not part of valid UTF-8 becomes
// U+FFFD (three bytes), so text holding such bytes is decoded one step at a
// time into space of its own. Each line is checked for UTF-8 once, from its
// first string that needs more than one block to its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "ozo/internal/codec/baseline.h"
#include "ozo/internal/codec/escapes.h"
#include "ozo/internal/codec/json_reader.h"
#include "ozo/internal/codec/kernels.h"
#include "ozo/internal/utf8.h"

namespace ozo::internal {
namespace {

// glibc copies large blocks with `rep movsb`, which on some x86-64 parts
// drops to a small part of its speed when the destination lies a few bytes
// past the source's offset within a page (bench/README.md, "Measured
// choices in the codec"): where text lands after its opening quote when
// both buffers are page-aligned allocations. Large blocks are
// copied 64 bytes at a time instead, which compilers build from plain
// vector moves.
void appendBlock(std::string& out, const Byte* src, std::size_t n) {
  constexpr std::size_t kLargeBlock = 1024;
  if (n < kLargeBlock) {
    out.append(reinterpret_cast<const char*>(src), n);
    return;
  }
  const std::size_t old = out.size();
  out.resize(old + n);
  char* d = out.data() + old;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) std::memcpy(d + i, src + i, 64);
  std::memcpy(d + i, src + i, n - i);
}

// scanStringPlain for the start of a string, which may be long: the
// kernel's, wider where the processor is.
template <bool kStopAtNonAscii>
inline const Byte* scanStringStart(const Byte* p, const Byte* end) {
  if (end - p >= 128) return kStopAtNonAscii ? kernels().scanStringAscii(p, end) : kernels().scanString(p, end);
  return baseline::scanStringPlain<kStopAtNonAscii>(p, end);
}

// The value of one hex digit, or -1.
inline int hexValue(Byte c) { return kHexValue[c]; }

}  // namespace

// p_ is just past the opening quote. Plain ASCII and valid UTF-8 are
// appended in blocks; escapes and invalid bytes one at a time.
bool Reader::readString(std::string& out, bool reserve_rest) {
  const Byte* run = p_;
  p_ = scanStringStart<true>(p_, end_);
  if (p_ < end_ && *p_ == '"') {
    out.clear();
    appendBlock(out, run, static_cast<std::size_t>(p_ - run));
    ++p_;
    return true;
  }
  out.clear();
  if (restIsValidUtf8(run)) return readValidString(run, out);
  // The rest of the line bounds the decoded size (only invalid bytes grow,
  // to three bytes each), so one reservation covers nearly every string.
  // Untouched capacity of a large block costs no physical memory.
  if (reserve_rest) out.reserve(static_cast<std::size_t>(end_ - run));
  for (;;) {
    // Extend the block over valid multi-byte sequences and the plain
    // bytes after them.
    while (p_ < end_ && *p_ >= 0x80) {
      const std::size_t n = utf8SequenceLength(p_, end_);
      if (n == 0) break;
      p_ += n;
      if (p_ < end_ && *p_ < 0x80) p_ = baseline::scanStringPlain<true>(p_, end_);
    }
    appendBlock(out, run, static_cast<std::size_t>(p_ - run));
    if (atEnd()) return failEnd();
    const Byte c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      char decoded[4];
      char* w = decoded;
      if (!escape<true>(w)) return false;
      out.append(decoded, static_cast<std::size_t>(w - decoded));
    } else if (c < 0x20) {
      return fail(p_, "in string literal");
    } else {
      out.append(kReplacement, 3);
      ++p_;
    }
    run = p_;
    p_ = baseline::scanStringPlain<true>(p_, end_);
  }
}

// Whether the line from `from` (never inside a multi-byte sequence) to its
// end is valid UTF-8. Checked once per line, at the first string that
// needs more than one block: strings come in line order, and in valid text
// the bytes between two ASCII bytes are whole sequences. The call that
// checks also sets *stop, when asked, to the first '"', '\\' or control
// byte from `from` on, found in the same pass.
inline bool Reader::restIsValidUtf8(const Byte* from, const Byte** stop) {
  if (!rest_checked_) {
    rest_checked_ = true;
    const Kernels& k = kernels();
    const bool valid = stop != nullptr ? k.validUtf8ScanString(from, end_, *stop)
                                       : k.validUtf8(from, static_cast<std::size_t>(end_ - from));
    if (valid) valid_from_ = from;
  }
  return valid_from_ != nullptr && from >= valid_from_;
}

// readString for valid UTF-8: no byte needs replacing, so the decoded
// string is never longer than its encoded form and is written through a
// pointer into space sized once.
inline bool Reader::readValidString(const Byte* from, std::string& out) {
  out.resize(static_cast<std::size_t>(end_ - from));
  char* w = out.data();
  if (!decodeValidAt(from, w)) return false;
  out.resize(static_cast<std::size_t>(w - out.data()));
  return true;
}

// A string's value over its own bytes in the line. Only text that is not
// valid UTF-8 can decode longer than it is written, so only such text is
// decoded elsewhere.
bool Reader::readStringInPlace(const InPlaceString& target) {
  const Byte* const run = p_;
  const Byte* q = scanStringStart<true>(run, end_);
  if ((q == end_ || *q != '"')) {
    const Byte* stop = nullptr;
    if (!restIsValidUtf8(run, &stop)) {
      if (!readString(*target.fallback, true)) return false;
      *target.view = std::span<char>(target.fallback->data(), target.fallback->size());
      return true;
    }
    // Up to the first '"', '\\' or control byte there is nothing to decode.
    q = stop != nullptr ? stop : scanStringStart<false>(q, end_);
  }
  char* const begin = writable_ + (run - line_);
  // Up to q the bytes already stand where they belong.
  char* w = begin + (q - run);
  if (q < end_ && *q == '"') {
    p_ = q + 1;
  } else if (!decodeValidAt(q, w)) {
    return false;
  }
  *target.view = std::span<char>(begin, static_cast<std::size_t>(w - begin));
  target.fallback->clear();
  return true;
}

// Decodes the rest of a string of valid UTF-8 from `from` to w, advancing
// w to the end of what it wrote; w may be from's own place in the line.
// The kernel decodes all but the escapes it leaves to escape(): surrogate
// pairs (some kernels decode most of them), lone surrogates and errors.
inline bool Reader::decodeValidAt(const Byte* from, char*& out) {
  const Kernels& k = kernels();
  // Locals, synced with p_ around the general decoder only: the members
  // could be aliased by every byte written.
  char* w = out;
  const Byte* p = from;
  for (;;) {
    const Decoded d = k.decodeValid(p, end_, w);
    p_ = d.p;
    w = d.w;
    if (atEnd()) return failEnd();
    const Byte c = *p_;
    if (c == '"') {
      ++p_;
      out = w;
      return true;
    }
    if (c != '\\') return fail(p_, "in string literal");
    if (!escape<true>(w)) return false;
    p = p_;
  }
}

// readString where the line may be written over: decoded in place, then
// copied, so the string is sized by its own length. (readValidString sizes
// it by the rest of the line, and filling that, for a client context
// before a large event, costs as much as the event's decoding.)
bool Reader::readStringThroughLine(std::string& out) {
  std::span<char> view;
  if (!readStringInPlace(InPlaceString{&view, &out})) return false;
  if (view.data() != out.data()) out.assign(view.data(), view.size());
  return true;
}

// Skipping needs no UTF-8 check: invalid bytes are accepted anyway.
bool Reader::skipString() {
  for (;;) {
    p_ = baseline::scanStringPlain<false>(p_, end_);
    if (atEnd()) return failEnd();
    const Byte c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\') return fail(p_, "in string literal");
    char* unused = nullptr;
    if (!escape<false>(unused)) return false;
  }
}

// p_ is at a backslash. A surrogate escape that is not half of a pair
// becomes U+FFFD; a \u after a high surrogate that does not complete it is
// left to be read as an escape of its own.
template <bool kStore>
bool Reader::escape(char*& w) {
  if (end_ - p_ < 2) return failEnd();
  const Byte c = p_[1];
  char simple;
  switch (c) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u': {
      std::uint32_t cp = 0;
      for (int i = 2; i < 6; ++i) {
        if (p_ + i >= end_) return failEnd();
        const int h = hexValue(p_[i]);
        if (h < 0) return fail(p_ + i, "in \\u hexadecimal character escape");
        cp = cp << 4 | static_cast<std::uint32_t>(h);
      }
      p_ += 6;
      if constexpr (kStore) {
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          bool paired = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u';
          for (int i = 2; paired && i < 6; ++i) {
            const int h = hexValue(p_[i]);
            paired = h >= 0;
            low = low << 4 | static_cast<std::uint32_t>(h);
          }
          if (paired && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p_ += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        writeUtf8(cp, w);
      }
      return true;
    }
    default:
      return fail(p_ + 1, "in string escape code");
  }
  if constexpr (kStore) *w++ = simple;
  p_ += 2;
  return true;
}

}  // namespace ozo::internal
