#include "ozo/context.h"

#include <utility>

#include "ozo/internal/request_context.h"

namespace ozo {
namespace internal {

RequestContext::RequestContext(const RuntimeConfig& config)
    : functionJev_(config.FunctionJev()),
      functionName_(config.FunctionName()),
      functionVersion_(config.FunctionVersion()),
      memoryLimit_(config.MemorySize()) {}

void RequestContext::Refer(const Invocation& invocation) {
  request_ = &invocation.request;
  credential_ = &invocation.credential;
  deadline_ = invocation.deadline;
}

RequestContext::Deadline deadlineAfter(std::chrono::steady_clock::time_point readAt,
                                       std::int64_t timeoutSeconds) {
  using Clock = std::chrono::steady_clock;
  if (timeoutSeconds <= 0) return std::nullopt;
  // Whole seconds left before the clock's end; anything at or past it is
  // the end itself rather than an overflow.
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - readAt);
  if (timeoutSeconds > room.count()) return Clock::time_point::max();
  return readAt + std::chrono::seconds(timeoutSeconds);
}

namespace {

// NewInvokeContext's: a RequestContext over a request of its own that
// holds only what the context reports.
class OwningContext final : public RequestContext {
 public:
  OwningContext(std::string requestId, const RuntimeConfig& config, const Credential& credential,
                std::string clientContext)
      : RequestContext(config), request_(requestOf(std::move(requestId), std::move(clientContext))) {
    Refer({.request = request_, .credential = credential, .deadline = std::nullopt});
  }

 private:
  static InvokeRequest requestOf(std::string requestId, std::string clientContext) {
    InvokeRequest request;
    request.RequestID = std::move(requestId);
    request.ClientContext = std::move(clientContext);
    return request;
  }

  const InvokeRequest request_;
};

}  // namespace
}  // namespace internal

std::unique_ptr<InvokeContext> NewInvokeContext(std::string reqId, const RuntimeConfig& config,
                                                const Credential& credential,
                                                std::string clientCtx) {
  return std::make_unique<internal::OwningContext>(std::move(reqId), config, credential,
                                                   std::move(clientCtx));
}

}  // namespace ozo
