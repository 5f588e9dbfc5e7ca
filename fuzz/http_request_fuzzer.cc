// Any bytes as what a client sends on one connection: the parser must
// refuse or accept each request without reading outside its input, come
// to the same outcome whether the bytes arrive whole or cut at any point
// (the first input byte chooses where), keep within its limits, and leave
// the bytes after a complete request for the next one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/ozo-invoke/http/request_parser.h"

namespace {

using ozo::http::ParserLimits;
using ozo::http::RequestParser;

struct Outcome {
  RequestParser::State state;
  int status;
  std::string method, target, body;
  std::size_t fields;
  std::size_t consumed;
  bool operator==(const Outcome&) const = default;
};

// Every request in `input`, fed in pieces of at most `piece` bytes.
void parseAll(std::string_view input, std::size_t piece, const ParserLimits& limits, std::string& trace) {
  RequestParser parser(limits);
  std::size_t offset = 0;
  while (offset < input.size()) {
    const std::size_t used = parser.feed(input.substr(offset, piece));
    offset += used;
    const RequestParser::State state = parser.state();
    if (state == RequestParser::State::kFailed) {
      trace += "failed " + std::to_string(parser.failure().status) + "\n";
      if (parser.failure().status < 400 || parser.failure().status > 505) std::abort();
      return;
    }
    if (state == RequestParser::State::kComplete) {
      const ozo::http::Request& request = parser.request();
      if (request.body.size() > limits.body) std::abort();
      trace += request.method + " " + request.target + " " + std::to_string(request.fields.size()) + " " +
               request.body + "\n";
      parser.reset();
      continue;
    }
    if (used == 0) std::abort();  // neither done nor consuming: it would hang
  }
  trace += "waiting " + std::to_string(static_cast<int>(parser.state())) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ParserLimits limits;
  limits.requestLine = 256;
  limits.head = 1024;
  limits.chunkLine = 64;
  limits.body = 4096;
  std::string whole, cut;
  parseAll(input, input.size() + 1, limits, whole);
  parseAll(input, piece, limits, cut);
  if (whole != cut) std::abort();
  return 0;
}
