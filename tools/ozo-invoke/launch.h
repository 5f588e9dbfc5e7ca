// What starting a function's workers and making its requests take, shared
// by the one-shot invoker and the server: the executable found as a shell
// would find it, the function's description and the workers' environment
// from the options, credentials from the process environment only, fresh
// request ids, and the texts reports are made of.
#ifndef OZO_TOOLS_OZO_INVOKE_LAUNCH_H_
#define OZO_TOOLS_OZO_INVOKE_LAUNCH_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/worker.h"
#include "ozo/client.h"
#include "ozo/error.h"
#include "tools/ozo-invoke/options.h"

namespace ozo::invoke {

// The requests' credential, read from OZO_ACCESS_KEY_ID,
// OZO_ACCESS_KEY_SECRET and OZO_SECURITY_TOKEN; never from options.
struct Credentials {
  std::string accessKeyId;
  std::string accessKeySecret;
  std::string securityToken;
};
Credentials credentialsFromEnvironment();

// A random UUID v4, as the default request id.
Result<std::string> randomUuid();

// `name` itself when it holds a slash (an error when it is a directory),
// else the first executable file of that name in PATH; the error for a
// name not found says how to name a file outside PATH.
Result<std::string> resolveExecutable(const std::string& name);

// The function the options describe, with the defaults that depend on the
// executable's path filled in.
host::FunctionDescription describeFunction(const Options& options, const std::string& executable);

// How to start a worker of `executable` serving `function`: argv from the
// options, the transport they ask for, and this process's environment less
// every YAL_ variable and the credentials, plus the function's YAL_ values.
host::WorkerOptions workerOptions(const Options& options, const std::string& executable,
                                  const host::FunctionDescription& function);

// What one request is made of, named at the call (designated
// initialisers) so that its adjacent texts cannot change places. The views
// and references need to live only until makeRequest returns.
struct RequestParts {
  std::string_view id;
  std::string_view event;
  std::string_view clientContext;
  const Credentials& credentials;
  const host::FunctionDescription& function;
  std::chrono::milliseconds timeout;
};

// The request of `parts`: its texts copied, the function's resource name
// as FunctionJev and the timeout in whole seconds (rounded up).
InvokeRequest makeRequest(const RequestParts& parts);

// Why an encoded request line of `lineBytes` bytes (line feed included)
// cannot be sent, or empty when a worker accepts it.
std::string lineTooLong(std::size_t lineBytes);

// "exited with status 7", "was killed by signal 9 (Killed)".
std::string describeExit(const host::ExitStatus& status);
// "1.073 ms"
std::string formatMilliseconds(std::chrono::microseconds duration);
// "500 ms", "10 s"
std::string formatDuration(std::chrono::milliseconds duration);
// "1.6 MiB"
std::string formatMemory(std::int64_t kib);
// "512 bytes", "1048576 bytes (1.0 MiB)"
std::string formatBytes(std::uint64_t bytes);

// `text` with what could rewrite a terminal line made visible: control
// characters as \n, \r, \t or \xNN, bytes that are not UTF-8 as \xNN,
// C1 controls and the bidirectional and line-separating marks as \u{XXXX},
// and the backslash itself as \\.
std::string visible(std::string_view text);

}  // namespace ozo::invoke

#endif  // OZO_TOOLS_OZO_INVOKE_LAUNCH_H_
