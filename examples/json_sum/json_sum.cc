/*
 * Sums the integers of a small fixed JSON shape without a JSON library. Sum reads the whole event,
 * ParseNumbers walks it once with a Cursor, and the first token that does not fit ends the walk
 * with an error at the cursor's offset. Output is written only once parsing and adding have both
 * succeeded.
 */
#include "json_sum.h"

#include <charconv>
#include <iterator>
#include <string>

namespace json_sum {
namespace {

// Reads tokens off the front of the event; every step either consumes what
// it expects or reports an error naming it and the offset.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool atEnd() {
    skipSpace();
    return pos_ == text_.size();
  }

  // Leading whitespace is consumed even when the token does not match, so a following expected()
  // points at the offending character, not at the space before it.
  bool take(std::string_view token) {
    skipSpace();
    if (text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }

  // A number too large for 64 bits fails like a missing one and leaves pos_ at its first digit or
  // sign. For 1.5 only the 1 is taken; the caller then stumbles on the dot.
  bool takeInteger(std::int64_t& value) {
    skipSpace();
    const char* begin = text_.data() + pos_;
    const char* end = text_.data() + text_.size();
    // from_chars accepts a minus sign but not a plus, as JSON does.
    const auto [next, err] = std::from_chars(begin, end, value);
    if (err != std::errc() || next == begin) return false;
    pos_ += static_cast<std::size_t>(next - begin);
    return true;
  }

  ozo::Error expected(std::string_view what) const {
    return ozo::Error("bad event: expected " + std::string(what) + " at offset " +
                      std::to_string(pos_));
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // A view, not a copy: the event's text must outlive the cursor.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

ozo::Result<std::vector<std::int64_t>> ParseNumbers(std::string_view event) {
  Cursor cursor(event);
  if (!cursor.take("{")) return cursor.expected("'{'");
  if (!cursor.take("\"numbers\"")) return cursor.expected("\"numbers\"");
  if (!cursor.take(":")) return cursor.expected("':'");
  if (!cursor.take("[")) return cursor.expected("'['");
  std::vector<std::int64_t> numbers;
  // The empty list is settled first, so that after a comma a number is required and [1,] is
  // refused.
  if (!cursor.take("]")) {
    do {
      std::int64_t value = 0;
      if (!cursor.takeInteger(value)) return cursor.expected("a 64-bit integer");
      numbers.push_back(value);
    } while (cursor.take(","));
    if (!cursor.take("]")) return cursor.expected("',' or ']'");
  }
  if (!cursor.take("}")) return cursor.expected("'}'");
  if (!cursor.atEnd()) return cursor.expected("the end of the event");
  return numbers;
}

ozo::Error Sum(std::istream& input, std::ostream& output, const ozo::InvokeContext&) {
  const std::string event(std::istreambuf_iterator<char>(input), {});
  ozo::Result<std::vector<std::int64_t>> numbers = ParseNumbers(event);
  if (!numbers.ok()) return numbers.error();
  std::int64_t sum = 0;
  for (std::int64_t n : *numbers) {
    // Each partial sum must fit: 9223372036854775807, 1, -1 fails although its total would fit.
    if (__builtin_add_overflow(sum, n, &sum)) return ozo::Error("sum overflows a 64-bit integer");
  }
  output << "{\"sum\":" << sum << ",\"count\":" << numbers->size() << '}';
  return {};
}

namespace {
// Constructing this object is what registers the handler; nothing else here refers to it.
const ozo::HandlerRegistration kSum("json_sum", &Sum);
}  // namespace

}  // namespace json_sum
