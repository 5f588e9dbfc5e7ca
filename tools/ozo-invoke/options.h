// ozo-invoke's command line: what to run, with which events, and how to
// report it. Parsing is pure (no I/O), so it can be tested in-process.
#ifndef OZO_TOOLS_OZO_INVOKE_OPTIONS_H_
#define OZO_TOOLS_OZO_INVOKE_OPTIONS_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ozo/error.h"

namespace ozo::invoke {

// Where one event (or, for kStdin, one event per line) comes from.
enum class EventSource {
  kText,   // --event TEXT: `value` is the event
  kFile,   // --event-file PATH: the file's bytes ("-": standard input's), one final line feed removed
  kStdin,  // --stdin: every line of standard input, each sent as it arrives
};

struct EventSpec {
  EventSource source = EventSource::kText;
  std::string value;  // the text or the path; empty for kStdin
};

// Everything the command line says. Empty strings stand for defaults that
// depend on the function's path; they are filled in when it is resolved.
struct Options {
  std::vector<EventSpec> events;  // in command-line order
  std::string requestId;          // empty: a fresh UUID per invocation
  std::string clientContext;
  std::string handler = "_default_";
  std::string functionName;  // empty: the executable's file name
  std::string functionVersion = "LATEST";
  std::string functionJev;  // empty: the function name
  std::int64_t memoryMB = 128;
  std::string codeRoot;  // empty: the executable's directory
  std::chrono::milliseconds timeout{30000};
  std::int64_t repeat = 1;
  bool json = false;
  bool quiet = false;
  bool oneDescriptor = false;
  // The worker shows escaping exceptions' messages in its dumps (unsafe
  // outside local runs: messages may hold the caller's data).
  bool showExceptionMessages = false;
  // --serve: HTTP requests instead of events from the command line.
  bool serve = false;
  std::string listenAddress = "127.0.0.1";  // numeric IPv4 or IPv6 (without brackets)
  int port = 0;                             // 0: any free port
  // --serve container: on 0.0.0.0, the port from PORT (usePortVariable).
  bool inContainer = false;
  bool httpEvents = false;   // --http-events: requests as events that describe them
  bool cloudEvents = false;  // --cloudevents: CloudEvents over HTTP
  std::string replyType;     // --reply-type: answer a CloudEvent with an event of this type
  std::string contentType;   // --content-type: of successful results; empty: none
  std::string corsOrigin;    // --cors: "*" or an origin; empty: no CORS
  std::int64_t workers = 1;
  std::int64_t queueLimit = 64;             // requests waiting for a free worker
  std::chrono::milliseconds clientTimeout{30000};  // an idle or stalled connection is closed
  std::chrono::milliseconds grace{10000};          // stopping waits this long for running invocations
  std::size_t maxResponse = std::size_t{8} << 20;  // bytes of a response line
  std::size_t maxOutput = std::size_t{1} << 20;    // bytes of each stream shown per invocation
  std::string function;                   // FUNCTION as given
  std::vector<std::string> functionArgs;  // ARGS after it
};

// The request headers --serve reads, each defaulting to the option of the
// same meaning: the one list the endpoint, its help text and README.md's
// list are made from.
struct ServeHeader {
  std::string_view name;
  std::string_view option;  // without "--"
};
inline constexpr ServeHeader kRequestIdHeader{"Ozo-Request-Id", "request-id"};
inline constexpr ServeHeader kClientContextHeader{"Ozo-Client-Context", "client-context"};
inline constexpr ServeHeader kHandlerHeader{"Ozo-Handler", "handler"};
inline constexpr ServeHeader kFunctionNameHeader{"Ozo-Function-Name", "function-name"};
inline constexpr ServeHeader kFunctionVersionHeader{"Ozo-Function-Version", "function-version"};
inline constexpr ServeHeader kFunctionJevHeader{"Ozo-Function-Jev", "function-jev"};
inline constexpr ServeHeader kMemoryHeader{"Ozo-Memory", "memory"};
inline constexpr std::array<ServeHeader, 7> kServeHeaders{kRequestIdHeader,     kClientContextHeader,
                                                          kHandlerHeader,       kFunctionNameHeader,
                                                          kFunctionVersionHeader, kFunctionJevHeader,
                                                          kMemoryHeader};

// What the command line asks for. `error` is set only for kUsageError.
struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kUsageError };
  Action action = Action::kRun;
  Options options;
  std::string error;
};

// Parses the arguments after argv[0]. Options come before FUNCTION; "--"
// or the first argument that is not an option ends them, and everything
// after FUNCTION is the function's own argv. Without "--", an argument
// after FUNCTION that is one of ozo-invoke's own options is an error,
// since it was most likely meant for ozo-invoke.
CommandLine parseCommandLine(std::span<const char* const> args);

// "PORT" (on 127.0.0.1), "ADDR:PORT" or "[IPV6]:PORT"; "localhost" is
// 127.0.0.1. Sets `listenAddress` and `port`.
Error parseListenAddress(std::string_view text, Options& into);

// --serve container's port from the value of PORT (`value`, null when
// unset): 8080 when unset or empty, else 1 to 65535. Sets `port`.
Error usePortVariable(const char* value, Options& into);

// A number with a unit, ms, s, m or h (a bare number is seconds), with a
// decimal fraction if need be: "500ms", "0.5s", "2", "1h". Rounded up to
// whole milliseconds; from 1ms to a day.
Result<std::chrono::milliseconds> parseDuration(std::string_view text);

// A number of bytes, or of KiB, MiB or GiB with that unit ("K", "M" and
// "G" alike): from 1 byte to 1 GiB.
Result<std::size_t> parseSize(std::string_view text);

// The --help text, naming the program as `program`; lines fit 80 columns.
std::string usageText(std::string_view program);

// The --version line.
std::string versionText(std::string_view program);

}  // namespace ozo::invoke

#endif  // OZO_TOOLS_OZO_INVOKE_OPTIONS_H_
