// The echo function's command line. It defines no options: only the first
// argument can change anything, and only by asking for help or by being an
// option that does not exist.
#ifndef ECHO_DEMO_FLAGS_H_
#define ECHO_DEMO_FLAGS_H_

#include <span>
#include <string>

namespace echo_demo {

// What the command line asks for. When `runRuntime` is false the program
// writes `diagnostic` to standard error and exits with `exitStatus`; when
// true both are unused (empty, 0).
struct CommandLine {
  bool runRuntime = true;
  int exitStatus = 0;
  std::string diagnostic;
};

// Parses `argv` (argv[0] first, as main receives it; may be empty). The
// usage text names argv[0] as it was invoked. Pure: touches no stream.
CommandLine parseCommandLine(std::span<const char* const> argv);

}  // namespace echo_demo

#endif  // ECHO_DEMO_FLAGS_H_
