#include "ozo/config.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "ozo/internal/parse_int.h"

namespace ozo {
namespace {

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

RuntimeConfig::RuntimeConfig(std::int64_t invokePipe, std::int64_t responsePipe,
                             std::string userCodeRoot, std::string functionJev,
                             std::string functionName, std::string functionVer,
                             std::int64_t memorySize, std::string handler)
    : invokePipe(invokePipe),
      responsePipe(responsePipe),
      userCodeRoot(std::move(userCodeRoot)),
      functionJev(std::move(functionJev)),
      functionName(std::move(functionName)),
      functionVer(std::move(functionVer)),
      memorySize(memorySize),
      handler(std::move(handler)) {}

Result<RuntimeConfig> NewRuntimeConfig() {
  static constexpr char kInvokePipe[] = "YAL_OZO_INVOKE_PIPE";
  const internal::ParsedInt invoke = internal::parseInt64(envText(kInvokePipe));
  if (!invoke.error.ok()) {
    return Error("parse " + std::string(kInvokePipe) + " error: " + invoke.error.message(),
                 ErrorCode::kInvalidConfig);
  }
  // Without a usable response descriptor, one descriptor serves both ways.
  const internal::ParsedInt response = internal::parseInt64(envText("YAL_OZO_RESPONSE_PIPE"));
  const std::int64_t responsePipe = response.error.ok() ? response.value : invoke.value;
  // A bad memory size is not fatal: the parser's value (0 or a limit) stands.
  const std::int64_t memorySize = internal::parseInt64(envText("YAL_USER_FUNCTION_MEMSIZE")).value;

  return RuntimeConfig(invoke.value, responsePipe, envText("YAL_USER_CODE_ROOT"),
                       envText("YAL_USER_FUNCTION_JEV"), envText("YAL_USER_FUNCTION_NAME"),
                       envText("YAL_USER_FUNCTION_VERSION"), memorySize,
                       envText("YAL_USER_FUNCTION_HANDLER"));
}

}  // namespace ozo
