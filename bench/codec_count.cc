// Exact instruction counts of the codec, for machines without hardware
// counters: decodes or encodes codec_bench's lines of one kind and size in
// functions named run*, so callgrind counts only them:
//
//   valgrind --tool=callgrind --toggle-collect='run*' codec_count KIND SIZE decode|encode
//
// KIND is ascii, json, utf8, markup, pretty or prose; SIZE is 1KiB (64
// lines) or largest (4 lines). Every line is run 11 times (one round, then
// ten), all counted: divide the total by 11 times the number of lines.
// `codec_count KIND SIZE event` writes the first line's event instead, as
// it is, for `ozo-invoke --event-file`.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/corpus.h"
#include "ozo/internal/wire.h"

namespace {

using ozo::bench::EventKind;

struct Lines {
  std::vector<ozo::InvokeRequest> requests;
  std::vector<std::string> encoded;
};

Lines makeLines(EventKind kind, bool largest) {
  Lines lines;
  const int count = largest ? 4 : 64;
  for (int seed = 0; seed < count; ++seed) {
    std::string event = largest ? ozo::bench::makeLargestEvent(kind, seed)
                                : ozo::bench::makeEvent(kind, 1024, seed);
    lines.requests.push_back(ozo::bench::makeRequest(std::move(event), seed));
    lines.encoded.push_back(ozo::bench::encodeLine(lines.requests.back()));
  }
  return lines;
}

int usage() {
  std::fputs("usage: codec_count ascii|json|utf8|markup|pretty|prose 1KiB|largest decode|encode|event\n", stderr);
  return 2;
}

}  // namespace

// Outside the anonymous namespace, so their names begin with run.
[[gnu::noinline]] static void runDecode(const Lines& lines, int rounds) {
  ozo::InvokeRequest request;
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& line : lines.encoded) {
      if (!ozo::internal::decodeRequest(line, request).ok()) std::abort();
    }
  }
}

[[gnu::noinline]] static void runEncode(const Lines& lines, int rounds) {
  std::string line;
  for (int round = 0; round < rounds; ++round) {
    for (const ozo::InvokeRequest& request : lines.requests) {
      line.clear();
      const ozo::InvokeResponse response{request.RequestID, true, request.EventObject, {}};
      ozo::internal::encodeResponse(response, line);
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const std::string_view kindArg = argv[1], sizeArg = argv[2], opArg = argv[3];
  const EventKind* kind = nullptr;
  for (const EventKind& candidate : ozo::bench::kAllKinds) {
    if (ozo::bench::kindName(candidate) == kindArg) kind = &candidate;
  }
  if (kind == nullptr || (sizeArg != "1KiB" && sizeArg != "largest") ||
      (opArg != "decode" && opArg != "encode" && opArg != "event")) {
    return usage();
  }
  const Lines lines = makeLines(*kind, sizeArg == "largest");
  if (opArg == "event") {
    const std::string& event = lines.requests.front().EventObject;
    return std::fwrite(event.data(), 1, event.size(), stdout) == event.size() && std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (opArg == "decode") {
    runDecode(lines, 1);
    runDecode(lines, 10);
  } else {
    runEncode(lines, 1);
    runEncode(lines, 10);
  }
  return 0;
}
