// What the host reads of a live process from /proc. Internal to the host
// library: a zombie or a gone process reads as nothing.
#ifndef OZO_HOST_PROC_H_
#define OZO_HOST_PROC_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace ozo::host::proc {

// A /proc file's text, at most 8 KiB of it; empty if unreadable.
std::string ReadFile(const std::string& path);

// The VmHWM line of /proc/PID/status in KiB, or 0 (a zombie has none).
std::int64_t PeakRssKiB(pid_t pid);

// User and system CPU time of a process so far.
struct CpuTime {
  std::chrono::microseconds user{0};
  std::chrono::microseconds system{0};
};

// The CPU time in /proc/PID/stat; false when the file cannot be read or
// parsed.
bool ReadCpuTime(pid_t pid, CpuTime& time);

}  // namespace ozo::host::proc

#endif  // OZO_HOST_PROC_H_
