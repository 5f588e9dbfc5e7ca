// The context the client gives its handler: views of the request it serves.
#ifndef OZO_INTERNAL_REQUEST_CONTEXT_H_
#define OZO_INTERNAL_REQUEST_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ozo/client.h"
#include "ozo/config.h"
#include "ozo/context.h"

namespace ozo::internal {

// An InvokeContext that copies nothing: it views the request and the
// credential given to Refer(), which must stay in place while it is used,
// and the configuration, which must outlive it. One serves every
// invocation of a client, referred anew to each request, so an invocation
// costs neither an allocation nor a copy of its texts. Its getters are
// called only after a first Refer().
class RequestContext : public InvokeContext {
 public:
  explicit RequestContext(const RuntimeConfig& config);

  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // The invocation a context describes: the request whose RequestID and
  // ClientContext it reports, its credential and its deadline.
  struct Invocation {
    const InvokeRequest& request;
    const Credential& credential;
    Deadline deadline;
  };

  void Refer(const Invocation& invocation);

  std::string_view GetClientContext() const override { return request_->ClientContext; }
  const Credential* GetCredential() const override { return credential_; }
  std::string_view GetFunctionJev() const override { return functionJev_; }
  std::string_view GetFunctionName() const override { return functionName_; }
  std::string_view GetFunctionVersion() const override { return functionVersion_; }
  std::int64_t GetMemoryLimitMB() const override { return memoryLimit_; }
  std::string_view GetRequestID() const override { return request_->RequestID; }
  Deadline GetDeadline() const override { return deadline_; }

 private:
  const std::string_view functionJev_;
  const std::string_view functionName_;
  const std::string_view functionVersion_;
  const std::int64_t memoryLimit_;
  const InvokeRequest* request_ = nullptr;
  const Credential* credential_ = nullptr;
  Deadline deadline_;
};

// The deadline of a request read at `readAt` whose FunctionTimeout is
// `timeoutSeconds`: none unless positive, saturating at time_point::max().
RequestContext::Deadline deadlineAfter(std::chrono::steady_clock::time_point readAt,
                                       std::int64_t timeoutSeconds);

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_REQUEST_CONTEXT_H_
