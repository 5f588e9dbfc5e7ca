/*
 * Pins down two layers: the strict decimal parser, checked directly, and the runtime configuration
 * built from environment variables, which shows that parser's results through its descriptor and
 * memory values. Configuration tests run in a fixture that saves and clears the variables first
 * and puts them back afterwards, so the host's settings neither reach a test nor get lost. Each
 * test sets its variables before building a configuration, since the environment is the only
 * input. The tables separate failures that reject the configuration from those it absorbs.
 */
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ozo/config.h"
#include "ozo/internal/parse_int.h"

namespace ozo {
namespace {

// The parser clamps to these bounds when a number is out of range, so they are expected results
// for failures as well as for the two extreme valid inputs.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseInt64, FollowsTheStrictDecimalRules) {
  struct Case {
    const char* text;
    // Compared on failure too: the nearer bound when out of range, 0 for bad syntax.
    std::int64_t value;
    const char* failure;  // null when the text is valid
  };
  // Syntax outranks range: "99999999999999999999" gives kMax and a range error, but the same
  // digits followed by 'x' give 0 and a syntax error, so a parser must not return as soon as it
  // overflows.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"3", 3, nullptr},
      {"+4", 4, nullptr},
      {"-1", -1, nullptr},
      {"-0", 0, nullptr},
      {"007", 7, nullptr},
      {"9223372036854775807", kMax, nullptr},
      {"-9223372036854775808", kMin, nullptr},
      {"9223372036854775808", kMax, "value out of range"},
      {"-9223372036854775809", kMin, "value out of range"},
      {"99999999999999999999", kMax, "value out of range"},
      {"-99999999999999999999", kMin, "value out of range"},
      {"", 0, "invalid syntax"},
      {"+", 0, "invalid syntax"},
      {"-", 0, "invalid syntax"},
      {"+-1", 0, "invalid syntax"},
      {" 3", 0, "invalid syntax"},
      {"3 ", 0, "invalid syntax"},
      {"0x3", 0, "invalid syntax"},
      {"1_000", 0, "invalid syntax"},
      {"1.0", 0, "invalid syntax"},
      {"256MB", 0, "invalid syntax"},
      {"99999999999999999999x", 0, "invalid syntax"},
      {"\xd9\xa3", 0, "invalid syntax"},  // ARABIC-INDIC DIGIT THREE is not a digit here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const internal::ParsedInt got = internal::parseInt64(c.text);
    EXPECT_EQ(got.value, c.value);
    if (c.failure == nullptr) {
      EXPECT_TRUE(got.error.ok()) << got.error.message();
    } else {
      // The text is expected unescaped between the quotes, even the two bytes of the Arabic digit,
      // so a row with a quote, backslash or control byte would not fit this comparison.
      EXPECT_EQ(got.error.message(), "parsing \"" + std::string(c.text) + "\": " + c.failure);
    }
  }
}

TEST(ParseInt64, QuotesUnprintableBytesInTheMessage) {
  // The quote and backslash each gain a backslash, while the line feed becomes the four characters
  // \x0a rather than \n.
  EXPECT_EQ(internal::parseInt64("a\"b\\\n").error.message(),
            "parsing \"a\\\"b\\\\\\x0a\": invalid syntax");
}

// Sets or unsets the runtime's variables for one test and restores them.
class Environment : public ::testing::Test {
 protected:
  // A variable that a test sets must be listed here, or its value outlives the test and reaches
  // later ones in the same process.
  static constexpr const char* kNames[] = {
      "YAL_OZO_INVOKE_PIPE",    "YAL_OZO_RESPONSE_PIPE",  "YAL_USER_FUNCTION_MEMSIZE",
      "YAL_USER_CODE_ROOT",     "YAL_USER_FUNCTION_JEV",  "YAL_USER_FUNCTION_NAME",
      "YAL_USER_FUNCTION_VERSION", "YAL_USER_FUNCTION_HANDLER"};

  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // Copied into a string before the unsetenv below, because the pointer from getenv may not
      // stay valid once the environment changes.
      saved_.push_back(value == nullptr ? std::nullopt : std::optional<std::string>(value));
      unsetenv(name);
    }
  }
  void TearDown() override {
    // Relies on saved_ having been filled in kNames order, so index i means the same variable in
    // both.
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  // Null unsets the variable, which lets a table row tell an absent variable from an empty one.
  static void set(const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }

 private:
  // One entry per name in kNames; nullopt means the variable was unset, as distinct from set to an
  // empty string. GoogleTest builds a new fixture for each test, so this starts empty.
  std::vector<std::optional<std::string>> saved_;
};

using NewRuntimeConfigTest = Environment;

TEST_F(NewRuntimeConfigTest, DescriptorNumbers) {
  struct Case {
    const char* name;
    const char* invoke;
    const char* response;
    std::int64_t invokePipe;
    std::int64_t responsePipe;
  };
  // A response value that does not parse is dropped entirely: the out-of-range row expects 3, not
  // the clamped kMax.
  const Case cases[] = {
      {"response unset shares the invoke descriptor", "3", nullptr, 3, 3},
      {"malformed response shares the invoke descriptor", "3", "abc", 3, 3},
      {"empty response shares the invoke descriptor", "3", "", 3, 3},
      {"out-of-range response shares the invoke descriptor", "3", "99999999999999999999", 3, 3},
      {"separate response descriptor", "3", "4", 3, 4},
      {"explicit plus sign", "+4", "+5", 4, 5},
      {"negative numbers are not checked here", "-1", "-2", -1, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("YAL_OZO_INVOKE_PIPE", c.invoke);
    set("YAL_OZO_RESPONSE_PIPE", c.response);
    Result<RuntimeConfig> config = NewRuntimeConfig();
    // Must come before the accesses through -> below, which need a value; a failure here leaves
    // the whole test, skipping the remaining rows.
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(config->InvokePipe(), c.invokePipe);
    EXPECT_EQ(config->ResponsePipe(), c.responsePipe);
  }
}

TEST_F(NewRuntimeConfigTest, FailsOnlyForABadInvokeDescriptor) {
  struct Case {
    const char* invoke;  // null: unset
    const char* message;
  };
  // An unset variable is reported exactly as an empty one, with "" as the quoted text.
  const Case cases[] = {
      {nullptr, "parse YAL_OZO_INVOKE_PIPE error: parsing \"\": invalid syntax"},
      {"", "parse YAL_OZO_INVOKE_PIPE error: parsing \"\": invalid syntax"},
      {" 3", "parse YAL_OZO_INVOKE_PIPE error: parsing \" 3\": invalid syntax"},
      {"3 ", "parse YAL_OZO_INVOKE_PIPE error: parsing \"3 \": invalid syntax"},
      {"0x3", "parse YAL_OZO_INVOKE_PIPE error: parsing \"0x3\": invalid syntax"},
      {"9223372036854775808",
       "parse YAL_OZO_INVOKE_PIPE error: parsing \"9223372036854775808\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.invoke == nullptr ? "(unset)" : c.invoke);
    set("YAL_OZO_INVOKE_PIPE", c.invoke);
    Result<RuntimeConfig> config = NewRuntimeConfig();
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().code(), ErrorCode::kInvalidConfig);
    EXPECT_EQ(config.error().message(), c.message);
  }
}

TEST_F(NewRuntimeConfigTest, MemorySizeKeepsTheParsersValue) {
  struct Case {
    const char* memsize;
    std::int64_t expected;
  };
  // A bad size does not fail the configuration; whatever value the parser gave along with its
  // error is kept. So "256MB" yields 0, not 256, and twenty nines yield kMax.
  const Case cases[] = {{"256", 256},       {"256MB", 0},  {nullptr, 0}, {"", 0},
                        {"-5", -5},         {"0", 0},      {"99999999999999999999", kMax},
                        {"-99999999999999999999", kMin}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memsize == nullptr ? "(unset)" : c.memsize);
    set("YAL_OZO_INVOKE_PIPE", "3");
    set("YAL_USER_FUNCTION_MEMSIZE", c.memsize);
    Result<RuntimeConfig> config = NewRuntimeConfig();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->MemorySize(), c.expected);
  }
}

TEST_F(NewRuntimeConfigTest, TextsAreKeptByteForByte) {
  set("YAL_OZO_INVOKE_PIPE", "3");
  set("YAL_USER_CODE_ROOT", " /code root/ ");
  set("YAL_USER_FUNCTION_JEV", "jev:Fn");
  set("YAL_USER_FUNCTION_NAME", "\tName\xff");
  set("YAL_USER_FUNCTION_VERSION", "LATEST ");
  set("YAL_USER_FUNCTION_HANDLER", "Echo_Handler");
  Result<RuntimeConfig> config = NewRuntimeConfig();
  ASSERT_TRUE(config.ok());
  // Surrounding spaces survive, as do the tab and the byte 0xff below, which is not valid UTF-8:
  // texts are neither trimmed nor validated.
  EXPECT_EQ(config->UserCodeRoot(), " /code root/ ");
  EXPECT_EQ(config->FunctionJev(), "jev:Fn");
  EXPECT_EQ(config->FunctionName(), "\tName\xff");
  EXPECT_EQ(config->FunctionVersion(), "LATEST ");
  EXPECT_EQ(config->Handler(), "Echo_Handler");
}

TEST_F(NewRuntimeConfigTest, UnsetTextsAreEmpty) {
  set("YAL_OZO_INVOKE_PIPE", "3");
  set("YAL_USER_FUNCTION_NAME", "");
  Result<RuntimeConfig> config = NewRuntimeConfig();
  ASSERT_TRUE(config.ok());
  // Unset since SetUp, yet indistinguishable here from the function name, which was set to an
  // empty string.
  EXPECT_EQ(config->UserCodeRoot(), "");
  EXPECT_EQ(config->FunctionJev(), "");
  EXPECT_EQ(config->FunctionName(), "");
  EXPECT_EQ(config->FunctionVersion(), "");
  EXPECT_EQ(config->Handler(), "");
}

}  // namespace
}  // namespace ozo
