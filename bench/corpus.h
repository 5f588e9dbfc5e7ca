// Events and request lines for the benchmarks: four kinds of text, made by a
// seeded generator so that content varies and branch predictors cannot
// learn it, identical from run to run.
#ifndef OZO_BENCH_CORPUS_H_
#define OZO_BENCH_CORPUS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ozo/client.h"

namespace ozo::bench {

enum class EventKind {
  kAscii,   // words and punctuation, nothing to escape
  kJson,    // a JSON document: many quotes and backslashes once escaped
  kUtf8,    // mixed 2-, 3- and 4-byte UTF-8 with some ASCII
  kMarkup,  // markup full of '<', '>' and '&', escaped as \u00XX
  kPretty,  // pretty-printed JSON: line feeds, tabs and quotes, escaped as \n, \t, \"
  kProse,   // lines of words, a line feed every 60 to 80 bytes
};
inline constexpr std::array<EventKind, 6> kAllKinds = {EventKind::kAscii,  EventKind::kJson,   EventKind::kUtf8,
                                                        EventKind::kMarkup, EventKind::kPretty, EventKind::kProse};
std::string_view kindName(EventKind kind);

// The longest request line the runtime accepts, line feed excluded.
inline constexpr std::size_t kMaxLineBytes = MAX_INVOKE_EVENT_LENGTH - 1;

// About `size` bytes of `kind` (never more; cut at a character boundary),
// valid UTF-8, different for every seed.
std::string makeEvent(EventKind kind, std::size_t size, std::uint64_t seed);

// A request carrying `event`, with the other fields filled as a host
// fills them (request ID, credentials, token, context), seeded.
InvokeRequest makeRequest(std::string event, std::uint64_t seed);

// The request as one line, without its line feed.
std::string encodeLine(const InvokeRequest& request);

// JSON text (valid UTF-8) with every character beyond ASCII written as a
// \u escape, a surrogate pair beyond the first 65536: what encoders that
// keep their output ASCII send.
std::string escapeBeyondAscii(std::string_view json);

// encodeLine as such an encoder writes the line.
std::string encodeLineAsciiOnly(const InvokeRequest& request);

// The largest event of `kind` whose request line, as `encode` writes it,
// fits kMaxLineBytes.
std::string makeLargestEvent(EventKind kind, std::uint64_t seed,
                             std::string (*encode)(const InvokeRequest&) = encodeLine);

}  // namespace ozo::bench

#endif  // OZO_BENCH_CORPUS_H_
