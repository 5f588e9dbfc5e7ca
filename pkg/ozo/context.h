// What a handler learns about the invocation it serves.
#ifndef OZO_CONTEXT_H_
#define OZO_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ozo/config.h"

namespace ozo {

// The caller's temporary credential, taken from the request. Present for
// every invocation; all three texts are empty when the request carries none.
// A plain value: copy it to keep it past the invocation.
struct Credential {
  std::string AccessKeyId;
  std::string AccessKeySecret;
  std::string SessionToken;
};

// Describes one invocation.
//
// LIFETIME: a context, every view and pointer obtained from it, and the
// handler's two streams are valid only until the handler's `Handle`
// returns. Keeping any of them past that is a bug that may not crash: the
// streams are handed to the next invocation, so writing through a kept
// `std::ostream&` puts bytes into another caller's result. A handler that
// needs any of it later copies the values (std::string of a view, a copy of
// the Credential); nothing else is needed to keep them. (A function built
// with -fsanitize=address gets streams of its own for each invocation, so
// AddressSanitizer reports a kept stream's use.)
class InvokeContext {
 public:
  virtual ~InvokeContext() = default;

  // The bytes of the request's ClientContext, zero bytes included.
  virtual std::string_view GetClientContext() const = 0;
  // The invocation's credential; may be null for contexts made elsewhere,
  // never null for contexts made by the runtime.
  virtual const Credential* GetCredential() const = 0;
  virtual std::string_view GetFunctionJev() const = 0;
  virtual std::string_view GetFunctionName() const = 0;
  virtual std::string_view GetFunctionVersion() const = 0;
  // The configured memory size in megabytes, unchanged (zero and negative
  // values included).
  virtual std::int64_t GetMemoryLimitMB() const = 0;
  virtual std::string_view GetRequestID() const = 0;

  // When the host may stop the invocation, on std::chrono::steady_clock:
  // the request's FunctionTimeout, a whole number of seconds, counted from
  // the moment the runtime read the request line (time_point::max() when
  // that is further than the clock reaches). None when the request carries
  // no FunctionTimeout, or one that is zero or negative. The runtime itself
  // imposes no limit; this tells a handler how long it has, so that it can
  // stop or save its work first. Contexts that do not override it have none.
  virtual std::optional<std::chrono::steady_clock::time_point> GetDeadline() const {
    return std::nullopt;
  }
};

// Makes the runtime's context for one invocation: identity and memory from
// `config`, which must outlive the context, as must `credential`.
std::unique_ptr<InvokeContext> NewInvokeContext(std::string reqId,
                                                const RuntimeConfig& config,
                                                const Credential& credential,
                                                std::string clientCtx);

}  // namespace ozo

#endif  // OZO_CONTEXT_H_
