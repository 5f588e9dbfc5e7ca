#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <ozo/ozo.h>

namespace {

// Remembers the previous invocation. The context and the credential are
// valid only during Handle, so what outlives the call is copied.
class Session final : public ozo::InvokeHandler {
 public:
  ozo::Error Handle(std::istream&, std::ostream& output,
                    const ozo::InvokeContext& context) override {
    if (previousRequest_) output << "previous: " << *previousRequest_;
    previousRequest_ = std::string(context.GetRequestID());  // a copy, not a view
    if (const ozo::Credential* credential = context.GetCredential()) {
      previousCaller_ = *credential;  // Credential is a plain value
    }
    if (context.GetMemoryLimitMB() < 64) {
      // A bug, not a bad request: the response carries a stack dump.
      throw std::logic_error("deployed with too little memory");
    }
    return {};
  }

 private:
  std::optional<std::string> previousRequest_;
  std::optional<ozo::Credential> previousCaller_;
};

const ozo::HandlerRegistration kSession("session", std::make_unique<Session>());

}  // namespace
