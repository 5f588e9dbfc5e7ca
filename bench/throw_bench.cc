// What recording the throw site costs per thrown exception: a handler-like
// function that throws and catches its own exceptions, run inside an
// invocation (the failure guard active, so every throw records its frames)
// and outside one (the interposed throw only checks that no guard is
// active). The last line gives the ratio of the two, measured in this run.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "ozo/client.h"
#include "ozo/config.h"
#include "ozo/context.h"
#include "ozo/internal/invoke.h"

namespace {

[[gnu::noinline]] void throwingLeaf(int value) {
  benchmark::DoNotOptimize(value);
  throw std::runtime_error("expected");
}

[[gnu::noinline]] void throwingMiddle(int value) {
  throwingLeaf(value + 1);
  benchmark::ClobberMemory();
}

[[gnu::noinline]] void throwingTop(int value) {
  throwingMiddle(value + 1);
  benchmark::ClobberMemory();
}

// Three frames between the throw and the catch, as parsing code has.
void throwAndCatch() {
  try {
    throwingTop(0);
  } catch (const std::runtime_error& e) {
    benchmark::DoNotOptimize(&e);
  }
}

void BM_ThrowOutsideAnInvocation(benchmark::State& state) {
  for (auto _ : state) throwAndCatch();
}
BENCHMARK(BM_ThrowOutsideAnInvocation);

class ThrowingHandler final : public ozo::InvokeHandler {
 public:
  explicit ThrowingHandler(benchmark::State& state) : state_(state) {}
  ozo::Error Handle(std::istream&, std::ostream&, const ozo::InvokeContext&) override {
    for (auto _ : state_) throwAndCatch();
    return {};
  }

 private:
  benchmark::State& state_;
};

void BM_ThrowInsideAnInvocation(benchmark::State& state) {
  const ozo::RuntimeConfig config(-1, -1, "", "", "", "", 0, "bench");
  const std::unique_ptr<ozo::InvokeContext> context =
      ozo::NewInvokeContext("bench", config, ozo::Credential{}, "");
  ThrowingHandler handler(state);
  ozo::InvokeResponse response;
  ozo::internal::StringOutput result(response.FuncResult);
  ozo::internal::runHandler(handler, {}, *context, result, response);
  if (!response.Success) state.SkipWithError("the handler failed");
}
BENCHMARK(BM_ThrowInsideAnInvocation);

// Keeps each benchmark's time per iteration for the closing ratio.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) nanoseconds_[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto inside = nanoseconds_.find("BM_ThrowInsideAnInvocation");
    const auto outside = nanoseconds_.find("BM_ThrowOutsideAnInvocation");
    if (inside == nanoseconds_.end() || outside == nanoseconds_.end() || outside->second <= 0) return;
    std::printf("throw inside / outside an invocation: %.2fx (%.0f ns more per throw)\n",
                inside->second / outside->second, inside->second - outside->second);
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
