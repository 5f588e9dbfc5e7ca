#include "ozo/internal/response_builder.h"
#include "test/support/random_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ozo/internal/wire.h"

namespace ozo::internal {
namespace {

using namespace std::string_literals;

// How a handler hands over its output: in one piece, a byte at a time,
// or in pieces of random sizes, small ones through the stream's buffer and
// large ones past it.
enum class Writes { kWhole, kBytes, kPieces };

void writeOut(std::ostream& out, std::string_view result, Writes writes, std::mt19937& rng) {
  switch (writes) {
    case Writes::kWhole:
      out.write(result.data(), static_cast<std::streamsize>(result.size()));
      return;
    case Writes::kBytes:
      for (const char c : result) out.put(c);
      return;
    case Writes::kPieces:
      for (std::size_t at = 0; at < result.size();) {
        const std::size_t sizes[] = {1, 2, 3, 5, 100, 4095, 4096, 5000, 20000};
        const std::size_t n = std::min(result.size() - at, sizes[rng() % std::size(sizes)]);
        out.write(result.data() + at, static_cast<std::streamsize>(n));
        at += n;
      }
      return;
  }
}

// The line the builder makes is the line encodeResponse makes of the same
// outcome, whatever the result holds, however it was written and whatever
// line came before.
TEST(ResponseBuilderTest, BuildsTheLineEncodeResponseWrites) {
  std::mt19937 rng(5);
  const std::vector<std::string> results = {
      "",
      "hello",
      "{\"json\":\"with \\\"escapes\\\"\"}\n<b>&</b>",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8",
      "broken \xFF\xE2\x82 and cut at the end \xF0\x9F\x98",
      "\0 zero bytes \0"s,
      std::string(10000, '<'),
      test::randomText(rng, 3000),
      test::randomText(rng, 70000),
  };
  struct Outcome {
    const char* name;
    bool success;
    std::string error;
  };
  const Outcome outcomes[] = {
      {"success", true, ""},
      {"failure with a message", false, "it \"failed\"\n"},
      {"failure without a message", false, ""},
  };
  // Up, then back down, so that lines are also written over longer ones.
  std::vector<std::string> order = results;
  order.insert(order.end(), results.rbegin(), results.rend());
  ResponseBuilder builder;  // one for all, as the client keeps one
  for (const std::string& result : order) {
    for (const Outcome& outcome : outcomes) {
      for (const Writes writes : {Writes::kWhole, Writes::kBytes, Writes::kPieces}) {
        SCOPED_TRACE(std::string(outcome.name) + ", writes " + std::to_string(static_cast<int>(writes)) +
                     ", result " + ::testing::PrintToString(result.substr(0, 60)));
        InvokeResponse want;
        want.RequestID = "id \"7\"";
        want.Success = outcome.success;
        want.FuncResult = outcome.success ? result : "";
        want.FuncError = outcome.error;
        std::string wantLine;
        encodeResponse(want, wantLine);

        builder.begin(want.RequestID);
        std::ostream out(&builder);
        writeOut(out, result, writes, rng);
        EXPECT_EQ(static_cast<std::streamoff>(result.size()), static_cast<std::streamoff>(out.tellp()));
        ASSERT_EQ(wantLine, builder.finish(want));
      }
    }
  }
}

// Valid UTF-8 of every width, with what needs escaping, cut nowhere.
std::string validText(std::mt19937& rng, std::size_t size) {
  const std::string_view pieces[] = {"a",  "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "<", "\"",
                                     "\\", "\n",       "\x01",         "plain text "};
  std::string text;
  while (text.size() < size) text += pieces[rng() % std::size(pieces)];
  return text;
}

// A result written from the event's own bytes, which the builder is told
// are valid UTF-8, encodes as any other; one that starts inside a
// character of them is not valid, and its stray bytes are replaced.
TEST(ResponseBuilderTest, AResultWrittenFromTextKnownValidEncodesTheSame) {
  std::mt19937 rng(7);
  const std::vector<std::string> events = {
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 <\"escaped\"> " + std::string(5000, '\\'),
      std::string(3000, 'x') + "\xF0\x9F\x98\x80" + std::string(3000, 'y'),
      validText(rng, 70000),
  };
  ResponseBuilder builder;
  for (const std::string& event : events) {
    for (const std::size_t from : {0, 1, 2, 3001, 3002}) {
      for (const Writes writes : {Writes::kWhole, Writes::kPieces}) {
        SCOPED_TRACE("from " + std::to_string(from) + ", writes " + std::to_string(static_cast<int>(writes)) +
                     ", event " + ::testing::PrintToString(event.substr(0, 30)));
        const std::string_view result = std::string_view(event).substr(from);
        InvokeResponse want;
        want.RequestID = "id";
        want.Success = true;
        want.FuncResult = std::string(result);
        std::string wantLine;
        encodeResponse(want, wantLine);

        builder.begin(want.RequestID, event);
        std::ostream out(&builder);
        writeOut(out, result, writes, rng);
        // Not ASSERT_EQ, which would print both lines whole.
        ASSERT_TRUE(wantLine == builder.finish(want));
      }
    }
  }
}

}  // namespace
}  // namespace ozo::internal
