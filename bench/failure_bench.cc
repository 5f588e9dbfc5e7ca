// Whole-process benchmark of the failure path: workers of failure_function
// (built like the rest of the benchmarks, RelWithDebInfo) whose every
// invocation fails, by a returned error, by an exception thrown five frames
// deep, or because no handler is registered under the configured name.
//
// - Side by side: in each round one worker of each kind runs, and they
//   take the requests in turn, one at a time, the first of each turn
//   rotating, after one invocation each (the first dump, where there is
//   one). Times per invocation are the round's medians; ratios to the
//   returned error are per round, and the medians over the rounds are
//   reported.
// - The first dump: fresh workers of each kind, interleaved, timed from
//   sending their first request to its response; the cost of the first
//   dump is the first throw's time less the first returned error's.
// - Memory: VmHWM of a throwing and of a handler-less worker after 1,
//   100, 1000 and 10 000 failing invocations.
//
// --function PATH measures another build of failure_function in its place.
//
//   failure_bench [--rounds R] [--invocations N] [--firsts F]
//                 [--memory-invocations M] [--cpus H[,W]|any] [--function PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bench/measure.h"
#include "host/worker.h"

namespace ozo::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr host::Timeout kTimeout = 60s;

struct Options {
  int rounds = 5;
  int invocations = 2000;
  int firsts = 21;
  int memoryInvocations = 10000;
};
// --function: another build of failure_function in its place.
const char* gFunction = OZO_FAILURE_FUNCTION;
int hostCpu = -1;
int workerCpu = -1;

struct Kind {
  const char* label;
  const char* handler;
  const char* errorStart;  // what every response's error text starts with
};
constexpr Kind kReturnsError{"returned error", "returns_error", "the event is not valid"};
constexpr Kind kThrows{"throw 5 frames deep", "throws_5_deep",
                       "stack trace at the throw site (most recent call first):\n"};
constexpr Kind kNoHandler{"no handler found", "no_such_handler", "no handler found"};
constexpr Kind kKinds[] = {kReturnsError, kThrows, kNoHandler};

[[noreturn]] void die(const std::string& what, const Error& err) {
  std::fprintf(stderr, "failure_bench: %s: %s\n", what.c_str(), err.message().c_str());
  std::exit(1);
}

host::Worker start(const Kind& kind) {
  host::WorkerOptions options;
  options.executable = gFunction;
  host::FunctionDescription function;
  function.name = "failure_function";
  function.handler = kind.handler;
  options.environment = host::WorkerEnvironment(function, options);
  runOn(workerCpu);
  Result<host::Worker> worker = host::Worker::Start(options);
  runOn(hostCpu);
  if (!worker.ok()) die(std::string("start ") + kind.label, worker.error());
  return std::move(*worker);
}

void stop(host::Worker& worker) {
  (void)worker.CloseInvoke();
  if (Result<host::ExitStatus> status = worker.WaitExit(kTimeout); !status.ok()) die("wait for exit", status.error());
}

const std::string kRequest = "{\"RequestID\":\"bench\",\"EventObject\":\"not valid\"}\n";

// One request and its checked response; the time covers the round trip.
double invokeUs(host::Worker& worker, const Kind& kind) {
  const Clock::time_point begin = Clock::now();
  if (Error err = worker.SendRaw(kRequest, kTimeout); !err.ok()) die("send", err);
  Result<host::Response> response = worker.Receive(kTimeout);
  const Clock::duration took = Clock::now() - begin;
  if (!response.ok()) die("receive", response.error());
  if (response->message.Success || !response->message.FuncError.starts_with(kind.errorStart)) {
    die("check", Error(std::string(kind.label) + ": " + response->line.substr(0, 300)));
  }
  // Only markers arrive there; a long run need not keep them.
  worker.DiscardOutput();
  return std::chrono::duration<double, std::micro>(took).count();
}

std::int64_t peakRssKiB(const host::Worker& worker) {
  Result<host::ResourceUsage> usage = worker.Usage();
  if (!usage.ok()) die("usage", usage.error());
  return usage->peakRssKiB;
}

void sideBySide(const Options& options) {
  constexpr std::size_t kCount = std::size(kKinds);
  std::vector<double> medianUs[kCount], cpuUs[kCount], ratio[kCount];
  for (int r = 0; r < options.rounds; ++r) {
    std::vector<host::Worker> workers;
    for (const Kind& kind : kKinds) workers.push_back(start(kind));
    for (std::size_t k = 0; k < kCount; ++k) (void)invokeUs(workers[k], kKinds[k]);
    std::int64_t cpuBefore[kCount];
    for (std::size_t k = 0; k < kCount; ++k) cpuBefore[k] = cpuNanoseconds(workers[k].pid());
    std::vector<double> latencies[kCount];
    for (int i = 0; i < options.invocations; ++i) {
      for (std::size_t j = 0; j < kCount; ++j) {
        const std::size_t k = (j + static_cast<std::size_t>(i)) % kCount;
        latencies[k].push_back(invokeUs(workers[k], kKinds[k]));
      }
    }
    double roundMedian[kCount];
    for (std::size_t k = 0; k < kCount; ++k) {
      const double cpu = static_cast<double>(cpuNanoseconds(workers[k].pid()) - cpuBefore[k]) / 1000.0;
      cpuUs[k].push_back(cpu / options.invocations);
      roundMedian[k] = median(latencies[k]);
      medianUs[k].push_back(roundMedian[k]);
      stop(workers[k]);
    }
    for (std::size_t k = 0; k < kCount; ++k) ratio[k].push_back(roundMedian[k] / roundMedian[0]);
  }
  std::printf("\n### Side by side (%d rounds of %d invocations each, after the first; medians)\n\n",
              options.rounds, options.invocations);
  std::printf("| failure | time per invocation, us | / returned error | worker CPU us per invocation |\n");
  std::printf("|---|---|---|---|\n");
  for (std::size_t k = 0; k < kCount; ++k) {
    std::printf("| %s | %.1f | %.2f | %.1f |\n", kKinds[k].label, median(medianUs[k]), median(ratio[k]),
                median(cpuUs[k]));
  }
}

void firstDumps(const Options& options) {
  constexpr std::size_t kCount = std::size(kKinds);
  std::vector<double> firstUs[kCount], dumpUs[kCount];
  for (int f = 0; f < options.firsts; ++f) {
    double took[kCount];
    for (std::size_t j = 0; j < kCount; ++j) {
      const std::size_t k = (j + static_cast<std::size_t>(f)) % kCount;
      host::Worker worker = start(kKinds[k]);
      took[k] = invokeUs(worker, kKinds[k]);
      stop(worker);
    }
    for (std::size_t k = 0; k < kCount; ++k) {
      firstUs[k].push_back(took[k]);
      dumpUs[k].push_back(took[k] - took[0]);
    }
  }
  std::printf("\n### First invocation of a fresh worker (%d workers of each kind, interleaved; medians)\n\n",
              options.firsts);
  std::printf("| failure | first invocation, us | less the first returned error, us |\n|---|---|---|\n");
  for (std::size_t k = 0; k < kCount; ++k) {
    std::printf("| %s | %.0f | %.0f |\n", kKinds[k].label, median(firstUs[k]), median(dumpUs[k]));
  }
}

void memory(const Options& options) {
  std::printf("\n### Worker VmHWM, KiB, after failing invocations\n\n");
  std::vector<int> marks = {1, 100, 1000};
  if (options.memoryInvocations > marks.back()) marks.push_back(options.memoryInvocations);
  std::printf("| failure |");
  for (int mark : marks) std::printf(" after %d |", mark);
  std::printf("\n|---|");
  for (std::size_t i = 0; i < marks.size(); ++i) std::printf("---|");
  std::printf("\n");
  for (const Kind& kind : kKinds) {
    host::Worker worker = start(kind);
    std::printf("| %s |", kind.label);
    int done = 0;
    for (int mark : marks) {
      for (; done < mark; ++done) (void)invokeUs(worker, kind);
      std::printf(" %lld |", static_cast<long long>(peakRssKiB(worker)));
    }
    std::printf("\n");
    stop(worker);
  }
}

Options parseOptions(int argc, char** argv) {
  Options options;
  std::tie(hostCpu, workerCpu) = lastTwoCpus();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&] { return std::max(1, i + 1 < argc ? std::atoi(argv[++i]) : 0); };
    if (arg == "--rounds") {
      options.rounds = value();
    } else if (arg == "--invocations") {
      options.invocations = value();
    } else if (arg == "--firsts") {
      options.firsts = value();
    } else if (arg == "--memory-invocations") {
      options.memoryInvocations = value();
    } else if (arg == "--function" && i + 1 < argc) {
      gFunction = argv[++i];
    } else if (arg == "--cpus" && i + 1 < argc) {
      std::tie(hostCpu, workerCpu) = parseCpus(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: failure_bench [--rounds R] [--invocations N] [--firsts F]\n"
                           "                     [--memory-invocations M] [--cpus H[,W]|any] [--function PATH]\n");
      std::exit(2);
    }
  }
  return options;
}

}  // namespace
}  // namespace ozo::bench

int main(int argc, char** argv) {
  using namespace ozo::bench;
  const Options options = parseOptions(argc, argv);
  runOn(hostCpu);
  sideBySide(options);
  firstDumps(options);
  memory(options);
  return 0;
}
