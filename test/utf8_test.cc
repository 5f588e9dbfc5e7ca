#include "ozo/internal/utf8.h"
#include "test/support/random_text.h"
#include "test/support/utf8_reference.h"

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

TEST(Utf8CompletePrefixTest, LeavesOutOnlyAnUnfinishedWellFormedLastSequence) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t want;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ASCII", "abc", 3},
      {"whole two-byte sequence", "a\xC3\xA9", 3},
      {"whole four-byte sequence", "\xF0\x9F\x98\x80", 4},
      {"lead of a two-byte sequence", "a\xC3", 1},
      {"lead of a four-byte sequence", "ab\xF0", 2},
      {"two of three bytes", "\xE2\x82", 0},
      {"three of four bytes", "x\xF0\x9F\x98", 1},
      {"after an invalid byte", "\xFF\xE2\x82", 1},
      {"overlong start is already broken", "\xE0\x80", 2},
      {"encoded surrogate start is already broken", "\xED\xA0", 2},
      {"start above U+10FFFF is already broken", "\xF4\x90", 2},
      {"lead bytes that start nothing", "\xC0\xC1\xF5\xFF", 4},
      {"continuation bytes only", "\x80\x80\x80", 3},
      {"lead then a byte that ends it", "\xE2\x41", 2},
      {"highest start that can finish", "\xF4\x8F\xBF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, utf8CompletePrefix(c.text));
  }
}

// What the cut is for: text decoded prefix by prefix, each cut where
// utf8CompletePrefix says, replaces exactly the bytes the whole would.
TEST(Utf8CompletePrefixTest, TextCutThereDecodesAsAWhole) {
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = test::randomText(rng, rng() % 40);
    for (std::size_t at = 0; at <= text.size(); ++at) {
      const std::size_t cut = utf8CompletePrefix(std::string_view(text).substr(0, at));
      SCOPED_TRACE(::testing::PrintToString(text) + " at " + std::to_string(at));
      ASSERT_LE(at - cut, 3u);
      ASSERT_EQ(test::referenceSanitize(text),
                test::referenceSanitize(text.substr(0, cut)) + test::referenceSanitize(text.substr(cut)));
    }
  }
}

}  // namespace
}  // namespace ozo::internal
