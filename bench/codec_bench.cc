// The wire codec's throughput: request lines decoded by ours and by
// simdjson's on-demand API, and responses encoded, for every kind of event
// at 1 KiB and at the largest size a line holds. GB/s counts line bytes for
// decoding and event bytes for encoding.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/simdjson_decode.h"
#include "ozo/internal/wire.h"

namespace ozo::bench {
namespace {

// Several different lines per case, cycled, so that no single line's
// branches are learnt.
constexpr std::size_t kSmallEvent = 1024;
constexpr std::size_t kSmallLines = 64;
constexpr std::size_t kLargestLines = 4;

struct Case {
  EventKind kind;
  bool largest;
  std::vector<InvokeRequest> requests;
  std::vector<std::string> lines;  // each followed by simdjson's padding
  std::vector<std::size_t> lineSizes;
};

Case makeCase(EventKind kind, bool largest) {
  Case c{kind, largest, {}, {}, {}};
  const std::size_t count = largest ? kLargestLines : kSmallLines;
  for (std::size_t i = 0; i < count; ++i) {
    std::string event = largest ? makeLargestEvent(kind, i) : makeEvent(kind, kSmallEvent, i);
    c.requests.push_back(makeRequest(std::move(event), i));
    std::string line = encodeLine(c.requests.back());
    c.lineSizes.push_back(line.size());
    line.append(simdjsonPadding(), ' ');
    c.lines.push_back(std::move(line));
  }
  return c;
}

std::string caseName(const Case& c) {
  return std::string(kindName(c.kind)) + (c.largest ? "/largest" : "/1KiB");
}

bool sameFields(const InvokeRequest& a, const InvokeRequest& b) {
  return a.RequestID == b.RequestID && a.AccessKeyID == b.AccessKeyID &&
         a.AccessKeySecret == b.AccessKeySecret && a.SecurityToken == b.SecurityToken &&
         a.FunctionJev == b.FunctionJev && a.FunctionTimeout == b.FunctionTimeout &&
         a.ClientContext == b.ClientContext && a.EventObject == b.EventObject;
}

// Both decoders must produce the very request that was encoded, or their
// numbers compare different work.
void checkDecoders(const Case& c) {
  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    const std::string_view line(c.lines[i].data(), c.lineSizes[i]);
    InvokeRequest ours;
    InvokeRequest theirs;
    const bool oursOk = internal::decodeRequest(line, ours).ok() && sameFields(ours, c.requests[i]);
    const bool theirsOk = simdjsonDecodeRequest(line, c.lines[i].size(), theirs) &&
                          sameFields(theirs, c.requests[i]);
    if (!oursOk || !theirsOk) {
      std::fprintf(stderr, "%s line %zu: decoded wrong (ours %d, simdjson %d)\n",
                   caseName(c).c_str(), i, oursOk, theirsOk);
      std::exit(1);
    }
  }
}

std::size_t totalLineBytes(const Case& c) {
  std::size_t total = 0;
  for (std::size_t size : c.lineSizes) total += size;
  return total;
}

void decodeOurs(benchmark::State& state, const Case& c) {
  InvokeRequest request;
  for (auto _ : state) {
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const Error err = internal::decodeRequest(std::string_view(c.lines[i].data(), c.lineSizes[i]), request);
      benchmark::DoNotOptimize(err);
      benchmark::DoNotOptimize(request.EventObject.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalLineBytes(c)));
}

void decodeSimdjson(benchmark::State& state, const Case& c) {
  InvokeRequest request;
  for (auto _ : state) {
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const bool ok = simdjsonDecodeRequest(std::string_view(c.lines[i].data(), c.lineSizes[i]),
                                            c.lines[i].size(), request);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(request.EventObject.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalLineBytes(c)));
}

void encode(benchmark::State& state, const Case& c) {
  std::vector<InvokeResponse> responses;
  std::size_t eventBytes = 0;
  for (const InvokeRequest& request : c.requests) {
    responses.push_back(InvokeResponse{request.RequestID, true, request.EventObject, {}});
    eventBytes += request.EventObject.size();
  }
  std::string line;
  for (auto _ : state) {
    for (const InvokeResponse& response : responses) {
      line.clear();
      internal::encodeResponse(response, line);
      benchmark::DoNotOptimize(line.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * eventBytes));
}

}  // namespace
}  // namespace ozo::bench

int main(int argc, char** argv) {
  using namespace ozo::bench;
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("simdjson", simdjsonImplementations());
  // Cases live until the benchmarks have run.
  static std::vector<Case> cases;
  for (bool largest : {false, true}) {
    for (EventKind kind : kAllKinds) cases.push_back(makeCase(kind, largest));
  }
  for (const Case& c : cases) {
    checkDecoders(c);
    const std::string name = caseName(c);
    benchmark::RegisterBenchmark(("decode/ozo/" + name).c_str(), decodeOurs, c);
    benchmark::RegisterBenchmark(("decode/simdjson/" + name).c_str(), decodeSimdjson, c);
    benchmark::RegisterBenchmark(("encode/" + name).c_str(), encode, c);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
