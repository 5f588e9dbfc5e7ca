#include "tools/ozo-invoke/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <utility>

#include "ozo/internal/http_fields.h"
#include "ozo/internal/parse_int.h"

#ifndef OZO_VERSION
#error "OZO_VERSION names the project's version"
#endif

namespace ozo::invoke {
namespace {

// A command line that cannot run, or an option value that means nothing.
Error usage(std::string message) { return Error(std::move(message), ErrorCode::kUsage); }

using Apply = Error (*)(Options&, std::string_view value);

// One row of the option table. The parser reads takesValue to decide what to consume, then calls
// apply on the Options being built.
struct OptionSpec {
  std::string_view name;  // without the leading "--"
  // When true, the value is the text after "=" or else the whole next argument; when false,
  // "--name=value" is an error and apply gets an empty view.
  bool takesValue;
  Apply apply;
  bool serveOnly = false;  // means something only with --serve
};

Error parsePositive(std::string_view option, std::string_view text, std::int64_t& into) {
  const internal::ParsedInt parsed = internal::parseInt64(text);
  if (!parsed.error.ok() || parsed.value < 1) {
    return usage("--" + std::string(option) + ": \"" + std::string(text) + "\" is not a positive whole number");
  }
  into = parsed.value;
  return Error();
}

// Takes any text, even empty: "--function-name=" stores the empty string that stands for the
// default. A repeated option overwrites, so the last one wins.
Error setText(std::string& field, std::string_view value) {
  field = value;
  return Error();
}

// Flags only turn on; giving one twice changes nothing.
Error setFlag(bool& field) {
  field = true;
  return Error();
}

Error setDuration(std::string_view option, std::string_view text, std::chrono::milliseconds& into) {
  Result<std::chrono::milliseconds> duration = parseDuration(text);
  if (!duration.ok()) return usage("--" + std::string(option) + ": " + duration.error().message());
  into = *duration;
  return Error();
}

// Appends where the other setters overwrite. All three event options share this one list, which is
// what keeps mixed --event, --event-file and --stdin in command-line order.
Error addEvent(Options& o, EventSource source, std::string_view value) {
  o.events.push_back(EventSpec{source, std::string(value)});
  return Error();
}

Error setSize(std::string_view option, std::string_view text, std::size_t& into) {
  Result<std::size_t> size = parseSize(text);
  if (!size.ok()) return usage("--" + std::string(option) + ": " + size.error().message());
  into = *size;
  return Error();
}

// --cors: "*", or an origin: http:// or https://, then a host and maybe
// a port, with no path.
Error setCorsOrigin(Options& o, std::string_view v) {
  const bool scheme = v.starts_with("http://") || v.starts_with("https://");
  const std::string_view host = scheme ? v.substr(v.find("//") + 2) : std::string_view();
  if (v != "*" && (host.empty() || host.find_first_of("/?# \t\"") != std::string_view::npos ||
                   !internal::isHttpFieldValue(v))) {
    return usage("--cors: \"" + std::string(v) + "\" is not * or an origin such as https://example.com");
  }
  o.corsOrigin = v;
  return Error();
}

// --content-type and --reply-type: a value a header field can carry.
Error setFieldValue(std::string_view option, std::string& field, std::string_view v) {
  if (v.empty() || !internal::isHttpFieldValue(v)) {
    return usage("--" + std::string(option) + ": \"" + std::string(v) + "\" cannot be a header field's value");
  }
  field = v;
  return Error();
}

constexpr std::array<OptionSpec, 32> kOptions{{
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
    {"show-exception-messages", false,
     [](Options& o, std::string_view) { return setFlag(o.showExceptionMessages); }},
    {"max-response", true, [](Options& o, std::string_view v) { return setSize("max-response", v, o.maxResponse); }},
    {"max-output", true, [](Options& o, std::string_view v) { return setSize("max-output", v, o.maxOutput); }},
    {"help", false, [](Options&, std::string_view) { return Error(); }},
    {"serve", true,
     [](Options& o, std::string_view v) {
       o.serve = true;
       o.inContainer = v == "container";
       if (o.inContainer) {
         o.listenAddress = "0.0.0.0";
         return Error();
       }
       return parseListenAddress(v, o);
     }},
    {"http-events", false, [](Options& o, std::string_view) { return setFlag(o.httpEvents); }, true},
    {"cloudevents", false, [](Options& o, std::string_view) { return setFlag(o.cloudEvents); }, true},
    {"reply-type", true, [](Options& o, std::string_view v) { return setFieldValue("reply-type", o.replyType, v); },
     true},
    {"content-type", true,
     [](Options& o, std::string_view v) { return setFieldValue("content-type", o.contentType, v); }, true},
    {"cors", true, &setCorsOrigin, true},
    {"workers", true, [](Options& o, std::string_view v) { return parsePositive("workers", v, o.workers); }, true},
    {"queue", true, [](Options& o, std::string_view v) { return parsePositive("queue", v, o.queueLimit); }, true},
    {"client-timeout", true,
     [](Options& o, std::string_view v) { return setDuration("client-timeout", v, o.clientTimeout); }, true},
    {"grace", true, [](Options& o, std::string_view v) { return setDuration("grace", v, o.grace); }, true},
    {"version", false, [](Options&, std::string_view) { return Error(); }},
}};

// Matches the whole name exactly, so abbreviations such as "--vers" are unknown. The pointer
// refers to the constant table and stays valid; null means no such option.
const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// "--name" or "--name=value" for one of ozo-invoke's own options.
bool isOwnOption(std::string_view arg) {
  // A bare "--" is a separator, not an option.
  if (!arg.starts_with("--") || arg.size() == 2) return false;
  const std::string_view body = arg.substr(2);
  // Without "=", find gives npos and substr keeps the whole body. Only the name counts, so
  // "--json=1" is recognised even though --json takes no value.
  return findOption(body.substr(0, body.find('='))) != nullptr;
}

// Starts from a new CommandLine, so options gathered before the error do not reach the caller.
CommandLine usageError(std::string message) {
  CommandLine line;
  line.action = CommandLine::Action::kUsageError;
  line.error = std::move(message);
  return line;
}

// Whether the options gathered make a runnable command. `serveOnly` is the
// first option given that only --serve uses, if any.
Error checkComplete(const Options& options, std::string_view serveOnly) {
  if (options.function.empty()) return usage("no FUNCTION given");
  if (options.serve) {
    if (!options.events.empty()) return usage("--serve takes each event from a request's body: no --event, --event-file or --stdin");
    if (options.repeat != 1) return usage("--repeat does not apply to --serve");
    if (options.json) return usage("--json does not apply to --serve: a response's status and Ozo-Outcome tell");
    if (!options.replyType.empty() && !options.cloudEvents) return usage("--reply-type applies only to --cloudevents");
    return Error();
  }
  if (!serveOnly.empty()) return usage("--" + std::string(serveOnly) + " applies only to --serve");
  if (options.events.empty()) return usage("no event given: use --event, --event-file or --stdin");
  int stdinSources = 0;
  for (const EventSpec& spec : options.events) stdinSources += spec.source == EventSource::kStdin;
  if (stdinSources > 1) return usage("--stdin given more than once");
  int stdinReaders = stdinSources;
  for (const EventSpec& spec : options.events) stdinReaders += spec.source == EventSource::kFile && spec.value == "-";
  if (stdinReaders > 1) return usage("standard input can be read once: by --stdin or by one --event-file -");
  return Error();
}

}  // namespace

CommandLine parseCommandLine(std::span<const char* const> args) {
  CommandLine line;
  std::string_view serveOnly;
  bool doubleDash = false;
  // Shared by both loops: the first leaves it at FUNCTION, or at args.size() when there is none.
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      // Steps over the "--" itself, since the break skips the loop's own increment. FUNCTION may
      // then start with a dash.
      ++i;
      doubleDash = true;
      break;
    }
    if (!arg.starts_with("--")) {
      if (arg == "-h") return CommandLine{CommandLine::Action::kHelp, {}, {}};
      // A lone "-" is not an option; it falls through to the break and is taken as FUNCTION.
      if (arg.starts_with("-") && arg.size() > 1) return usageError("unknown option " + std::string(arg));
      break;
    }
    const std::string_view body = arg.substr(2);
    // The first "=" splits name from value, so "--event=a=b" gives the event "a=b".
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const OptionSpec* spec = findOption(name);
    if (spec == nullptr) return usageError("unknown option --" + std::string(name));
    // Returns at once, so help works without a FUNCTION or an event, which checkComplete would
    // demand. An error in an earlier argument is still reported first.
    if (spec->name == "help") return CommandLine{CommandLine::Action::kHelp, {}, {}};
    if (spec->name == "version") return CommandLine{CommandLine::Action::kVersion, {}, {}};
    std::string_view value;
    // Tested by position rather than by an empty value, so that "--event=" is an empty event and
    // not a missing value.
    if (eq != std::string_view::npos) {
      if (!spec->takesValue) return usageError("--" + std::string(name) + " takes no value");
      value = body.substr(eq + 1);
    } else if (spec->takesValue) {
      if (i + 1 == args.size()) return usageError("--" + std::string(name) + " needs a value");
      // The next argument is taken whatever it looks like: "--event --json" makes "--json" the
      // event's text. The increment keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (Error err = spec->apply(line.options, value); !err.ok()) return usageError(err.message());
    // Keeps the first such option, which is the one checkComplete names in its message.
    if (spec->serveOnly && serveOnly.empty()) serveOnly = spec->name;
  }
  // When the arguments ran out, function stays empty and checkComplete reports it.
  if (i < args.size()) {
    line.options.function = args[i];
    for (++i; i < args.size(); ++i) {
      const std::string_view arg = args[i];
      // "ozo-invoke fn --json" is refused here, while "ozo-invoke -- fn --json" passes --json on
      // to fn. Options that are not in the table, and "-h", go to the function either way.
      if (!doubleDash && isOwnOption(arg)) {
        // Cuts off any "=value", so the message names just the option.
        const std::string option(arg.substr(0, arg.find('=')));
        return usageError(option + " comes after FUNCTION, where it would go to the function; ozo-invoke's options go "
                          "before FUNCTION (to give " + option + " to the function, put -- before FUNCTION)");
      }
      line.options.functionArgs.emplace_back(arg);
    }
  }
  if (Error err = checkComplete(line.options, serveOnly); !err.ok()) return usageError(err.message());
  return line;
}

Error parseListenAddress(std::string_view text, Options& into) {
  auto bad = [text](std::string_view why) {
    return usage("--serve: \"" + std::string(text) + "\" is not [ADDR:]PORT (" + std::string(why) + ")");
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

Error usePortVariable(const char* value, Options& into) {
  if (value == nullptr || *value == '\0') {
    into.port = 8080;
    return Error();
  }
  const std::string_view text(value);
  const internal::ParsedInt parsed = internal::parseInt64(text);
  if (text.find_first_not_of("0123456789") != std::string_view::npos || !parsed.error.ok() || parsed.value < 1 ||
      parsed.value > 65535) {
    return usage("--serve container: PORT=\"" + std::string(text) + "\" is not a port from 1 to 65535");
  }
  into.port = static_cast<int>(parsed.value);
  return Error();
}

namespace {

// Digits only, at most `maxDigits` of them, as a number.
bool parseDigits(std::string_view text, std::size_t maxDigits, std::uint64_t& into) {
  // The digit limit is what prevents overflow: up to 19 digits always fit in 64 bits, and callers
  // ask for 12 at most.
  if (text.empty() || text.size() > maxDigits) return false;
  into = 0;
  for (const char c : text) {
    // `into` may already hold the digits before the bad character, so callers must not use it
    // after a false return.
    if (c < '0' || c > '9') return false;
    into = into * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  // Units in microseconds; "ms" is tried before "m" and "s".
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ms", 1000}, {"s", 1000000}, {"m", 60000000}, {"h", 3600000000}};
  constexpr std::uint64_t kDayUs = std::uint64_t{24} * 3600 * 1000000;
  // Appended, not concatenated: GCC 12 at -O3 warns of a false overlap in
  // a literal + std::string (-Wrestrict).
  const Error invalid =
      usage(std::string("\"").append(text).append("\" is not a duration from 1ms to a day (e.g. 500ms, 0.5s, 2m, 1h)"));
  std::string_view number = text;
  std::uint64_t unit = 1000000;
  for (const auto& [suffix, scale] : kUnits) {
    if (text.ends_with(suffix)) {
      number = text.substr(0, text.size() - suffix.size());
      unit = scale;
      break;
    }
  }
  // A fraction of up to three digits: thousandths of the unit, exact.
  const std::size_t point = number.find('.');
  std::uint64_t whole = 0;
  std::uint64_t thousandths = 0;
  if (!parseDigits(number.substr(0, point), 12, whole)) return invalid;
  if (point != std::string_view::npos) {
    const std::string_view fraction = number.substr(point + 1);
    if (!parseDigits(fraction, 3, thousandths)) return invalid;
    for (std::size_t digits = fraction.size(); digits < 3; ++digits) thousandths *= 10;
  }
  if (whole > kDayUs / unit) return invalid;
  const std::uint64_t micros = whole * unit + thousandths * (unit / 1000);
  if (micros < 1000 || micros > kDayUs) return invalid;
  return std::chrono::milliseconds((micros + 999) / 1000);
}

Result<std::size_t> parseSize(std::string_view text) {
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"KiB", 1 << 10}, {"MiB", 1 << 20}, {"GiB", 1 << 30}, {"K", 1 << 10}, {"M", 1 << 20}, {"G", 1 << 30}};
  constexpr std::uint64_t kMax = std::uint64_t{1} << 30;
  std::string_view number = text;
  std::uint64_t unit = 1;
  for (const auto& [suffix, scale] : kUnits) {
    if (text.ends_with(suffix)) {
      number = text.substr(0, text.size() - suffix.size());
      unit = scale;
      break;
    }
  }
  std::uint64_t count = 0;
  if (!parseDigits(number, 10, count) || count == 0 || count > kMax / unit) {
    return usage(
        std::string("\"").append(text).append("\" is not a size from 1 byte to 1GiB (e.g. 65536, 64KiB, 8MiB)"));
  }
  return static_cast<std::size_t>(count * unit);
}

// OZO_VERSION is joined to the literals around it by the compiler, so it must be defined as a
// quoted string.
std::string versionText(std::string_view program) { return std::string(program) + " " OZO_VERSION "\n"; }

std::string usageText(std::string_view program) {
  std::string text = "usage: " + std::string(program) + " [options] [--] FUNCTION [ARGS...]\n";
  text += "       " + std::string(program) + " --serve [ADDR:]PORT [options] [--] FUNCTION [ARGS...]\n";
  text += "       " + std::string(program) + " --serve container [options] [--] FUNCTION [ARGS...]\n";
  text += R"(
Runs the function executable FUNCTION (with ARGS) as the service would: one
worker process, fed one request per event over inherited descriptors.
Options go before FUNCTION; "--" or the first argument that is not an option
ends them. One of these options after FUNCTION is an error, unless "--"
comes before FUNCTION: then every argument after it goes to the function.

Events (at least one; run in the order given, each with a fresh request id):
  --event TEXT          the event's bytes; may be given several times
  --event-file PATH     a regular file of at most 128 KiB is one event (one
                        final line feed removed); "-" reads standard input
  --stdin               each line of standard input is one event, sent as
                        soon as it has arrived
  --request-id ID       use ID instead of a random UUID v4 for every request
  --client-context TEXT the requests' ClientContext
  --repeat N            send each event N times to the same worker and print
                        a summary (count, failures, invocations per second,
                        median and p99 latency) instead of a report each;
                        only the first result of each event and the first
                        failure are printed in full

The function (sets the eight YAL_ variables the runtime reads):
  --handler NAME        registered handler to run (default "_default_",
                        which the runtime serves unregistered names with;
                        most functions need --handler)
  --function-name NAME  default: FUNCTION's file name
  --function-version V  default: LATEST
  --function-jev JEV    the function's resource name; default: its name
  --memory MB           default: 128
  --code-root DIR       default: FUNCTION's directory
  --one-descriptor      one socket pair for requests and responses instead
                        of an invoke pipe and a response pipe

Running and reporting:
  --timeout DURATION    per invocation, e.g. 500ms, 0.5s, 2m, 1h; a bare
                        number is seconds (default 30s); on expiry the
                        worker is killed and later events are not sent
  --max-response SIZE   longest response line taken, e.g. 64KiB, 8MiB
                        (default 8MiB); a longer one fails its invocation
  --max-output SIZE     most of the function's stdout and of its stderr
                        shown per invocation (default 1MiB); the rest is
                        counted
  --show-exception-messages
                        UNSAFE, for local runs only: the worker adds an
                        escaping exception's message (what()) to its dump;
                        it may hold the caller's data, and a deployed
                        function never shows it
  --json                print each response line instead of the raw result
  --quiet               no relayed function output and no report lines for
                        invocations that succeed
  --help, -h            this text
  --version             ozo-invoke's version

Standard output has one line per event run: its result and a line feed (an
empty line when it did not succeed), or with --json the response line (null
when there was none). Line N is event N's as long as results hold no line
feed. On standard error: what the function wrote to its stdout and stderr
during the invocation, under "--- stdout of ID ---" and "--- stderr of ID
---", as written; an error response's text under "--- error of ID ---"; then
one report line with the request id, the duration, the outcome and the
worker's peak memory (VmHWM) as last sampled. Text from the worker inside a
report line is escaped: control characters show as \n, \x1b, \u{202e}...

Credentials are read from the environment, never from options, and are not
passed on to the worker's environment; the secret and token are never shown:
  OZO_ACCESS_KEY_ID       the requests' AccessKeyID
  OZO_ACCESS_KEY_SECRET   the requests' AccessKeySecret
  OZO_SECURITY_TOKEN      the requests' SecurityToken
The worker's environment is this one minus every YAL_ variable and the three
above, plus the YAL_ variables for the function. The worker runs in a process
group of its own, which is killed when ozo-invoke is done with it or is
interrupted.

Serving over HTTP (--serve [ADDR:]PORT, on 127.0.0.1 unless ADDR is given;
port 0 picks a free one; "listening on http://ADDR:PORT" goes to standard
error): every POST request is one invocation: its body is the event, the
response's body the result or the error text. These request headers describe
it, each defaulting to the option named:
)";
  for (const ServeHeader& header : kServeHeaders) {
    std::string line = "  " + std::string(header.name);
    line.resize(24, ' ');
    text += line + "--" + std::string(header.option) + "\n";
  }
  text += R"(The response's status and its Ozo-Outcome header tell:
  200 success      500 error (the handler's text)   500 abnormal (stack dump)
  504 timeout      502 worker-died                  502 no-worker
  503 busy, stopping   413 too-large   400, 405 bad-request (405: not POST)
and Ozo-Request-Id names the request. Workers' stdout and stderr lines go to
standard error as "[ID stdout] ..." and "[ID stderr] ...", then one line per
request (the access log: status, outcome, time, client, method, target,
bytes in and out, time queued and invoking, worker, peak memory). SIGINT,
SIGTERM or SIGHUP stops it: the listening socket closes, running invocations
finish, exit status 0; a second one ends it at once (status 128 + signal).
A replaced FUNCTION file is started anew for the next invocations.
  --workers N           warm workers, one invocation each at a time
                        (default 1)
  --queue N             requests that may wait for a free worker (default
                        64); more are answered 503
  --client-timeout DURATION
                        a request not complete this long after its first
                        byte gets 408; a connection idle this long between
                        requests is closed (default 30s)
  --grace DURATION      how long stopping waits for running invocations
                        (default 10s); then their workers are killed; a
                        platform's termination grace must be longer
  --content-type TYPE   the Content-Type of successful results
  --cors ORIGIN         "*" or an origin: preflight OPTIONS requests are
                        answered, and every answer allows that origin
  --http-events         any method and path: each request is an event that
                        describes it, {"method","path","query","headers",
                        "body","isBase64Encoded"}; a result that is an
                        object with a "statusCode" (and "headers", "body",
                        "isBase64Encoded") is the response, any other a 200
  --cloudevents         requests are CloudEvents 1.0 in binary or structured
                        mode: the data is the event, the attributes (a JSON
                        object) the client context; 202 on success, 400
                        naming a missing attribute; with --http-events, other
                        requests are HTTP-shaped events
  --reply-type TYPE     answer a CloudEvent with a binary-mode event of TYPE
                        whose data is the result
--serve container listens on all interfaces on the port in PORT (8080 when
unset), as container platforms expect; GET /healthz answers 200 while the
server runs, GET /readyz 200 once a worker can take a call and 503 while
stopping, in every --serve form, never queued and not logged.

Exit status:
  0  every invocation succeeded (with --serve: stopped by SIGINT or SIGTERM)
  1  an invocation failed or timed out
  2  usage error, including an --event-file that is not a readable regular
     file of at most 128 KiB
  3  the worker died: it ended or was killed during an invocation, ended
     before its input did or badly after it, or could not be started (with
     --serve: the first workers could not be started, or the address not
     bound); or ozo-invoke itself could not go on

Example:
  )";
  text += std::string(program);
  text += R"( --handler echo_handler --event '{"hello":"world"}' \
      build/echo_demo/echo_demo
)";
  return text;
}

}  // namespace ozo::invoke
