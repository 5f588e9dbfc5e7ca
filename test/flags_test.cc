/*
 * Pins down how parseCommandLine decides between starting the runtime and exiting with a
 * diagnostic. A table lists the arguments after the program name with the expected outcome, and
 * one loop puts "./echo" in front, parses and compares all three result fields. Two smaller tests
 * cover the program name in the usage text and a vector without even that name.
 */
#include "echo_demo/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace echo_demo {
namespace {

// Has to name the same program as the argv[0] that the table's loop supplies.
constexpr char kUsage[] = "Usage of ./echo:\n";

struct FlagCase {
  const char* rule;
  std::vector<const char*> args;  // after argv[0]
  bool runs;
  std::string diagnostic;
};

TEST(ParseCommandLine, OnlyTheFirstArgumentDecides) {
  const std::string usage = kUsage;
  // Unknown flags are reported by bare name: "--v=1" loses both dashes and everything from the
  // equals sign, giving "-v". Bad syntax quotes the argument whole, as in "---x".
  const FlagCase cases[] = {
      {"no arguments start the runtime", {}, true, ""},
      {"an operand stops parsing", {"run"}, true, ""},
      {"options after an operand are ignored", {"run", "-v"}, true, ""},
      {"a lone dash is an operand", {"-"}, true, ""},
      {"a lone dash hides a later help request", {"-", "-h"}, true, ""},
      {"a double dash ends the options", {"--"}, true, ""},
      {"options after a double dash are ignored", {"--", "-v", "---x"}, true, ""},
      {"-h asks for help", {"-h"}, false, usage},
      {"-help asks for help", {"-help"}, false, usage},
      {"--h asks for help", {"--h"}, false, usage},
      {"--help asks for help", {"--help"}, false, usage},
      {"help with a value still asks for help", {"-help=x"}, false, usage},
      {"help with an empty value asks for help", {"--h="}, false, usage},
      {"help hides what follows", {"-h", "-v"}, false, usage},
      {"names are case sensitive", {"-H"}, false, "flag provided but not defined: -H\n" + usage},
      {"an unknown name is not defined", {"-v"}, false, "flag provided but not defined: -v\n" + usage},
      {"two dashes are named with one", {"--v=1"}, false, "flag provided but not defined: -v\n" + usage},
      {"the name ends at the first equals sign", {"-version=a=b"}, false,
       "flag provided but not defined: -version\n" + usage},
      {"an unknown name hides a later help request", {"-v", "-h"}, false,
       "flag provided but not defined: -v\n" + usage},
      {"three dashes are bad syntax", {"---x"}, false, "bad flag syntax: ---x\n" + usage},
      {"three dashes alone are bad syntax", {"---"}, false, "bad flag syntax: ---\n" + usage},
      {"a dash then equals is bad syntax", {"-=x"}, false, "bad flag syntax: -=x\n" + usage},
      {"two dashes then equals are bad syntax", {"--=x"}, false, "bad flag syntax: --=x\n" + usage},
      {"a dash then a bare equals is bad syntax", {"-="}, false, "bad flag syntax: -=\n" + usage},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.rule);
    std::vector<const char*> argv{"./echo"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandLine got = parseCommandLine(argv);
    EXPECT_EQ(got.runRuntime, c.runs);
    // Asking for help exits with 2, the same status as a wrong flag.
    EXPECT_EQ(got.exitStatus, c.runs ? 0 : 2);
    EXPECT_EQ(got.diagnostic, c.diagnostic);
  }
}

TEST(ParseCommandLine, UsageNamesTheProgramAsInvoked) {
  // The path and the space check that argv[0] is printed whole, neither shortened to its last part
  // nor quoted.
  const std::vector<const char*> argv{"/opt/fn/bin/echo demo", "-h"};
  EXPECT_EQ(parseCommandLine(argv).diagnostic, "Usage of /opt/fn/bin/echo demo:\n");
}

TEST(ParseCommandLine, AnEmptyArgumentVectorStartsTheRuntime) {
  // Unlike the table's "no arguments" case, there is no argv[0] here, so the parser must not count
  // on one.
  EXPECT_TRUE(parseCommandLine({}).runRuntime);
}

}  // namespace
}  // namespace echo_demo
