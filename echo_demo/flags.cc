#include "echo_demo/flags.h"

#include <string_view>

namespace echo_demo {
namespace {

constexpr int kUsageExitStatus = 2;

std::string usage(std::string_view program) {
  return "Usage of " + std::string(program) + ":\n";
}

CommandLine refuse(std::string diagnostic) {
  return CommandLine{false, kUsageExitStatus, std::move(diagnostic)};
}

}  // namespace

CommandLine parseCommandLine(std::span<const char* const> argv) {
  const std::string_view program = argv.empty() || argv[0] == nullptr ? "" : argv[0];
  if (argv.size() < 2 || argv[1] == nullptr) return {};
  const std::string_view arg = argv[1];
  // A lone dash and anything not starting with one are operands: parsing
  // stops there, and so it does after "--", which is consumed.
  if (arg.size() < 2 || arg[0] != '-') return {};
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    if (arg.size() == 2) return {};
    dashes = 2;
  }
  std::string_view name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return refuse("bad flag syntax: " + std::string(arg) + "\n" + usage(program));
  }
  name = name.substr(0, name.find('='));
  if (name == "h" || name == "help") return refuse(usage(program));
  return refuse("flag provided but not defined: -" + std::string(name) + "\n" + usage(program));
}

}  // namespace echo_demo
