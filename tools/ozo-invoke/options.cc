#include "tools/ozo-invoke/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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
  bool serveOnly = false;  // means something only with --serve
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

Error setDuration(std::string_view option, std::string_view text, std::chrono::milliseconds& into) {
  Result<std::chrono::milliseconds> duration = parseDuration(text);
  if (!duration.ok()) return Error("--" + std::string(option) + ": " + duration.error().message());
  into = *duration;
  return Error();
}

Error addEvent(Options& o, EventSource source, std::string_view value) {
  o.events.push_back(EventSpec{source, std::string(value)});
  return Error();
}

constexpr std::array<OptionSpec, 22> kOptions{{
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
    {"timeout", true, [](Options& o, std::string_view v) { return setDuration("timeout", v, o.timeout); }},
    {"repeat", true, [](Options& o, std::string_view v) { return parsePositive("repeat", v, o.repeat); }},
    {"json", false, [](Options& o, std::string_view) { return setFlag(o.json); }},
    {"quiet", false, [](Options& o, std::string_view) { return setFlag(o.quiet); }},
    {"one-descriptor", false, [](Options& o, std::string_view) { return setFlag(o.oneDescriptor); }},
    {"help", false, [](Options&, std::string_view) { return Error(); }},
    {"serve", true,
     [](Options& o, std::string_view v) {
       o.serve = true;
       return parseListenAddress(v, o);
     }},
    {"workers", true, [](Options& o, std::string_view v) { return parsePositive("workers", v, o.workers); }, true},
    {"queue", true, [](Options& o, std::string_view v) { return parsePositive("queue", v, o.queueLimit); }, true},
    {"client-timeout", true,
     [](Options& o, std::string_view v) { return setDuration("client-timeout", v, o.clientTimeout); }, true},
    {"grace", true, [](Options& o, std::string_view v) { return setDuration("grace", v, o.grace); }, true},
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

// Whether the options gathered make a runnable command. `serveOnly` is the
// first option given that only --serve uses, if any.
Error checkComplete(const Options& options, std::string_view serveOnly) {
  if (options.function.empty()) return Error("no FUNCTION given");
  if (options.serve) {
    if (!options.events.empty()) return Error("--serve takes each event from a request's body: no --event, --event-file or --stdin");
    if (options.repeat != 1 || options.json) return Error("--repeat and --json do not apply to --serve");
    return Error();
  }
  if (!serveOnly.empty()) return Error("--" + std::string(serveOnly) + " applies only to --serve");
  if (options.events.empty()) return Error("no event given: use --event, --event-file or --stdin");
  int stdinSources = 0;
  for (const EventSpec& spec : options.events) stdinSources += spec.source == EventSource::kStdin;
  if (stdinSources > 1) return Error("--stdin given more than once");
  return Error();
}

}  // namespace

CommandLine parseCommandLine(std::span<const char* const> args) {
  CommandLine line;
  std::string_view serveOnly;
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
    if (spec->serveOnly && serveOnly.empty()) serveOnly = spec->name;
  }
  if (i < args.size()) {
    line.options.function = args[i];
    for (++i; i < args.size(); ++i) line.options.functionArgs.emplace_back(args[i]);
  }
  if (Error err = checkComplete(line.options, serveOnly); !err.ok()) return usageError(err.message());
  return line;
}

Error parseListenAddress(std::string_view text, Options& into) {
  auto bad = [text](std::string_view why) {
    return Error("--serve: \"" + std::string(text) + "\" is not [ADDR:]PORT (" + std::string(why) + ")");
  };
  std::string address = "127.0.0.1";
  std::string_view port = text;
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.starts_with('[') && host.ends_with(']')) {
      host = host.substr(1, host.size() - 2);
      in6_addr v6{};
      if (!inet_pton(AF_INET6, std::string(host).c_str(), &v6)) return bad("not an IPv6 address");
    } else if (host != "localhost") {
      in_addr v4{};
      if (!inet_pton(AF_INET, std::string(host).c_str(), &v4)) {
        return bad("ADDR is a numeric IPv4 address, [IPV6] or localhost");
      }
    }
    if (host != "localhost") address = host;
  }
  const internal::ParsedInt parsed = internal::parseInt64(port);
  const bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits || !parsed.error.ok() || parsed.value > 65535) return bad("PORT is 0 to 65535; 0 picks a free one");
  into.listenAddress = std::move(address);
  into.port = static_cast<int>(parsed.value);
  return Error();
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
  text += "       " + std::string(program) + " --serve [ADDR:]PORT [options] [--] FUNCTION [ARGS...]\n";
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

Serving over HTTP (--serve [ADDR:]PORT, on 127.0.0.1 unless ADDR is given; port
0 picks a free one; "listening on http://ADDR:PORT" goes to standard error):
  every POST request is one invocation: its body is the event, the response's
  body the result or the error text; --request-id, --client-context, --handler,
  --function-name, --function-version, --function-jev and --memory are the
  defaults of the request headers Ozo-Request-Id, Ozo-Client-Context,
  Ozo-Handler, Ozo-Function-Name, Ozo-Function-Version, Ozo-Function-Jev and
  Ozo-Memory. The response's status and its Ozo-Outcome header tell:
    200 success       500 error (the handler's text)   500 abnormal (stack dump)
    504 timeout       502 worker-died                  502 no-worker
    503 busy, stopping   413 too-large   400 bad-request   405 (not POST)
  and Ozo-Request-Id names the request. Workers' stdout and stderr lines go to
  standard error as "[ID stdout] ..." and "[ID stderr] ...", then one line per
  request with its status, duration, worker and peak memory. SIGINT or SIGTERM
  stops it: no new connections, running invocations finish, exit status 0.
  A replaced FUNCTION file is started anew for the next invocations.
  --workers N             warm workers, one invocation each at a time (default 1)
  --queue N               requests that may wait for a free worker (default 64);
                          more are answered 503
  --client-timeout DURATION  a connection idle or stalled this long is closed
                          (default 30s; whole seconds, rounded up)
  --grace DURATION        how long stopping waits for running invocations
                          (default 10s); then their workers are killed

Exit status:
  0  every invocation succeeded (with --serve: stopped by SIGINT or SIGTERM)
  1  an invocation failed or timed out
  2  usage error (including an unreadable --event-file)
  3  the worker died: it exited or was killed during an invocation, ended
     badly after the last one, or could not be started (with --serve: the
     first workers could not be started, or the address not bound)

Example:
  )";
  text += std::string(program);
  text += R"( --handler echo_handler --event '{"hello":"world"}' build/echo_demo/echo_demo
)";
  return text;
}

}  // namespace ozo::invoke
