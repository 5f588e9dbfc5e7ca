// The wire codec's throughput: request lines decoded by ours and by
// simdjson's on-demand API, and responses encoded, for every kind of event
// at 1 KiB and at the largest size a line holds; then the event's string
// alone, through the kernels in use, beside a copy of it and, for escaped
// JSON on AVX2 processors, the least loops of bench/least_avx2.h; and the
// strings alone of text whose escapes are far apart. GB/s
// counts line or string bytes for decoding and event bytes for encoding.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/corpus.h"
#include "bench/least_avx2.h"
#include "bench/simdjson_decode.h"
#include "ozo/internal/codec/escapes.h"
#include "ozo/internal/codec/kernels.h"
#include "ozo/internal/codec/string_encode.h"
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
  // Lines as an encoder that keeps its output ASCII writes them.
  bool asciiOnly;
  std::vector<InvokeRequest> requests;
  std::vector<std::string> lines;  // each followed by simdjson's padding
  std::vector<std::size_t> lineSizes;
};

Case makeCase(EventKind kind, bool largest, bool asciiOnly = false) {
  Case c{kind, largest, asciiOnly, {}, {}, {}};
  const std::size_t count = largest ? kLargestLines : kSmallLines;
  const auto encode = asciiOnly ? encodeLineAsciiOnly : encodeLine;
  for (std::size_t i = 0; i < count; ++i) {
    std::string event = largest ? makeLargestEvent(kind, i, encode) : makeEvent(kind, kSmallEvent, i);
    c.requests.push_back(makeRequest(std::move(event), i));
    std::string line = encode(c.requests.back());
    c.lineSizes.push_back(line.size());
    line.append(simdjsonPadding(), ' ');
    c.lines.push_back(std::move(line));
  }
  return c;
}

std::string caseName(const Case& c) {
  return std::string(kindName(c.kind)) + (c.asciiOnly ? "_ascii_only" : "") + (c.largest ? "/largest" : "/1KiB");
}

// Both decoders must produce the very request that was encoded, or their
// numbers compare different work.
void checkDecoders(const Case& c) {
  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    const std::string_view line(c.lines[i].data(), c.lineSizes[i]);
    InvokeRequest ours;
    InvokeRequest theirs;
    const bool oursOk = internal::decodeRequest(line, ours).ok() && ours == c.requests[i];
    const bool theirsOk = simdjsonDecodeRequest(line, c.lines[i].size(), theirs) &&
                          theirs == c.requests[i];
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

// --- The event's string alone ---------------------------------------------

using Byte = unsigned char;

// Each event of a case and its body as the line holds it (escaped, no
// quotes), with a buffer each that the loops write to, sized for the
// longer of the two and what the loops store past it.
struct Strings {
  std::vector<std::string> events;
  std::vector<std::string> bodies;
  std::vector<std::string> outputs;
  std::size_t eventBytes = 0;
  std::size_t bodyBytes = 0;
};

Strings makeStrings(const Case& c) {
  Strings s;
  for (const InvokeRequest& request : c.requests) {
    std::string body;
    body.resize(internal::writeValidJsonStringBody(request.EventObject, body, 0));
    if (c.asciiOnly) body = escapeBeyondAscii(body);
    s.eventBytes += request.EventObject.size();
    s.bodyBytes += body.size();
    s.outputs.emplace_back(2 * body.size() + internal::kEncodeTailRoom, '\0');
    s.events.push_back(request.EventObject);
    s.bodies.push_back(std::move(body));
  }
  return s;
}

const Byte* bytesOf(const std::string& s) { return reinterpret_cast<const Byte*>(s.data()); }

// The whole body from p decoded to w by the kernels in use, as the reader does
// for a string of valid UTF-8: the escapes the kernel leaves are taken
// here, surrogate pairs and two-character escapes near the end too; any
// other (a lone surrogate) ends it early, which checkStrings reports.
bool decodeLeftEscape(const Byte*& p, const Byte* end, char*& w) {
  if (internal::quickEscape(p, end, w)) return true;
  if (end - p >= 12 && p[1] == 'u' && p[6] == '\\' && p[7] == 'u') {
    const int high = internal::hex4(p + 2);
    const int low = internal::hex4(p + 8);
    if (high < 0xD800 || high > 0xDBFF || low < 0xDC00 || low > 0xDFFF) return false;
    internal::writeUtf8(static_cast<std::uint32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00)), w);
    p += 12;
    return true;
  }
  if (end - p < 2 || internal::kSimpleEscape[p[1]] == 0) return false;
  *w++ = internal::kSimpleEscape[p[1]];
  p += 2;
  return true;
}

char* decodeBody(const Byte* p, const Byte* end, char* w) {
  for (;;) {
    const internal::Decoded d = internal::kernels().decodeValid(p, end, w);
    p = d.p;
    w = d.w;
    if (p == end || !decodeLeftEscape(p, end, w)) return w;
  }
}

// Every loop measured below writes what it must, or the numbers compare
// different work: the kernels all of it, the least loops all but the last
// part block.
void checkStrings(const Case& c, const Strings& s) {
  std::string out;
  for (std::size_t i = 0; i < s.events.size(); ++i) {
    // In place, as the runtime decodes an event.
    out.assign(s.bodies[i].size() + internal::kEncodeTailRoom, '\0');
    std::memcpy(out.data(), s.bodies[i].data(), s.bodies[i].size());
    const Byte* const in = bytesOf(out);
    const std::size_t decoded =
        static_cast<std::size_t>(decodeBody(in, in + s.bodies[i].size(), out.data()) - out.data());
    bool ok = std::string_view(out.data(), decoded) == s.events[i];
    if (c.kind == EventKind::kJson && leastAvx2Available()) {
      const Byte* const body = bytesOf(s.bodies[i]);
      const Byte* const end = body + s.bodies[i].size();
      const LeastRun dropped = leastDropBackslashes(body, end, out.data());
      const auto droppedSize = static_cast<std::size_t>(dropped.w - out.data());
      ok = ok && end - dropped.p <= 64 && s.events[i].compare(0, droppedSize, out.data(), droppedSize) == 0;
      const Byte* const event = bytesOf(s.events[i]);
      out.assign(2 * s.events[i].size() + internal::kEncodeTailRoom, '\0');
      const LeastRun spread = leastSpreadBackslashes(event, event + s.events[i].size(), out.data());
      const auto spreadSize = static_cast<std::size_t>(spread.w - out.data());
      ok = ok && s.events[i].size() - static_cast<std::size_t>(spread.p - event) < 32 &&
           s.bodies[i].compare(0, spreadSize, out.data(), spreadSize) == 0;
    }
    if (!ok) {
      std::fprintf(stderr, "%s string %zu: a string loop wrote the wrong bytes\n", caseName(c).c_str(), i);
      std::exit(1);
    }
  }
}

// `step(input, output)` for each of `inputs` (one per string of `s`),
// with an output buffer each; `bytes` processed per iteration.
template <class Step>
void eachString(benchmark::State& state, const Strings& s, const std::vector<std::string>& inputs,
                std::size_t bytes, Step step) {
  std::vector<std::string> outputs = s.outputs;
  for (auto _ : state) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      step(inputs[i], outputs[i].data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// What the floor does with the string: one copy of it.
void copyString(benchmark::State& state, const Strings& s) {
  eachString(state, s, s.bodies, s.bodyBytes, [](const std::string& body, char* out) {
    std::memcpy(out, body.data(), body.size());
    benchmark::DoNotOptimize(out);
  });
}

// In place, as the runtime decodes an event: a copy of the body first,
// which string/copy measures alone.
void decodeString(benchmark::State& state, const Strings& s) {
  eachString(state, s, s.bodies, s.bodyBytes, [](const std::string& body, char* out) {
    std::memcpy(out, body.data(), body.size());
    const Byte* const in = reinterpret_cast<const Byte*>(out);
    benchmark::DoNotOptimize(decodeBody(in, in + body.size(), out));
  });
}

void encodeString(benchmark::State& state, const Strings& s) {
  std::string out;
  for (auto _ : state) {
    for (const std::string& event : s.events) {
      benchmark::DoNotOptimize(internal::writeValidJsonStringBody(event, out, 0));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.eventBytes));
}

void leastDrop(benchmark::State& state, const Strings& s) {
  eachString(state, s, s.bodies, s.bodyBytes, [](const std::string& body, char* out) {
    benchmark::DoNotOptimize(leastDropBackslashes(bytesOf(body), bytesOf(body) + body.size(), out).w);
  });
}

void leastSpread(benchmark::State& state, const Strings& s) {
  eachString(state, s, s.events, s.eventBytes, [](const std::string& event, char* out) {
    benchmark::DoNotOptimize(leastSpreadBackslashes(bytesOf(event), bytesOf(event) + event.size(), out).w);
  });
}

// Words with `piece` every `every` bytes: text whose escapes are far
// apart, 108,000 bytes of it (escaped JSON's largest event is as long).
std::string sparseEvent(std::string_view piece, std::size_t every, std::uint64_t seed) {
  constexpr std::size_t kBytes = 108000;
  static constexpr std::string_view kWords[] = {"the", "quick", "brown", "fox",   "jumps",   "over",
                                                "a",   "lazy",  "dog",   "while", "wizards", "box"};
  std::mt19937_64 rng(seed);
  std::string text;
  std::size_t next = every;
  while (text.size() < kBytes) {
    text += kWords[rng() % std::size(kWords)];
    text += ' ';
    if (text.size() >= next) {
      text += piece;
      next += every;
    }
  }
  // Cut where a character starts.
  std::size_t size = kBytes;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  text.resize(size);
  return text;
}

struct SparseKind {
  std::string_view name;
  std::string_view piece;
  std::size_t every;
  bool asciiOnly;  // the strings as encoders that keep their output ASCII write them
};
constexpr SparseKind kSparseKinds[] = {
    {"quotes_every_500", "\"", 500, false},
    {"markup_every_300", "<b>", 300, false},
    {"paths_every_400", "C:\\dir\\file", 400, false},
    {"crlf_every_70", "\r\n", 70, false},
    // An accented letter every 25 bytes, and runs of CJK among words.
    {"latin_ascii_only", "\xc3\xa9", 25, true},
    {"cjk_ascii_only",
     "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6"
     "\xe6\xb5\x8b\xe8\xaf\x95\xe6\x95\xb0\xe6\x8d\xae",
     12, true},
};

Case makeSparseCase(const SparseKind& kind) {
  Case c{EventKind::kProse, true, kind.asciiOnly, {}, {}, {}};
  for (std::uint64_t i = 0; i < kLargestLines; ++i)
    c.requests.push_back(makeRequest(sparseEvent(kind.piece, kind.every, i), i));
  return c;
}

}  // namespace
}  // namespace ozo::bench

int main(int argc, char** argv) {
  using namespace ozo::bench;
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("simdjson", simdjsonImplementations());
  // Cases live until the benchmarks have run.
  static std::vector<Case> cases;
  static std::vector<Strings> strings;
  for (bool largest : {false, true}) {
    for (EventKind kind : kAllKinds) cases.push_back(makeCase(kind, largest));
    // Multi-byte UTF-8 as \u escapes too, for decoding: its encoding is
    // utf8's.
    cases.push_back(makeCase(EventKind::kUtf8, largest, true));
  }
  for (const Case& c : cases) {
    checkDecoders(c);
    const std::string name = caseName(c);
    benchmark::RegisterBenchmark(("decode/ozo/" + name).c_str(), decodeOurs, c);
    benchmark::RegisterBenchmark(("decode/simdjson/" + name).c_str(), decodeSimdjson, c);
    if (!c.asciiOnly) benchmark::RegisterBenchmark(("encode/" + name).c_str(), encode, c);
  }
  static std::vector<Case> sparse;
  for (const SparseKind& kind : kSparseKinds) sparse.push_back(makeSparseCase(kind));
  strings.reserve(cases.size() + sparse.size());
  const auto registerStrings = [](const Case& c, const std::string& name) {
    const Strings& s = strings.emplace_back(makeStrings(c));
    checkStrings(c, s);
    benchmark::RegisterBenchmark(("string/copy/" + name).c_str(), copyString, s);
    benchmark::RegisterBenchmark(("string/decode/ozo/" + name).c_str(), decodeString, s);
    if (!c.asciiOnly) benchmark::RegisterBenchmark(("string/encode/ozo/" + name).c_str(), encodeString, s);
    if (c.kind == EventKind::kJson && leastAvx2Available()) {
      benchmark::RegisterBenchmark(("string/decode/least_avx2/" + name).c_str(), leastDrop, s);
      benchmark::RegisterBenchmark(("string/encode/least_avx2/" + name).c_str(), leastSpread, s);
    }
  };
  for (const Case& c : cases) registerStrings(c, caseName(c));
  for (std::size_t i = 0; i < sparse.size(); ++i) {
    registerStrings(sparse[i], "sparse/" + std::string(kSparseKinds[i].name));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
