#include "ozo/internal/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ozo::internal {
namespace {

// Every kind of sequence, well formed or not, at every offset around the
// 32-byte blocks of the vector code, in ASCII and in multi-byte context:
// the vector answer must be the portable one.
TEST(IsValidUtf8Test, AgreesWithPortableAtEveryBlockOffset) {
  const std::string pieces[] = {
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF",
      "\xED\x9F\xBF", "\xE0\xA0\x80", "\xF0\x90\x80\x80",              // valid edges
      "\x80", "\xBF", "\xC0\xAF", "\xC1\xBF", "\xC2", "\xE0\x80\xAF", "\xE0\x9F\xBF",
      "\xED\xA0\x80", "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
      "\xFF", "\xE2\x82", "\xF0\x9F\x98", "\xC3\xA9\xA9", "\xF8\x88\x80\x80\x80"};
  const std::string fillers[] = {"a", "\xC3\xA9", "\xE4\xB8\xAD"};
  for (const std::string& filler : fillers) {
    for (std::size_t len = 0; len <= 100; ++len) {
      for (const std::string& piece : pieces) {
        std::string text;
        while (text.size() < len) text += filler;
        text += piece;
        SCOPED_TRACE(::testing::PrintToString(text));
        ASSERT_EQ(isValidUtf8Portable(text), isValidUtf8(text));
        text += filler;
        ASSERT_EQ(isValidUtf8Portable(text), isValidUtf8(text));
      }
    }
  }
}

TEST(IsValidUtf8Test, AgreesWithPortableOnRandomText) {
  std::mt19937 rng(7);
  const std::string pieces[] = {"abc", " ", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80",
                                "\xE4\xB8\xAD\xE6\x96\x87", "\x80", "\xED\xA0\x80", "\xF4\x90"};
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const std::size_t len = rng() % 200;
    // Mostly valid pieces, so that the rare invalid one is what decides.
    while (text.size() < len) text += pieces[rng() % 100 < 97 ? rng() % 6 : 6 + rng() % 3];
    SCOPED_TRACE(::testing::PrintToString(text));
    ASSERT_EQ(isValidUtf8Portable(text), isValidUtf8(text));
  }
}

TEST(IsValidUtf8Test, EmptyAndAsciiAreValid) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8(std::string(1000, 'x')));
  EXPECT_FALSE(isValidUtf8(std::string(1000, 'x') + "\xC3"));
}

}  // namespace
}  // namespace ozo::internal
