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

void RequestContext::Refer(std::string_view requestId, const Credential& credential,
                           std::string_view clientContext, Deadline deadline) {
  requestId_ = requestId;
  credential_ = &credential;
  clientContext_ = clientContext;
  deadline_ = deadline;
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

// NewInvokeContext's: a RequestContext over texts of its own.
class OwningContext final : public RequestContext {
 public:
  OwningContext(std::string requestId, const RuntimeConfig& config, const Credential& credential,
                std::string clientContext)
      : RequestContext(config), requestId_(std::move(requestId)), clientContext_(std::move(clientContext)) {
    Refer(requestId_, credential, clientContext_);
  }

 private:
  const std::string requestId_;
  const std::string clientContext_;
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
