// How a dump shows a long function name: template argument lists past a
// length elided as <...>, what is outside them kept, whatever operators
// and expressions the demangler spells with angle brackets.
#include "ozo/internal/stack_dump.h"

#include <gtest/gtest.h>

#include <string>

namespace ozo::internal {
namespace {

// Makes a name with a long argument list over 1000 bytes, so that it is
// shortened, and the shortened one under them.
const std::string kTail = " const " + std::string(940, 'x');
// A template argument list long enough to be elided.
const std::string kLong = "std::basic_string<char, std::char_traits<char>, std::allocator<char> >";

TEST(ShortenedFunctionName, ElidesLongTemplateArgumentsAndKeepsTheRest) {
  const struct {
    const char* rule;
    std::string name;
    std::string shortened;
  } kCases[] = {
      {"a name up to 1000 bytes is unchanged", "f<" + kLong + ">(int)", "f<" + kLong + ">(int)"},
      {"a long list is elided, a short one kept", "f<" + kLong + ">(g<int>)" + kTail, "f<...>(g<int>)" + kTail},
      {"lists nested in a long one go with it", "ns::S<int>::f<std::map<" + kLong + ", int> >()" + kTail,
       "ns::S<int>::f<...>()" + kTail},
      {"operator< and operator<< are names, not lists", "bool operator< <" + kLong + ">(A, B) operator<<(C)" + kTail,
       "bool operator< <...>(A, B) operator<<(C)" + kTail},
      {"operator<=> and operator>>= are names", "operator<=>(A) f<" + kLong + ">() operator>>=(B)" + kTail,
       "operator<=>(A) f<...>() operator>>=(B)" + kTail},
      {"a list right after operator-> is a list", "S::operator-><" + kLong + ">()" + kTail,
       "S::operator-><...>()" + kTail},
      {"an arrow in an argument's expression closes no list",
       "f<" + kLong + ", decltype ((declval<S>)()->x)>(int)" + kTail, "f<...>(int)" + kTail},
      {"an unbalanced list is kept from its start, and the name cut", "g<int>::f<" + kLong + kTail,
       ("g<int>::f<" + kLong + kTail).substr(0, 997) + "..."},
      {"what stays too long is cut to 1000 bytes", "f<" + kLong + ">" + std::string(2000, 'y'),
       "f<...>" + std::string(991, 'y') + "..."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    ASSERT_LE(c.shortened.size(), 1000u);
    EXPECT_EQ(shortenedFunctionName(c.name), c.shortened);
  }
}

}  // namespace
}  // namespace ozo::internal
