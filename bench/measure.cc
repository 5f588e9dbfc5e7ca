/*
 * Chooses processors, pins to them and reads CPU time for the benchmarks. Both functions that
 * choose a pair use -1 for no pinning, which runOn ignores, so callers can pass either result on
 * unchecked.
 */
#include "bench/measure.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ozo::bench {

std::pair<int, int> lastTwoCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {-1, -1};
  // Filled in ascending order, so the pair is the two highest numbers: allowed {0, 2, 5} gives {2,
  // 5}.
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) allowed.push_back(cpu);
  }
  if (allowed.size() < 2) return {-1, -1};
  return {allowed[allowed.size() - 2], allowed.back()};
}

std::pair<int, int> parseCpus(std::string_view text) {
  if (text == "any") return {-1, -1};
  // Conversion stops at the comma: "3,5" gives {3, 5}, and "3" gives {3, 3}.
  const int host = std::atoi(std::string(text).c_str());
  const std::size_t comma = text.find(',');
  return {host, comma == text.npos ? host : std::atoi(std::string(text.substr(comma + 1)).c_str())};
}

void runOn(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
    std::exit(1);
  }
}

std::int64_t cpuNanoseconds(pid_t pid) {
  clockid_t clock;
  timespec now{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0) {
    std::fprintf(stderr, "the worker's CPU clock is unavailable\n");
    std::exit(1);
  }
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Sorts its own copy, leaving the caller's order intact; {4, 1, 3, 2} gives 2.5, and no values
// give 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace ozo::bench
