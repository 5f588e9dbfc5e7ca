#include "ozo/internal/parse_int.h"

#include <limits>
#include <string>

namespace ozo::internal {
namespace {

// The value as it appears in the message: quoted, with control and
// non-printable ASCII bytes escaped so the message stays one readable line.
std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Error parseFailure(std::string_view text, std::string_view reason) {
  return Error("parsing " + quote(text) + ": " + std::string(reason),
               ErrorCode::kInvalidConfig);
}

}  // namespace

ParsedInt parseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, parseFailure(text, "invalid syntax")};

  // Accumulate the magnitude as unsigned so the negative limit, whose
  // magnitude exceeds the positive one, needs no special case.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (unsigned char c : digits) {
    if (c < '0' || c > '9') return {0, parseFailure(text, "invalid syntax")};
    const unsigned digit = c - '0';
    if (!overflow && magnitude > (limit - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (overflow) {
    return {negative ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max(),
            parseFailure(text, "value out of range")};
  }
  // Two's complement negation of the magnitude, done in unsigned arithmetic.
  const std::uint64_t bits = negative ? ~magnitude + 1 : magnitude;
  return {static_cast<std::int64_t>(bits), Error()};
}

}  // namespace ozo::internal
