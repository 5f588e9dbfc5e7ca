#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "ozo/ozo.h"

namespace {

// Credentials are confirmed as present, never shown.
constexpr std::string_view kMask = "******";

// Answers every invocation with its own event, after logging what the
// invocation was told about itself.
class EchoHandler final : public ozo::InvokeHandler {
 public:
  ozo::Error Handle(std::istream& input, std::ostream& output,
                    const ozo::InvokeContext& context) override {
    // Built by hand rather than through Logf: request IDs may hold zero
    // bytes, which %s would cut short.
    std::string line;
    line.append("reqid=").append(context.GetRequestID());
    line.append(", jev=").append(context.GetFunctionJev());
    line.append(", name=").append(context.GetFunctionName());
    line.append(", ver=").append(context.GetFunctionVersion());
    line.append(", mem=").append(std::to_string(context.GetMemoryLimitMB())).append("\n");
    ozo::Log(line);
    if (const ozo::Credential* credential = context.GetCredential(); credential != nullptr) {
      line.clear();
      line.append("ak=").append(credential->AccessKeyId);
      line.append(", sk=").append(kMask).append(", token=").append(kMask).append("\n");
      ozo::Log(line);
    }
    // Inserting an empty streambuf counts as a failure; an empty event is
    // simply an empty result.
    using Traits = std::istream::traits_type;
    if (Traits::eq_int_type(input.rdbuf()->sgetc(), Traits::eof())) return {};
    output << input.rdbuf();
    if (!output) return ozo::Error("copy event to result: stream failed");
    return {};
  }
};

[[maybe_unused]] const bool gRegistered = [] {
  ozo::RegisterNamedHandler("echo_handler", std::make_unique<EchoHandler>());
  return true;
}();

}  // namespace
