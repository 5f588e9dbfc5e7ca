// ozo-invoke's command line, parsed in-process.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/ozo-invoke/options.h"

namespace ozo::invoke {
namespace {

using namespace std::chrono_literals;
using Action = CommandLine::Action;

CommandLine parse(const std::vector<std::string>& args) {
  std::vector<const char*> pointers;
  for (const std::string& arg : args) pointers.push_back(arg.c_str());
  return parseCommandLine(pointers);
}

TEST(OzoInvokeOptionsTest, ValuesAreTakenFromTheNextArgumentOrAfterAnEqualsSign) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--handler", "h", "--memory", "256", "--timeout", "2s", "--event", "a=b", "fn"},
           {"--handler=h", "--memory=256", "--timeout=2s", "--event=a=b", "fn"},
       }) {
    SCOPED_TRACE(args.front());
    const CommandLine line = parse(args);
    ASSERT_EQ(line.action, Action::kRun) << line.error;
    EXPECT_EQ(line.options.handler, "h");
    EXPECT_EQ(line.options.memoryMB, 256);
    EXPECT_EQ(line.options.timeout, 2s);
    ASSERT_EQ(line.options.events.size(), 1u);
    EXPECT_EQ(line.options.events[0].value, "a=b");
  }
}

TEST(OzoInvokeOptionsTest, EventsKeepTheirOrderAndKind) {
  const CommandLine line = parse({"--event", "one", "--stdin", "--event-file", "f.json", "--event", "", "fn"});
  ASSERT_EQ(line.action, Action::kRun) << line.error;
  const std::vector<EventSpec>& events = line.options.events;
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].source, EventSource::kText);
  EXPECT_EQ(events[0].value, "one");
  EXPECT_EQ(events[1].source, EventSource::kStdin);
  EXPECT_EQ(events[2].source, EventSource::kFile);
  EXPECT_EQ(events[2].value, "f.json");
  EXPECT_EQ(events[3].source, EventSource::kText);
  EXPECT_EQ(events[3].value, "");
}

TEST(OzoInvokeOptionsTest, EverythingFromTheFunctionOnBelongsToTheFunction) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--event", "e", "fn", "--json", "-x", "--", "y"},
           {"--event", "e", "--", "fn", "--json", "-x", "--", "y"},
       }) {
    SCOPED_TRACE(args[2]);
    const CommandLine line = parse(args);
    ASSERT_EQ(line.action, Action::kRun) << line.error;
    EXPECT_EQ(line.options.function, "fn");
    EXPECT_EQ(line.options.functionArgs, (std::vector<std::string>{"--json", "-x", "--", "y"}));
    EXPECT_FALSE(line.options.json);
  }
}

TEST(OzoInvokeOptionsTest, AFunctionNamedLikeAnOptionFollowsDoubleDash) {
  const CommandLine line = parse({"--event", "e", "--", "--odd-name"});
  ASSERT_EQ(line.action, Action::kRun) << line.error;
  EXPECT_EQ(line.options.function, "--odd-name");
}

TEST(OzoInvokeOptionsTest, DefaultsDescribeAPlainRun) {
  const CommandLine line = parse({"--event", "e", "fn"});
  ASSERT_EQ(line.action, Action::kRun) << line.error;
  EXPECT_EQ(line.options.handler, "_default_");
  EXPECT_EQ(line.options.functionVersion, "LATEST");
  EXPECT_EQ(line.options.memoryMB, 128);
  EXPECT_EQ(line.options.timeout, 30s);
  EXPECT_EQ(line.options.repeat, 1);
  EXPECT_TRUE(line.options.requestId.empty());
  EXPECT_FALSE(line.options.json || line.options.quiet || line.options.oneDescriptor);
}

TEST(OzoInvokeOptionsTest, HelpWinsWhereverItIsBeforeTheFunction) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--event", "e", "--help", "fn"}, {"--repeat", "3", "--help"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(parse(args).action, Action::kHelp);
  }
}

TEST(OzoInvokeOptionsTest, MistakesAreUsageErrorsThatNameTheProblem) {
  const struct {
    const char* rule;
    std::vector<std::string> args;
    const char* mentions;
  } kCases[] = {
      {"nothing given", {}, "FUNCTION"},
      {"no event", {"fn"}, "no event"},
      {"no function", {"--event", "e"}, "FUNCTION"},
      {"unknown long option", {"--evnt", "e", "fn"}, "--evnt"},
      {"unknown short option", {"-e", "x", "fn"}, "-e"},
      {"value option last", {"--event"}, "needs a value"},
      {"flag with a value", {"--json=yes", "--event", "e", "fn"}, "takes no value"},
      {"zero repeat", {"--repeat", "0", "--event", "e", "fn"}, "--repeat"},
      {"negative memory", {"--memory", "-5", "--event", "e", "fn"}, "--memory"},
      {"memory with a unit", {"--memory", "128MB", "--event", "e", "fn"}, "--memory"},
      {"bad timeout", {"--timeout", "soon", "--event", "e", "fn"}, "--timeout"},
      {"stdin twice", {"--stdin", "--stdin", "fn"}, "--stdin"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    const CommandLine line = parse(c.args);
    EXPECT_EQ(line.action, Action::kUsageError);
    EXPECT_NE(line.error.find(c.mentions), std::string::npos) << line.error;
  }
}

TEST(OzoInvokeOptionsTest, ServeTakesAnAddressOnLoopbackByDefaultAndItsOwnOptions) {
  const struct {
    const char* text;
    const char* address;
    int port;
  } kValid[] = {{"8080", "127.0.0.1", 8080}, {"0", "127.0.0.1", 0},         {"localhost:9000", "127.0.0.1", 9000},
                {"0.0.0.0:80", "0.0.0.0", 80}, {"[::1]:65535", "::1", 65535}};
  for (const auto& c : kValid) {
    SCOPED_TRACE(c.text);
    const CommandLine line = parse({"--serve", c.text, "--workers", "4", "--queue", "9", "--grace", "2s", "fn"});
    ASSERT_EQ(line.action, Action::kRun) << line.error;
    EXPECT_TRUE(line.options.serve);
    EXPECT_EQ(line.options.listenAddress, c.address);
    EXPECT_EQ(line.options.port, c.port);
    EXPECT_EQ(line.options.workers, 4);
    EXPECT_EQ(line.options.queueLimit, 9);
    EXPECT_EQ(line.options.grace, 2s);
  }
  const CommandLine plain = parse({"--serve", "8080", "fn"});
  EXPECT_EQ(plain.options.workers, 1);
  EXPECT_EQ(plain.options.clientTimeout, 30s);
}

TEST(OzoInvokeOptionsTest, ServeMistakesAreUsageErrorsThatNameTheProblem) {
  const struct {
    const char* rule;
    std::vector<std::string> args;
    const char* mentions;
  } kCases[] = {
      {"port out of range", {"--serve", "65536", "fn"}, "PORT"},
      {"no port", {"--serve", "127.0.0.1:", "fn"}, "PORT"},
      {"a host name", {"--serve", "example.org:80", "fn"}, "ADDR"},
      {"unbracketed IPv6", {"--serve", "::1:80", "fn"}, "ADDR"},
      {"bad IPv6", {"--serve", "[::g]:80", "fn"}, "IPv6"},
      {"an event with serve", {"--serve", "80", "--event", "e", "fn"}, "body"},
      {"repeat with serve", {"--serve", "80", "--repeat", "2", "fn"}, "--repeat"},
      {"workers without serve", {"--workers", "2", "--event", "e", "fn"}, "--workers"},
      {"zero workers", {"--serve", "80", "--workers", "0", "fn"}, "--workers"},
      {"bad client timeout", {"--serve", "80", "--client-timeout", "never", "fn"}, "--client-timeout"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    const CommandLine line = parse(c.args);
    EXPECT_EQ(line.action, Action::kUsageError);
    EXPECT_NE(line.error.find(c.mentions), std::string::npos) << line.error;
  }
}

TEST(OzoInvokeOptionsTest, DurationsTakeAUnitOrMeanSeconds) {
  const struct {
    const char* text;
    std::chrono::milliseconds want;
  } kValid[] = {{"500ms", 500ms}, {"2s", 2s}, {"1m", 1min}, {"3", 3s}, {"86400s", 24h}};
  for (const auto& c : kValid) {
    SCOPED_TRACE(c.text);
    Result<std::chrono::milliseconds> got = parseDuration(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  for (const char* text : {"", "ms", "0s", "-1s", "+2s", "1.5s", "2 s", "1h", "86401s", "99999999999999999999ms"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseDuration(text).ok());
  }
}

TEST(OzoInvokeOptionsTest, HelpNamesCredentialVariablesAndExitStatuses) {
  const std::string help = usageText("ozo-invoke");
  for (const char* needed : {"OZO_ACCESS_KEY_ID", "OZO_ACCESS_KEY_SECRET", "OZO_SECURITY_TOKEN", "Exit status",
                             "--repeat", "--json", "--stdin", "--one-descriptor", "Example",
                             "--serve", "--workers", "Ozo-Outcome", "Ozo-Request-Id"}) {
    SCOPED_TRACE(needed);
    EXPECT_NE(help.find(needed), std::string::npos);
  }
}

}  // namespace
}  // namespace ozo::invoke
