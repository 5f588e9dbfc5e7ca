#include "host/proc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ozo::host::proc {

std::string ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[8192];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::string(buffer, got);
}

std::int64_t PeakRssKiB(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\nVmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtoll(status.c_str() + at + 7, nullptr, 10);
}

bool ReadCpuTime(pid_t pid, CpuTime& time) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold blanks and parentheses: fields are counted
  // from the last ')'. utime and stime are fields 14 and 15.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  long long utime = 0;
  long long stime = 0;
  std::size_t at = close + 1;
  for (int index = 3; index <= 15; ++index) {
    at = stat.find_first_not_of(' ', at);
    if (at == std::string::npos) break;
    if (index == 14) utime = std::strtoll(stat.c_str() + at, nullptr, 10);
    if (index == 15) stime = std::strtoll(stat.c_str() + at, nullptr, 10);
    at = stat.find(' ', at);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks > 0) {
    time.user = std::chrono::microseconds(utime * 1000000 / ticks);
    time.system = std::chrono::microseconds(stime * 1000000 / ticks);
  }
  return true;
}

}  // namespace ozo::host::proc
