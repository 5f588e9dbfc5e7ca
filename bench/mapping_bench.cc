// What --http-events and --cloudevents add to one request in the server,
// in process: the request serve_bench.sh sends through each mapping to an
// event, and the echoing worker's result back to an answer (the mapping's
// whole work per request), against the time one plain --serve request
// takes end to end (serve_bench.sh), to which it is added.
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "tools/ozo-invoke/options.h"
#include "tools/ozo-invoke/platform.h"

namespace {

using ozo::invoke::FieldView;
using ozo::invoke::Invocation;
using ozo::invoke::Options;
using ozo::invoke::RequestView;

// wrk's fields with serve_bench.sh's own.
const std::vector<FieldView> kHttpFields = {
    {"Host", "127.0.0.1:8080"}, {"Content-Length", "7"}, {"Content-Type", "application/json"}};
const std::vector<FieldView> kCloudEventFields = {
    {"Host", "127.0.0.1:8080"}, {"Content-Length", "7"},   {"Content-Type", "application/json"},
    {"ce-specversion", "1.0"},  {"ce-id", "bench-1"},      {"ce-source", "/bench"},
    {"ce-type", "dev.ozo.bench"}};

void mapOneRequest(benchmark::State& state, const Options& options, const RequestView& request) {
  for (auto _ : state) {
    std::variant<Invocation, ozo::invoke::Refusal> made = ozo::invoke::invocationFor(options, request);
    Invocation& invocation = std::get<Invocation>(made);
    // echo_demo answers with its event.
    std::string result = invocation.event;
    auto answer = ozo::invoke::answerForResult(options, invocation, std::move(result),
                                               "3f2b8c1e-5a4d-4e6f-9b7a-1c2d3e4f5a6b", "echo_demo");
    benchmark::DoNotOptimize(answer);
  }
}

void BM_HttpEvents(benchmark::State& state) {
  Options options;
  options.httpEvents = true;
  mapOneRequest(state, options, RequestView{"POST", "/items/7", "a=1", kHttpFields, R"({"n":1})"});
}
BENCHMARK(BM_HttpEvents);

void BM_CloudEvents(benchmark::State& state) {
  Options options;
  options.cloudEvents = true;
  options.replyType = "dev.ozo.bench.done";
  mapOneRequest(state, options, RequestView{"POST", "/", "", kCloudEventFields, R"({"n":1})"});
}
BENCHMARK(BM_CloudEvents);

}  // namespace

BENCHMARK_MAIN();
