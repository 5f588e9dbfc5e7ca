// What the whole-process benchmarks share: processors to pin the host and
// its workers to, a worker's CPU clock, and medians.
#ifndef OZO_BENCH_MEASURE_H_
#define OZO_BENCH_MEASURE_H_

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace ozo::bench {

// The last two processors this process may use, for the host and for its
// workers: two workers left to the scheduler side by side can land one
// where waking it is cheap and one where it is not, for a whole round.
// {-1, -1} when fewer than two are allowed.
std::pair<int, int> lastTwoCpus();

// The processors --cpus names: "H,W" the host's and the workers', "H" one
// for both, "any" none ({-1, -1}: wherever the scheduler puts them).
std::pair<int, int> parseCpus(std::string_view text);

// Pins the calling process to `cpu` (children start where their parent
// runs); does nothing for -1. Exits on failure.
void runOn(int cpu);

// CPU time (user + system) the process `pid` has used, in nanoseconds: its
// process CPU clock, finer than /proc's clock ticks. Exits on failure.
std::int64_t cpuNanoseconds(pid_t pid);

double median(std::vector<double> values);

}  // namespace ozo::bench

#endif  // OZO_BENCH_MEASURE_H_
