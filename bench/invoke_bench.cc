// ozo-invoke as a whole process against workers that misbehave: its peak
// RSS (the kernel's ru_maxrss of the ozo-invoke process) and wall time
// for each, and the time to take in 100 MB of worker output split by
// markers, against 10 MB to show it is linear. Every run is bounded by
// ozo-invoke's own --timeout. Prints markdown tables.
//
// ru_maxrss of a spawned process also counts the memory its parent had
// when it was spawned (the child shares it until exec); this program keeps
// its own small and prints it, so the figures are high by at most that.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  long peakRssKiB = 0;
  int status = -1;  // exit status, or 128 + signal
};

// Runs ozo-invoke with `args`, standard input from `input` (or /dev/null),
// its output into /dev/null.
Run runInvoke(const std::vector<std::string>& args, const char* input) {
  std::vector<std::string> all = {OZO_INVOKE_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input != nullptr ? input : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("spawn ozo-invoke");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int raw = 0;
  rusage usage{};
  while (wait4(pid, &raw, 0, &usage) < 0) {
  }
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peakRssKiB = usage.ru_maxrss;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return run;
}

// The median of `rounds` runs by time; the highest peak of them all.
Run measure(const std::vector<std::string>& args, const char* input, int rounds) {
  std::vector<Run> runs;
  for (int i = 0; i < rounds; ++i) runs.push_back(runInvoke(args, input));
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  Run median = runs[runs.size() / 2];
  for (const Run& run : runs) median.peakRssKiB = std::max(median.peakRssKiB, run.peakRssKiB);
  return median;
}

long ownPeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::vector<std::string> hostile(std::vector<std::string> options, std::vector<std::string> worker) {
  options.push_back(OZO_HOSTILE_WORKER);
  options.insert(options.end(), worker.begin(), worker.end());
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  // 300 000 lines of standard input, for the worker that exits at once.
  char lines[] = "/tmp/ozo_invoke_bench_XXXXXX";
  const int fd = mkstemp(lines);
  if (fd < 0) return 1;
  for (int i = 0; i < 300000; ++i) {
    char line[32];
    const int length = std::snprintf(line, sizeof line, "{\"n\":%d}\n", i);
    if (write(fd, line, static_cast<std::size_t>(length)) != length) return 1;
  }
  close(fd);

  struct Case {
    const char* worker;
    std::vector<std::string> args;
    const char* input = nullptr;
  };
  const std::vector<std::string> t3 = {"--timeout", "3s", "--event", "a"};
  const std::vector<std::string> t1 = {"--timeout", "1s", "--event", "a"};
  const Case cases[] = {
      {"writes 1M zero bytes to stdout, then answers", hostile(t3, {"zeros", "1000000"})},
      {"writes an endless response line", hostile(t3, {"endless-response"})},
      {"answers with a 100 MB response line", hostile(t3, {"huge-response", "100000000"})},
      {"floods stdout and stderr with 300 MB each, no marker", hostile(t3, {"flood", "300000000"})},
      {"answers with a forged RequestID", hostile(t3, {"forged-id"})},
      {"forks a child holding the pipes, exits 0", hostile(t3, {"fork-holds-pipes"})},
      {"exits at once; 300k lines on --stdin",
       hostile({"--timeout", "3s", "--stdin"}, {"exit-at-once"}), lines},
      {"is killed (SIGKILL) mid-invocation", hostile(t3, {"killed"})},
      {"answers without a final line feed", hostile(t3, {"unterminated"})},
      {"closes its response pipe, stays alive (--timeout 1s)", hostile(t1, {"closes-response"})},
      {"answers each request 100k + 1 times", hostile(t3, {"stray-responses", "100000"})},
  };
  const long own = ownPeakRssKiB();
  std::printf("ozo-invoke against hostile workers, default options but --timeout (median of %d runs by time, "
              "highest peak; this launcher's own peak: %.1f MiB)\n\n",
              rounds, static_cast<double>(own) / 1024.0);
  std::printf("| worker | exit | wall s | peak RSS MiB |\n|---|---|---|---|\n");
  for (const Case& c : cases) {
    const Run run = measure(c.args, c.input, rounds);
    std::printf("| %s | %d | %.2f | %.1f |\n", c.worker, run.status, run.seconds,
                static_cast<double>(run.peakRssKiB) / 1024.0);
    std::fflush(stdout);
  }
  unlink(lines);

  std::printf("\nWorker output split by markers, taken in by ozo-invoke (--timeout 60s)\n\n");
  std::printf("| output | marker every | --max-output | wall s | MB/s | peak RSS MiB |\n|---|---|---|---|---|---|\n");
  for (const char* every : {"4096", "64"}) {
    for (const char* maxOutput : {"1MiB", "1GiB"}) {
      for (const long bytes : {10000000L, 100000000L}) {
        const Run run = measure(hostile({"--timeout", "60s", "--max-output", maxOutput, "--event", "a"},
                                        {"marked-output", std::to_string(bytes), every}),
                                nullptr, rounds);
        std::printf("| %ld MB | %s B | %s | %.3f | %.0f | %.1f |\n", bytes / 1000000, every, maxOutput, run.seconds,
                    static_cast<double>(bytes) / 1e6 / run.seconds, static_cast<double>(run.peakRssKiB) / 1024.0);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
