// The failure guard around one call of a handler, shared by the client and
// by in-process test helpers so both build responses the same way.
#ifndef OZO_INTERNAL_INVOKE_H_
#define OZO_INTERNAL_INVOKE_H_

#include <string>

#include "ozo/client.h"
#include "ozo/context.h"

namespace ozo::internal {

// Calls `handler` with an input stream reading `event` in place, an output
// that writes into `response.FuncResult` (emptied first, its capacity kept)
// and `context`, and sets `response`'s Success, FuncResult and FuncError
// from the outcome: the output on success, the returned error's
// message on failure, a stack dump when an exception escapes or `handler`
// is null (no handler found). For an escaped exception thrown with
// `throw` during the call, the dump shows the frames from the throw
// site up to the handler; otherwise it shows the guard's own stack, and its
// first line says which. Never throws.
void runHandler(InvokeHandler* handler, std::string& event, const InvokeContext& context,
                InvokeResponse& response) noexcept;

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_INVOKE_H_
