// Runs a function's events through one worker process and reports each
// invocation, as ozo-invoke's command line asked.
#ifndef OZO_TOOLS_OZO_INVOKE_INVOKER_H_
#define OZO_TOOLS_OZO_INVOKE_INVOKER_H_

#include <ostream>

#include "tools/ozo-invoke/options.h"

namespace ozo::invoke {

// ozo-invoke's exit statuses.
inline constexpr int kExitSucceeded = 0;
inline constexpr int kExitFailed = 1;      // an invocation failed or timed out
inline constexpr int kExitUsage = 2;       // bad command line or unusable event file
inline constexpr int kExitWorkerDied = 3;  // died mid-invocation, ended badly, or never started

// Reads the events (standard input from descriptor `in` for --stdin and
// --event-file -, a line at a time as it arrives), runs them, writes
// results to `out` and relayed output and reports to `err`. Returns the
// exit status. Credentials come from the process environment. While the
// worker runs, SIGINT, SIGTERM and SIGHUP kill its process group before
// they end ozo-invoke.
int runInvocations(const Options& options, int in, std::ostream& out, std::ostream& err);

}  // namespace ozo::invoke

#endif  // OZO_TOOLS_OZO_INVOKE_INVOKER_H_
