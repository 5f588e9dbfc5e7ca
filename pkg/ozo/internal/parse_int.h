// Strict base-10 integer parsing for configuration values.
#ifndef OZO_INTERNAL_PARSE_INT_H_
#define OZO_INTERNAL_PARSE_INT_H_

#include <cstdint>
#include <string_view>

#include "ozo/error.h"

namespace ozo::internal {

struct ParsedInt {
  std::int64_t value = 0;
  // Ok, or a description such as `parsing "0x3": invalid syntax`.
  Error error;
};

// Parses an optional sign and one or more ASCII digits, nothing else. A
// malformed text yields 0 and "invalid syntax"; a well-formed one outside
// the 64-bit range yields the nearest limit and "value out of range".
ParsedInt parseInt64(std::string_view text);

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_PARSE_INT_H_
