// Whole-process benchmark: echo_demo against the floor worker, both started
// by the project's host with real pipes. For every event kind and size it
// sends requests one at a time, checks every response, and reports
// invocations per second, median and p99 latency, the worker's CPU time
// per invocation and its peak RSS. In each round both workers run side by
// side and take the requests in turn; ratios are taken per round. Then
// start-up (spawn to first response over fresh processes) and, with
// --million, the RSS of a million invocations.
// --syscalls runs only the count of system calls per invocation, each worker
// under strace -c.
//
// --echo PATH measures another build of the echo function in its place,
// --floor PATH another floor;
// --startup-only skips the per-invocation tables; --only runs only the rows
// of one kind, one size (16B, 1KiB, 64KiB, largest) or one kind/size.
// --cpus H,W runs the host on processor H and both workers on W (--cpus H:
// all on H; --cpus any: wherever the scheduler puts them; by default the
// last two processors allowed).
// --level L caps the workers' codec at L (OZO_SIMD_LIMIT in their
// environment, which holds nothing of the bench's own but what is passed);
// the host keeps its own level. Each row names the level the echo worker
// ran: the one its runtime picks for the limit its environment holds.
//
//   process_bench [--rounds R] [--invocations N] [--startups S] [--million]
//                 [--syscalls] [--startup-only] [--only KIND/SIZE] [--cpus H[,W]|any]
//                 [--level portable|sse2|avx2|avx512] [--echo PATH] [--floor PATH]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bench/corpus.h"
#include "bench/measure.h"
#include "host/worker.h"
#include "ozo/internal/codec/kernels.h"

namespace ozo::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr host::Timeout kTimeout = 30s;

struct Options {
  int rounds = 7;
  int invocations = 2000;  // per run at small sizes; fewer for large ones
  int startups = 200;
  bool million = false;
  bool syscalls = false;
  bool startupOnly = false;
  // "kind/size", "kind" or "size": the per-invocation rows to run; empty:
  // all of them, then start-up.
  std::string only;
};

// --cpus: the processor the host runs on and the one the workers run on
// (the same when one is given); -1: wherever the scheduler puts them.
int hostCpu = -1;
int workerCpu = -1;

// By default the last two processors this process may use.
void chooseCpus() { std::tie(hostCpu, workerCpu) = lastTwoCpus(); }

// --level: the OZO_SIMD_LIMIT the workers get; empty: none, their highest.
std::string workerLevel;

// Whether `name` names a level of this architecture.
bool isLevelName(std::string_view name) {
  const auto levels = ozo::internal::allLevels();
  return std::any_of(levels.begin(), levels.end(), [name](const auto& level) { return level.name == name; });
}

// The value of `name` in the environment process `pid` started with, or
// null when it has none.
std::optional<std::string> environmentOf(int pid, std::string_view name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string prefix = std::string(name) + "=";
  for (std::string entry; std::getline(file, entry, '\0');) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

// The level a runtime on this processor runs at under `limit`, as the
// runtime's own dispatch chooses it.
std::string_view levelUnder(const std::optional<std::string>& limit) {
  return ozo::internal::kernelsUnder(limit ? limit->c_str() : nullptr).name;
}

struct WorkerKind {
  const char* label;
  const char* path;
};
WorkerKind kEcho{"echo_demo", OZO_ECHO_DEMO};
WorkerKind kFloor{"floor", OZO_FLOOR_WORKER};
constexpr WorkerKind kFloorStatic{"floor-static", OZO_FLOOR_WORKER_STATIC};

[[noreturn]] void die(const std::string& what, const Error& err) {
  std::fprintf(stderr, "process_bench: %s: %s\n", what.c_str(), err.message().c_str());
  std::exit(1);
}

// `wrapper`, when given, is a command line the worker runs under.
host::Worker start(const WorkerKind& kind, const std::vector<std::string>& wrapper = {}) {
  host::WorkerOptions options;
  options.executable = kind.path;
  if (!wrapper.empty()) {
    options.executable = wrapper[0];
    options.argv = wrapper;
    options.argv.push_back(kind.path);
  }
  host::FunctionDescription function;
  function.codeRoot = "/tmp";
  function.jev = "jev-bench";
  function.name = "echo";
  function.version = "1";
  function.handler = "echo_handler";
  host::Environment base;
  if (!workerLevel.empty()) base.Set("OZO_SIMD_LIMIT", workerLevel);
  options.environment = host::WorkerEnvironment(function, options, std::move(base));
  // A child starts on its parent's processors.
  runOn(workerCpu);
  Result<host::Worker> worker = host::Worker::Start(options);
  runOn(hostCpu);
  if (!worker.ok()) die(std::string("start ") + kind.label, worker.error());
  return std::move(*worker);
}

void stop(host::Worker& worker) {
  (void)worker.CloseInvoke();
  if (Result<host::ExitStatus> status = worker.WaitExit(kTimeout); !status.ok()) {
    die("wait for worker exit", status.error());
  }
}

std::int64_t peakRssKiB(const host::Worker& worker) {
  Result<host::ResourceUsage> usage = worker.Usage();
  if (!usage.ok()) die("worker usage", usage.error());
  return usage->peakRssKiB;
}

// One request, its line and the response it must bring.
struct Invocation {
  std::string line;  // with its line feed
  std::string event;
};

// Sends one request, waits for its response and checks it; the latency
// covers the round trip only.
Clock::duration invoke(host::Worker& worker, const Invocation& invocation) {
  const Clock::time_point begin = Clock::now();
  if (Error err = worker.SendRaw(invocation.line, kTimeout); !err.ok()) die("send", err);
  Result<host::Response> response = worker.Receive(kTimeout);
  const Clock::duration took = Clock::now() - begin;
  if (!response.ok()) die("receive", response.error());
  if (!response->message.Success || response->message.FuncResult != invocation.event) {
    die("check", Error("response does not echo the event: " + response->line.substr(0, 200)));
  }
  return took;
}

// Every invocation marks its end on both standard streams, and the log
// lines come before the marker.
void checkOutput(const host::Worker& worker, std::size_t invocations) {
  const host::CapturedOutput& out = worker.Stdout();
  const host::CapturedOutput& err = worker.Stderr();
  if (out.markerCount() != invocations || err.markerCount() != invocations) {
    die("check", Error("markers: " + std::to_string(out.markerCount()) + " and " +
                       std::to_string(err.markerCount()) + " for " + std::to_string(invocations)));
  }
  for (std::size_t i = 0; i < invocations; ++i) {
    const std::string_view chunk = err.chunk(i);
    if (std::count(chunk.begin(), chunk.end(), '\n') != 2 || chunk.find("reqid=") == chunk.npos) {
      die("check", Error("stderr of invocation " + std::to_string(i) + ": " + std::string(chunk)));
    }
  }
}

struct RunResult {
  std::string level;  // the codec level the worker ran
  double invocationsPerSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
  double cpuUsPerInvocation = 0;
  std::int64_t peakRssKiB = 0;
};

double quantileUs(std::vector<Clock::duration> sorted, double q) {
  std::sort(sorted.begin(), sorted.end());
  const std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())));
  return std::chrono::duration<double, std::micro>(sorted[at]).count();
}

// One worker's part of a round.
struct Measured {
  explicit Measured(const WorkerKind& kind) : worker(start(kind)) {}
  host::Worker worker;
  std::vector<Clock::duration> latencies;
  std::int64_t cpuBefore = 0;

  RunResult result(std::size_t invocations) {
    const std::int64_t cpuAfter = cpuNanoseconds(worker.pid());
    Clock::duration busy{};
    for (const Clock::duration d : latencies) busy += d;
    RunResult r;
    r.level = levelUnder(environmentOf(worker.pid(), "OZO_SIMD_LIMIT"));
    r.invocationsPerSecond = static_cast<double>(latencies.size()) / std::chrono::duration<double>(busy).count();
    r.p50Us = quantileUs(latencies, 0.5);
    r.p99Us = quantileUs(latencies, 0.99);
    r.cpuUsPerInvocation = static_cast<double>(cpuAfter - cpuBefore) / 1000.0 / static_cast<double>(latencies.size());
    r.peakRssKiB = peakRssKiB(worker);
    checkOutput(worker, invocations);
    stop(worker);
    return r;
  }
};

// A round: both workers running side by side, sent the same requests in
// turn, one at a time, the first of each pair alternating, so that the
// machine's drifts (other tenants, frequency) fall on both alike. A
// worker's rate is its invocations over the time they took.
std::pair<RunResult, RunResult> round(const std::vector<Invocation>& invocations, int count) {
  Measured echo(kEcho);
  Measured floor(kFloor);
  const int warmup = std::max(20, count / 20);
  const auto invocation = [&](int i) -> const Invocation& {
    return invocations[static_cast<std::size_t>(i) % invocations.size()];
  };
  for (int i = 0; i < warmup; ++i) {
    invoke(echo.worker, invocation(i));
    invoke(floor.worker, invocation(i));
  }
  echo.latencies.reserve(static_cast<std::size_t>(count));
  floor.latencies.reserve(static_cast<std::size_t>(count));
  echo.cpuBefore = cpuNanoseconds(echo.worker.pid());
  floor.cpuBefore = cpuNanoseconds(floor.worker.pid());
  for (int i = 0; i < count; ++i) {
    Measured& first = i % 2 == 0 ? echo : floor;
    Measured& second = i % 2 == 0 ? floor : echo;
    first.latencies.push_back(invoke(first.worker, invocation(i)));
    second.latencies.push_back(invoke(second.worker, invocation(i)));
  }
  const auto total = static_cast<std::size_t>(warmup + count);
  return {echo.result(total), floor.result(total)};
}

struct SizeCase {
  const char* label;
  std::size_t bytes;  // 0: the largest that fits a line
};
constexpr SizeCase kSizes[] = {{"16B", 16}, {"1KiB", 1024}, {"64KiB", 65536}, {"largest", 0}};

std::vector<Invocation> makeInvocations(EventKind kind, const SizeCase& size) {
  std::vector<Invocation> invocations;
  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    std::string event = size.bytes == 0 ? makeLargestEvent(kind, seed) : makeEvent(kind, size.bytes, seed);
    std::string line = encodeLine(makeRequest(event, seed)) + "\n";
    invocations.push_back(Invocation{std::move(line), std::move(event)});
  }
  return invocations;
}

void throughput(const Options& options) {
  std::printf("| kind | size | echo level | echo inv/s | floor inv/s | inv/s ratio | echo p50/p99 us | floor p50/p99 us "
              "| echo CPU us/inv | floor CPU us/inv | CPU ratio | time/inv ratio | echo/floor VmHWM KiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const SizeCase& size : kSizes) {
    const int count = size.bytes != 0 && size.bytes <= 1024 ? options.invocations
                                                            : std::max(100, options.invocations / 4);
    for (EventKind kind : kAllKinds) {
      const std::string kindLabel(kindName(kind));
      if (!options.only.empty() && options.only != kindLabel && options.only != size.label &&
          options.only != kindLabel + "/" + size.label) {
        continue;
      }
      const std::vector<Invocation> invocations = makeInvocations(kind, size);
      std::vector<double> echoRate, floorRate, rateRatio, echoP50, echoP99, floorP50, floorP99;
      std::vector<double> echoCpu, floorCpu, cpuRatio, timeRatio;
      std::int64_t echoRss = 0, floorRss = 0;
      std::string echoLevel;
      for (int r = 0; r < options.rounds; ++r) {
        const auto [echo, floor] = round(invocations, count);
        echoLevel = echo.level;
        echoRate.push_back(echo.invocationsPerSecond);
        floorRate.push_back(floor.invocationsPerSecond);
        rateRatio.push_back(echo.invocationsPerSecond / floor.invocationsPerSecond);
        timeRatio.push_back(floor.invocationsPerSecond / echo.invocationsPerSecond);
        echoP50.push_back(echo.p50Us);
        echoP99.push_back(echo.p99Us);
        floorP50.push_back(floor.p50Us);
        floorP99.push_back(floor.p99Us);
        echoCpu.push_back(echo.cpuUsPerInvocation);
        floorCpu.push_back(floor.cpuUsPerInvocation);
        cpuRatio.push_back(echo.cpuUsPerInvocation / floor.cpuUsPerInvocation);
        echoRss = std::max(echoRss, echo.peakRssKiB);
        floorRss = std::max(floorRss, floor.peakRssKiB);
      }
      std::printf("| %s | %s | %s | %.0f | %.0f | %.3f | %.1f / %.1f | %.1f / %.1f | %.2f | %.2f | %.3f | %.3f | %lld / %lld |\n",
                  kindLabel.c_str(), size.label, echoLevel.c_str(), median(echoRate), median(floorRate),
                  median(rateRatio), median(echoP50), median(echoP99), median(floorP50), median(floorP99),
                  median(echoCpu), median(floorCpu), median(cpuRatio), median(timeRatio),
                  static_cast<long long>(echoRss), static_cast<long long>(floorRss));
      std::fflush(stdout);
    }
  }
}

void startup(const Options& options) {
  const WorkerKind kinds[] = {kEcho, kFloor, kFloorStatic};
  const std::vector<Invocation> invocations = makeInvocations(EventKind::kAscii, kSizes[0]);
  std::vector<double> spawnUs[3];
  std::vector<double> rssKiB[3];
  std::vector<double> ratio;
  for (int i = 0; i < options.startups; ++i) {
    for (int k = 0; k < 3; ++k) {
      const Clock::time_point begin = Clock::now();
      host::Worker worker = start(kinds[k]);
      invoke(worker, invocations[0]);
      spawnUs[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      rssKiB[k].push_back(static_cast<double>(peakRssKiB(worker)));
      stop(worker);
    }
    ratio.push_back(spawnUs[0].back() / spawnUs[1].back());
  }
  std::printf("\n| worker | spawn to first response, median us | p90 us | VmHWM after first response KiB |\n");
  std::printf("|---|---|---|---|\n");
  for (int k = 0; k < 3; ++k) {
    std::vector<double> sorted = spawnUs[k];
    std::sort(sorted.begin(), sorted.end());
    std::printf("| %s | %.0f | %.0f | %.0f |\n", kinds[k].label, median(spawnUs[k]),
                sorted[sorted.size() * 9 / 10], median(rssKiB[k]));
  }
  std::printf("\nstart-up ratio echo_demo / floor (median of per-start ratios): %.3f\n", median(ratio));
}

void million() {
  constexpr int kTotal = 1000000;
  constexpr int kBatch = 10000;
  const std::vector<Invocation> invocations = makeInvocations(EventKind::kAscii, kSizes[0]);
  host::Worker worker = start(kEcho);
  std::int64_t after1k = 0;
  for (int done = 0; done < kTotal; done += kBatch) {
    for (int i = 0; i < kBatch; ++i) invoke(worker, invocations[static_cast<std::size_t>(i) % invocations.size()]);
    if (done == 0) after1k = peakRssKiB(worker);
    checkOutput(worker, kBatch);
    worker.DiscardOutput();
  }
  std::printf("\necho_demo VmHWM after %d invocations: %lld KiB; after %d: %lld KiB\n", kBatch,
              static_cast<long long>(after1k), kTotal, static_cast<long long>(peakRssKiB(worker)));
  stop(worker);
}

// System calls by name over a whole strace -c run.
std::map<std::string, long> countSyscalls(const WorkerKind& kind, const Invocation& invocation,
                                          int invocations) {
  const std::string out = "/tmp/ozo_process_bench_strace." + std::to_string(getpid());
  host::Worker worker = start(kind, {"/usr/bin/strace", "-f", "-c", "-o", out});
  for (int i = 0; i < invocations; ++i) invoke(worker, invocation);
  stop(worker);
  std::map<std::string, long> counts;
  std::ifstream report(out);
  for (std::string line; std::getline(report, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    // "% time seconds usecs/call calls [errors] syscall"
    if (words.size() < 5 || words.back() == "total" || words[0][0] < '0' || words[0][0] > '9') continue;
    counts[words.back()] = std::atol(words[3].c_str());
  }
  std::remove(out.c_str());
  return counts;
}

// Calls per invocation: the difference between runs of 1 and 1 + kCount
// invocations, so start-up and exit cancel out.
void syscalls() {
  constexpr int kCount = 1000;
  std::printf("| worker | event | system calls per invocation |\n|---|---|---|\n");
  for (const SizeCase& size : {kSizes[0], kSizes[3]}) {
    const Invocation invocation = makeInvocations(EventKind::kAscii, size)[0];
    for (const WorkerKind& kind : {kEcho, kFloor}) {
      const std::map<std::string, long> once = countSyscalls(kind, invocation, 1);
      std::map<std::string, long> many = countSyscalls(kind, invocation, 1 + kCount);
      std::string perCall;
      for (const auto& [name, calls] : many) {
        const auto it = once.find(name);
        const double per = static_cast<double>(calls - (it == once.end() ? 0 : it->second)) / kCount;
        if (per <= 0.0005) continue;
        char item[64];
        std::snprintf(item, sizeof item, "%s%s %.3g", perCall.empty() ? "" : ", ", name.c_str(), per);
        perCall += item;
      }
      std::printf("| %s | ascii %s | %s |\n", kind.label, size.label, perCall.c_str());
    }
  }
}

Options parseOptions(int argc, char** argv) {
  Options options;
  chooseCpus();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (arg == "--rounds") {
      options.rounds = std::max(1, value());
    } else if (arg == "--invocations") {
      options.invocations = std::max(1, value());
    } else if (arg == "--startups") {
      options.startups = std::max(1, value());
    } else if (arg == "--million") {
      options.million = true;
    } else if (arg == "--syscalls") {
      options.syscalls = true;
    } else if (arg == "--startup-only") {
      options.startupOnly = true;
    } else if (arg == "--cpus" && i + 1 < argc) {
      std::tie(hostCpu, workerCpu) = parseCpus(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      options.only = argv[++i];
    } else if (arg == "--level" && i + 1 < argc && isLevelName(argv[i + 1])) {
      workerLevel = argv[++i];
    } else if (arg == "--echo" && i + 1 < argc) {
      kEcho.path = argv[++i];
    } else if (arg == "--floor" && i + 1 < argc) {
      kFloor.path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: process_bench [--rounds R] [--invocations N] [--startups S] [--million]\n"
                   "                     [--syscalls] [--startup-only] [--only KIND/SIZE] [--cpus H[,W]|any]\n"
                   "                     [--level portable|sse2|avx2|avx512] [--echo PATH] [--floor PATH]\n");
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
  if (options.syscalls) {
    syscalls();
    return 0;
  }
  if (!options.startupOnly) throughput(options);
  if (!options.only.empty()) return 0;
  startup(options);
  if (options.million) million();
  return 0;
}
