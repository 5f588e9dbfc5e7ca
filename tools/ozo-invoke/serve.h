// ozo-invoke --serve: a local HTTP endpoint in front of a pool of warm
// workers. Every POST request is one invocation: its body is the event,
// its headers may name the request id, the client context and the
// function's description, and the response carries the result or the
// reason it has none. For container platforms (platform.h) it answers
// /healthz and /readyz itself, and with --http-events or --cloudevents
// takes any method and path, mapping requests to events and results to
// answers.
#ifndef OZO_TOOLS_OZO_INVOKE_SERVE_H_
#define OZO_TOOLS_OZO_INVOKE_SERVE_H_

#include "tools/ozo-invoke/options.h"

namespace ozo::invoke {

// Serves until SIGINT or SIGTERM, logging to standard error, and returns
// the exit status: 0 after a stop by signal, 3 when the first workers
// could not be started or the address could not be bound.
int runServer(const Options& options);

}  // namespace ozo::invoke

#endif  // OZO_TOOLS_OZO_INVOKE_SERVE_H_
