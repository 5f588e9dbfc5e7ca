// Helpers shared by the end-to-end tests that start ozo-invoke and other
// executables as processes of their own.
#ifndef OZO_TEST_SUPPORT_PROCESS_H_
#define OZO_TEST_SUPPORT_PROCESS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Defined when the tests are built with AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define OZO_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OZO_TEST_UNDER_ASAN 1
#endif
#endif

extern char** environ;

namespace ozo::test {

using Variables = std::vector<std::pair<std::string, std::string>>;

// The test's own environment (sanitizer settings included) with `extra`
// set, as "NAME=VALUE" entries.
inline std::vector<std::string> environmentWith(const Variables& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [n, v] : extra) replaced = replaced || n == name;
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [n, v] : extra) entries.push_back(n + "=" + v);
  return entries;
}

}  // namespace ozo::test

#endif  // OZO_TEST_SUPPORT_PROCESS_H_
