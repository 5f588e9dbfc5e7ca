#include <unistd.h>

#include <cstddef>
#include <exception>
#include <iostream>
#include <span>

#include "tools/ozo-invoke/invoker.h"
#include "tools/ozo-invoke/options.h"
#include "tools/ozo-invoke/serve.h"

int main(int argc, char** argv) {
  using ozo::invoke::CommandLine;
  const std::span<const char* const> args(argv, argc < 1 ? 0 : static_cast<std::size_t>(argc));
  const CommandLine commandLine = ozo::invoke::parseCommandLine(args.empty() ? args : args.subspan(1));
  switch (commandLine.action) {
    case CommandLine::Action::kHelp:
      std::cout << ozo::invoke::usageText("ozo-invoke");
      return ozo::invoke::kExitSucceeded;
    case CommandLine::Action::kVersion:
      std::cout << ozo::invoke::versionText("ozo-invoke");
      return ozo::invoke::kExitSucceeded;
    case CommandLine::Action::kUsageError:
      std::cerr << "ozo-invoke: " << commandLine.error << "\nTry 'ozo-invoke --help'.\n";
      return ozo::invoke::kExitUsage;
    case CommandLine::Action::kRun:
      break;
  }
  if (commandLine.options.serve) return ozo::invoke::runServer(commandLine.options);
  // Caught here so that the worker is killed as the stack unwinds.
  try {
    return ozo::invoke::runInvocations(commandLine.options, STDIN_FILENO, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "ozo-invoke: cannot go on: " << e.what() << '\n';
    return ozo::invoke::kExitWorkerDied;
  }
}
