#include "tools/ozo-invoke/options.h"

#include <array>
#include <utility>

#include "ozo/internal/parse_int.h"

namespace ozo::invoke {
namespace {

using Apply = Error (*)(Options&, std::string_view value);

struct OptionSpec {
  std::string_view name;  // without the leading "--"
  bool takesValue;
  Apply apply;
};

Error parsePositive(std::string_view option, std::string_view text, std::int64_t& into) {
  const internal::ParsedInt parsed = internal::parseInt64(text);
  if (!parsed.error.ok() || parsed.value < 1) {
    return Error("--" + std::string(option) + ": \"" + std::string(text) + "\" is not a positive whole number");
  }
  into = parsed.value;
  return Error();
}

Error setText(std::string& field, std::string_view value) {
  field = value;
  return Error();
}

Error setFlag(bool& field) {
  field = true;
  return Error();
}

Error addEvent(Options& o, EventSource source, std::string_view value) {
  o.events.push_back(EventSpec{source, std::string(value)});
  return Error();
}

constexpr std::array<OptionSpec, 17> kOptions{{
    {"event", true, [](Options& o, std::string_view v) { return addEvent(o, EventSource::kText, v); }},
    {"event-file", true, [](Options& o, std::string_view v) { return addEvent(o, EventSource::kFile, v); }},
    {"stdin", false, [](Options& o, std::string_view) { return addEvent(o, EventSource::kStdin, ""); }},
    {"request-id", true, [](Options& o, std::string_view v) { return setText(o.requestId, v); }},
    {"client-context", true, [](Options& o, std::string_view v) { return setText(o.clientContext, v); }},
    {"handler", true, [](Options& o, std::string_view v) { return setText(o.handler, v); }},
    {"function-name", true, [](Options& o, std::string_view v) { return setText(o.functionName, v); }},
    {"function-version", true, [](Options& o, std::string_view v) { return setText(o.functionVersion, v); }},
    {"function-jev", true, [](Options& o, std::string_view v) { return setText(o.functionJev, v); }},
    {"memory", true, [](Options& o, std::string_view v) { return parsePositive("memory", v, o.memoryMB); }},
    {"code-root", true, [](Options& o, std::string_view v) { return setText(o.codeRoot, v); }},
    {"timeout", true,
     [](Options& o, std::string_view v) {
       Result<std::chrono::milliseconds> timeout = parseDuration(v);
       if (!timeout.ok()) return Error("--timeout: " + timeout.error().message());
       o.timeout = *timeout;
       return Error();
     }},
    {"repeat", true, [](Options& o, std::string_view v) { return parsePositive("repeat", v, o.repeat); }},
    {"json", false, [](Options& o, std::string_view) { return setFlag(o.json); }},
    {"quiet", false, [](Options& o, std::string_view) { return setFlag(o.quiet); }},
    {"one-descriptor", false, [](Options& o, std::string_view) { return setFlag(o.oneDescriptor); }},
    {"help", false, [](Options&, std::string_view) { return Error(); }},
}};

const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

CommandLine usageError(std::string message) {
  CommandLine line;
  line.action = CommandLine::Action::kUsageError;
  line.error = std::move(message);
  return line;
}

// Whether the options gathered make a runnable command.
Error checkComplete(const Options& options) {
  if (options.function.empty()) return Error("no FUNCTION given");
  if (options.events.empty()) return Error("no event given: use --event, --event-file or --stdin");
  int stdinSources = 0;
  for (const EventSpec& spec : options.events) stdinSources += spec.source == EventSource::kStdin;
  if (stdinSources > 1) return Error("--stdin given more than once");
  return Error();
}

}  // namespace

CommandLine parseCommandLine(std::span<const char* const> args) {
  CommandLine line;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (!arg.starts_with("--")) {
      if (arg == "-h") return CommandLine{CommandLine::Action::kHelp, {}, {}};
      if (arg.starts_with("-") && arg.size() > 1) return usageError("unknown option " + std::string(arg));
      break;
    }
    const std::string_view body = arg.substr(2);
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const OptionSpec* spec = findOption(name);
    if (spec == nullptr) return usageError("unknown option --" + std::string(name));
    if (spec->name == "help") return CommandLine{CommandLine::Action::kHelp, {}, {}};
    std::string_view value;
    if (eq != std::string_view::npos) {
      if (!spec->takesValue) return usageError("--" + std::string(name) + " takes no value");
      value = body.substr(eq + 1);
    } else if (spec->takesValue) {
      if (i + 1 == args.size()) return usageError("--" + std::string(name) + " needs a value");
      value = args[++i];
    }
    if (Error err = spec->apply(line.options, value); !err.ok()) return usageError(err.message());
  }
  if (i < args.size()) {
    line.options.function = args[i];
    for (++i; i < args.size(); ++i) line.options.functionArgs.emplace_back(args[i]);
  }
  if (Error err = checkComplete(line.options); !err.ok()) return usageError(err.message());
  return line;
}

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  using std::chrono::milliseconds;
  static constexpr std::pair<std::string_view, std::int64_t> kUnits[] = {
      {"ms", 1}, {"s", 1000}, {"m", 60 * 1000}};
  std::string_view digits = text;
  std::int64_t unit = 1000;
  for (const auto& [suffix, scale] : kUnits) {
    if (text.ends_with(suffix)) {
      digits = text.substr(0, text.size() - suffix.size());
      unit = scale;
      break;
    }
  }
  constexpr std::int64_t kDayMs = 24 * 3600 * 1000;
  const internal::ParsedInt parsed = internal::parseInt64(digits);
  const bool plainDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!plainDigits || !parsed.error.ok() || parsed.value < 1 || parsed.value > kDayMs / unit) {
    return Error("\"" + std::string(text) + "\" is not a duration between 1ms and a day (e.g. 500ms, 2s, 1m)");
  }
  return milliseconds(parsed.value * unit);
}

std::string usageText(std::string_view program) {
  std::string text = "usage: " + std::string(program) + " [options] [--] FUNCTION [ARGS...]\n";
  text += R"(
Runs the function executable FUNCTION (with ARGS) as the service would: one
worker process, fed one request per event over inherited descriptors.

Events (at least one; invoked in the order given, each with a fresh request id):
  --event TEXT            the event's bytes; may be given several times
  --event-file PATH       the whole file is one event (one final line feed removed)
  --stdin                 every line of standard input is one event
  --request-id ID         use ID instead of a random UUID v4 for every request
  --client-context TEXT   the requests' ClientContext
  --repeat N              send each event N times to the same worker and print a
                          summary (count, failures, invocations per second, median
                          and p99 latency) instead of per-invocation reports; only
                          the first result of each event and the first failure are
                          printed in full

The function (sets the eight YAL_ variables the runtime reads):
  --handler NAME          registered handler to run (default "_default_", the name
                          the runtime serves any unregistered name with; most
                          functions need --handler)
  --function-name NAME    default: FUNCTION's file name
  --function-version V    default: LATEST
  --function-jev JEV      the function's resource name; default: its name
  --memory MB             default: 128
  --code-root DIR         default: FUNCTION's directory
  --one-descriptor        one socket pair for requests and responses instead of
                          an invoke pipe and a response pipe

Running and reporting:
  --timeout DURATION      per invocation, e.g. 500ms, 2s, 1m (default 30s); on
                          expiry the worker is killed and later events are not sent
  --json                  print each response line instead of the raw result
  --quiet                 no relayed function output and no report lines for
                          invocations that succeed
  --help, -h              this text

Each result goes to standard output, followed by a line feed. On standard
error: what the function wrote to its stdout and stderr during the invocation,
under "--- stdout of ID ---" and "--- stderr of ID ---"; an error response's
text under "--- error of ID ---"; then one report line with the request id, the
duration, the outcome and the worker's peak memory (VmHWM).

Credentials are read from the environment, never from options, and are not
passed on to the worker's environment; the secret and token are never printed:
  OZO_ACCESS_KEY_ID       the requests' AccessKeyID
  OZO_ACCESS_KEY_SECRET   the requests' AccessKeySecret
  OZO_SECURITY_TOKEN      the requests' SecurityToken
The worker's environment is this one minus every YAL_ variable and the three
above, plus the YAL_ variables for the function.

Exit status:
  0  every invocation succeeded
  1  an invocation failed or timed out
  2  usage error (including an unreadable --event-file)
  3  the worker died: it exited or was killed during an invocation, ended
     badly after the last one, or could not be started

Example:
  )";
  text += std::string(program);
  text += R"( --handler echo_handler --event '{"hello":"world"}' build/echo_demo/echo_demo
)";
  return text;
}

}  // namespace ozo::invoke
