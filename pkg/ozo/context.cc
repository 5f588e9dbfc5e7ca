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
                           std::string_view clientContext) {
  requestId_ = requestId;
  credential_ = &credential;
  clientContext_ = clientContext;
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
