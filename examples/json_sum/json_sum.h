// The json_sum function: sums the integers of an event {"numbers":[...]}.
#ifndef JSON_SUM_JSON_SUM_H_
#define JSON_SUM_JSON_SUM_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include <ozo/ozo.h>

namespace json_sum {

// Parses exactly `{"numbers":[i, ...]}` (JSON whitespace allowed between
// tokens; base-10 integers that fit 64 bits). Anything else is an error whose
// message says what was expected where. One pass, no recursion.
ozo::Result<std::vector<std::int64_t>> ParseNumbers(std::string_view event);

// The handler registered as "json_sum": answers {"sum":S,"count":N}, or
// fails with the parse error or "sum overflows a 64-bit integer".
ozo::Error Sum(std::istream& input, std::ostream& output, const ozo::InvokeContext& context);

}  // namespace json_sum

#endif  // JSON_SUM_JSON_SUM_H_
