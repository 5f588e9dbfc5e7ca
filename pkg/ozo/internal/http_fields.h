// The characters HTTP allows in a header field's name and value (RFC 9110,
// sections 5.1 and 5.5), checked before a field is sent.
#ifndef OZO_INTERNAL_HTTP_FIELDS_H_
#define OZO_INTERNAL_HTTP_FIELDS_H_

#include <cstddef>
#include <string_view>

namespace ozo::internal {

// Whether `name` is a token: one or more of the letters, digits and
// "!#$%&'*+-.^_`|~".
inline bool isHttpToken(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Whether `value` can be sent as a field's value: no control character but
// tab (so no CR, LF or NUL), and no space or tab at either end.
inline bool isHttpFieldValue(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
                           value.back() != '\t');
}

// ASCII case-insensitive equality, as header names compare.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_HTTP_FIELDS_H_
