#include "ozo/testing.h"

#include "ozo/config.h"
#include "ozo/internal/invoke.h"
#include "ozo/internal/request_context.h"
#include "ozo/internal/wire.h"

namespace ozo {
namespace {

// No descriptors: the configuration only carries the function's identity
// into the context, as the runtime's does.
RuntimeConfig configFor(std::string_view handlerName, const TestInvocation& invocation) {
  return RuntimeConfig(-1, -1, std::string(), invocation.functionJev, invocation.functionName,
                       invocation.functionVersion, invocation.memoryMB, std::string(handlerName));
}

// The same steps as the client's, over the same context type and failure
// guard, so a test cannot see a response the runtime would not send.
InvokeResponse invoke(InvokeHandler* handler, std::string_view handlerName,
                      const TestInvocation& invocation) {
  const RuntimeConfig config = configFor(handlerName, invocation);
  InvokeResponse response;
  response.RequestID = invocation.requestId;
  InvokeRequest request;
  request.RequestID = invocation.requestId;
  request.ClientContext = invocation.clientContext;
  internal::RequestContext context(config);
  context.Refer({.request = request, .credential = invocation.credential, .deadline = invocation.deadline});
  std::string event = invocation.event;
  internal::StringOutput result(response.FuncResult);
  if (handler != nullptr) {
    internal::runHandler(*handler, event, context, result, response);
  } else {
    internal::failNoHandler(handlerName, response);
  }
  if (!response.Success) response.FuncResult.clear();
  return response;
}

}  // namespace

InvokeResponse InvokeForTest(InvokeHandler& handler, const TestInvocation& invocation) {
  return invoke(&handler, std::string_view(), invocation);
}

InvokeResponse InvokeNamedForTest(std::string_view name, const TestInvocation& invocation) {
  return invoke(GetInvokeHandler(name), name, invocation);
}

std::string ResponseLine(const InvokeResponse& response) {
  std::string line;
  internal::encodeResponse(response, line);
  return line;
}

}  // namespace ozo
