// ozo-invoke's command line, parsed in-process.
#include <chrono>
#include <fstream>
#include <iterator>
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
  const struct {
    const char* rule;
    std::vector<std::string> args;
    std::vector<std::string> functionArgs;
  } kCases[] = {
      {"arguments that are not ozo-invoke's options", {"--event", "e", "fn", "-x", "--fast", "--", "y"},
       {"-x", "--fast", "--", "y"}},
      {"anything after -- before the function", {"--event", "e", "--", "fn", "--json", "-x", "--", "y"},
       {"--json", "-x", "--", "y"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    const CommandLine line = parse(c.args);
    ASSERT_EQ(line.action, Action::kRun) << line.error;
    EXPECT_EQ(line.options.function, "fn");
    EXPECT_EQ(line.options.functionArgs, c.functionArgs);
    EXPECT_FALSE(line.options.json);
  }
}

TEST(OzoInvokeOptionsTest, OzoInvokesOwnOptionAfterTheFunctionIsAMistake) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"fn", "--handler", "h", "--event", "x"},
           {"--event", "x", "fn", "--json"},
           {"--event", "x", "fn", "a", "--timeout=1s"},
       }) {
    SCOPED_TRACE(args.back());
    const CommandLine line = parse(args);
    EXPECT_EQ(line.action, Action::kUsageError);
    EXPECT_NE(line.error.find("comes after FUNCTION"), std::string::npos) << line.error;
    EXPECT_NE(line.error.find("put -- before FUNCTION"), std::string::npos) << line.error;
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
  EXPECT_EQ(line.options.maxResponse, 8u << 20);
  EXPECT_EQ(line.options.maxOutput, 1u << 20);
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
      {"stdin read twice", {"--stdin", "--event-file", "-", "fn"}, "standard input can be read once"},
      {"bad size", {"--max-output", "lots", "--event", "e", "fn"}, "--max-output"},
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
      {"http events without serve", {"--http-events", "--event", "e", "fn"}, "--http-events"},
      {"a reply type without cloudevents", {"--serve", "80", "--reply-type", "t", "fn"}, "--cloudevents"},
      {"a content type with a line break", {"--serve", "80", "--content-type", "a\r\nb", "fn"}, "--content-type"},
      {"an origin with a path", {"--serve", "80", "--cors", "https://a.example/x", "fn"}, "--cors"},
      {"an origin without a scheme", {"--serve", "80", "--cors", "a.example", "fn"}, "--cors"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    const CommandLine line = parse(c.args);
    EXPECT_EQ(line.action, Action::kUsageError);
    EXPECT_NE(line.error.find(c.mentions), std::string::npos) << line.error;
  }
}

TEST(OzoInvokeOptionsTest, ServeInAContainerListensEverywhereOnThePortVariable) {
  const CommandLine line = parse({"--serve", "container", "--http-events", "--cloudevents", "--reply-type", "t.done",
                                  "--content-type", "application/json", "--cors", "https://a.example:8443", "fn"});
  ASSERT_EQ(line.action, Action::kRun) << line.error;
  EXPECT_TRUE(line.options.inContainer);
  EXPECT_EQ(line.options.listenAddress, "0.0.0.0");
  EXPECT_TRUE(line.options.httpEvents);
  EXPECT_TRUE(line.options.cloudEvents);
  EXPECT_EQ(line.options.replyType, "t.done");
  EXPECT_EQ(line.options.contentType, "application/json");
  EXPECT_EQ(line.options.corsOrigin, "https://a.example:8443");
  EXPECT_FALSE(parse({"--serve", "8080", "fn"}).options.inContainer);

  const struct {
    const char* value;  // null: unset
    int port;           // 0: refused
  } kPorts[] = {{nullptr, 8080}, {"", 8080}, {"9000", 9000}, {"65535", 65535},
                {"0", 0},        {"65536", 0}, {"80x", 0},    {"-1", 0}};
  for (const auto& c : kPorts) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    Options options;
    const Error error = usePortVariable(c.value, options);
    EXPECT_EQ(error.ok(), c.port != 0) << error.message();
    if (c.port != 0) {
      EXPECT_EQ(options.port, c.port);
    } else {
      EXPECT_NE(error.message().find("PORT="), std::string::npos);
    }
  }
}

TEST(OzoInvokeOptionsTest, DurationsTakeAUnitOrMeanSeconds) {
  const struct {
    const char* text;
    std::chrono::milliseconds want;
  } kValid[] = {{"500ms", 500ms}, {"2s", 2s},       {"1m", 1min},        {"3", 3s},     {"86400s", 24h},
                {"1h", 1h},       {"24h", 24h},     {"0.5s", 500ms},     {"1.5m", 90s}, {"0.25", 250ms},
                {"1.5ms", 2ms},   {"0.001s", 1ms},  {"1439.999m", 86399940ms}};
  for (const auto& c : kValid) {
    SCOPED_TRACE(c.text);
    Result<std::chrono::milliseconds> got = parseDuration(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  for (const char* text : {"", "ms", "0s", "-1s", "+2s", "2 s", "86401s", "25h", "24.001h", "0.5ms", "0.0001s",
                           ".5s", "1.s", "1.2.3s", "1e3ms", "1d", "99999999999999999999ms"}) {
    SCOPED_TRACE(text);
    const Result<std::chrono::milliseconds> got = parseDuration(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), ozo::ErrorCode::kUsage);
  }
}

TEST(OzoInvokeOptionsTest, SizesTakeABinaryUnitOrMeanBytes) {
  const struct {
    const char* text;
    std::size_t want;
  } kValid[] = {{"1", 1}, {"65536", 65536}, {"64KiB", 64 << 10}, {"64K", 64 << 10}, {"8MiB", 8 << 20},
                {"1G", 1 << 30}};
  for (const auto& c : kValid) {
    SCOPED_TRACE(c.text);
    Result<std::size_t> got = parseSize(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  for (const char* text : {"", "0", "KiB", "-1", "1.5MiB", "2GiB", "8 MiB", "8mb", "1073741825"}) {
    SCOPED_TRACE(text);
    const Result<std::size_t> got = parseSize(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), ozo::ErrorCode::kUsage);
  }
  const CommandLine line = parse({"--max-response", "64KiB", "--max-output=1K", "--event", "e", "fn"});
  ASSERT_EQ(line.action, Action::kRun) << line.error;
  EXPECT_EQ(line.options.maxResponse, 64u << 10);
  EXPECT_EQ(line.options.maxOutput, 1u << 10);
}

TEST(OzoInvokeOptionsTest, VersionIsAnActionOfItsOwn) {
  EXPECT_EQ(parse({"--version"}).action, Action::kVersion);
  EXPECT_NE(versionText("ozo-invoke").find("ozo-invoke "), std::string::npos);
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

// The --serve headers are listed from one table: in --help, and in
// README.md's table, row for row.
TEST(OzoInvokeOptionsTest, TheServeHeadersTableIsWhatHelpAndTheReadmeList) {
  const std::string help = ozo::invoke::usageText("ozo-invoke");
  std::ifstream file(OZO_README);
  const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string rows;
  for (const ozo::invoke::ServeHeader& header : ozo::invoke::kServeHeaders) {
    std::string line = "  " + std::string(header.name);
    line.resize(24, ' ');
    EXPECT_NE(help.find(line + "--" + std::string(header.option) + "\n"), std::string::npos) << header.name;
    rows += "| `" + std::string(header.name) + "` | `--" + std::string(header.option) + "` |\n";
  }
  EXPECT_NE(readme.find("| header | default |\n|---|---|\n" + rows + "\n"), std::string::npos) << rows;
}
