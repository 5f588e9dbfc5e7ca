// Unit-testing handlers in-process, without pipes or processes: run a
// handler on an event and get the response exactly as the runtime would
// build it, failure guard and registry lookup included. Part of the
// `ozo::testing` library; link it into test executables only.
#ifndef OZO_TESTING_H_
#define OZO_TESTING_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ozo/client.h"
#include "ozo/context.h"
#include "ozo/register.h"

namespace ozo {

// One invocation as a test describes it: the event and everything the
// handler's InvokeContext reports. Every field has a usable default; the
// credential is present (all texts empty) unless the test fills it in.
struct TestInvocation {
  std::string event;
  std::string requestId = "test-request-id";
  std::string functionJev;
  std::string functionName = "test-function";
  std::string functionVersion = "1";
  std::int64_t memoryMB = 128;
  Credential credential;
  std::string clientContext;
  // What GetDeadline reports; none by default, as for a request without a
  // FunctionTimeout. For the runtime's reading of FunctionTimeout = 7:
  // std::chrono::steady_clock::now() + std::chrono::seconds(7).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Runs `handler` once on `invocation` as the runtime runs a request: the
// response's RequestID is invocation.requestId; Success, FuncResult and
// FuncError are the handler's output on success, its error message on a
// returned failure, and a stack dump (the exception's message left out)
// when an exception escapes, which never leaves this call. The handler sees
// a context that is valid only during the call, as under the runtime.
InvokeResponse InvokeForTest(InvokeHandler& handler, const TestInvocation& invocation);

// As above for a function or lambda, wrapped as HandlerRegistration would.
template <HandlerFunction F>
InvokeResponse InvokeForTest(F function, const TestInvocation& invocation) {
  FunctionHandler<F> handler(std::move(function));
  return InvokeForTest(static_cast<InvokeHandler&>(handler), invocation);
}

// Runs the handler registered under `name` as the runtime would with
// YAL_USER_FUNCTION_HANDLER=`name`: the handler under "_default_" serves an
// unknown name, and with neither the response is the runtime's abnormal
// failure: Success false, and an error whose first line says no handler
// was found under `name`, whose second lists what is registered.
InvokeResponse InvokeNamedForTest(std::string_view name, const TestInvocation& invocation);

// The response line the runtime would write for `response`, line feed
// included: compact JSON, "result" and "error" only when not empty.
std::string ResponseLine(const InvokeResponse& response);

}  // namespace ozo

#endif  // OZO_TESTING_H_
