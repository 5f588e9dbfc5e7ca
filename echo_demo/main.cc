#include <cstdio>
#include <span>

#include "echo_demo/flags.h"
#include "ozo/ozo.h"

int main(int argc, char** argv) {
  const echo_demo::CommandLine commandLine = echo_demo::parseCommandLine(
      std::span<const char* const>(argv, argc < 0 ? 0 : static_cast<std::size_t>(argc)));
  if (!commandLine.runRuntime) {
    std::fwrite(commandLine.diagnostic.data(), 1, commandLine.diagnostic.size(), stderr);
    std::fflush(stderr);
    return commandLine.exitStatus;
  }
  // The runtime's end is the host's business: how the loop stopped is not
  // this process's failure.
  (void)ozo::Main();
  return 0;
}
