#include "ozo/context.h"

#include <utility>

namespace ozo {
namespace internal {

// The runtime's context: owns the per-invocation texts, refers to the
// process-wide configuration and to the invocation's credential.
class ozoInvokeContext final : public InvokeContext {
 public:
  ozoInvokeContext(std::string reqId, const RuntimeConfig& config,
                   const Credential& credential, std::string clientCtx)
      : requestId(std::move(reqId)),
        functionJev(config.FunctionJev()),
        functionName(config.FunctionName()),
        functionVer(config.FunctionVersion()),
        memoryLimit(config.MemorySize()),
        credential(credential),
        clientContext(std::move(clientCtx)) {}

  std::string_view GetClientContext() const override { return clientContext; }
  const Credential* GetCredential() const override { return &credential; }
  std::string_view GetFunctionJev() const override { return functionJev; }
  std::string_view GetFunctionName() const override { return functionName; }
  std::string_view GetFunctionVersion() const override { return functionVer; }
  std::int64_t GetMemoryLimitMB() const override { return memoryLimit; }
  std::string_view GetRequestID() const override { return requestId; }

 private:
  const std::string requestId;
  // Views of the configuration, which outlives every context: no copies.
  const std::string_view functionJev;
  const std::string_view functionName;
  const std::string_view functionVer;
  const std::int64_t memoryLimit;
  const Credential& credential;
  const std::string clientContext;
};

}  // namespace internal

std::unique_ptr<InvokeContext> NewInvokeContext(std::string reqId, const RuntimeConfig& config,
                                                const Credential& credential,
                                                std::string clientCtx) {
  return std::make_unique<internal::ozoInvokeContext>(std::move(reqId), config, credential,
                                                      std::move(clientCtx));
}

}  // namespace ozo
