// Seeded random text for the codec tests.
#ifndef OZO_TEST_SUPPORT_RANDOM_TEXT_H_
#define OZO_TEST_SUPPORT_RANDOM_TEXT_H_

#include <cstddef>
#include <iterator>
#include <random>
#include <string>

namespace ozo::test {

// Mostly plain text and valid UTF-8, salted with the pieces that need care:
// escapes, markup, JavaScript line separators, broken and cut sequences.
inline std::string randomText(std::mt19937& rng, std::size_t len) {
  static const std::string pieces[] = {
      "a", "abcdefgh", "Z", " ", "\"", "\\", "<", ">", "&", "\n", "\t", "\x01", "\x7f",
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xFF", "\x80", "\xC3", "\xE2\x82", "\xF0\x9F", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80",
      "\xEF\xBB\xBF", "\xF4\x8F\xBF\xBF"};
  std::string s;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  while (s.size() < len) s += pieces[pick(rng)];
  return s;
}

}  // namespace ozo::test

#endif  // OZO_TEST_SUPPORT_RANDOM_TEXT_H_
