// The function's configuration, as the host describes it in the environment.
#ifndef OZO_CONFIG_H_
#define OZO_CONFIG_H_

#include <cstdint>
#include <string>

#include "ozo/error.h"

namespace ozo {

// Where requests come from and go to, and what the deployed function is.
// Immutable once made; `Main` makes one per process and every invocation
// context reads it for the rest of the process. Text fields hold the
// variables' values byte for byte (unset and empty are both empty).
class RuntimeConfig {
 public:
  RuntimeConfig(std::int64_t invokePipe, std::int64_t responsePipe,
                std::string userCodeRoot, std::string functionJev,
                std::string functionName, std::string functionVer,
                std::int64_t memorySize, std::string handler);

  // Descriptor requests are read from (YAL_OZO_INVOKE_PIPE).
  std::int64_t InvokePipe() const noexcept { return invokePipe; }
  // Descriptor responses are written to (YAL_OZO_RESPONSE_PIPE); equal to
  // InvokePipe() when one descriptor serves both directions.
  std::int64_t ResponsePipe() const noexcept { return responsePipe; }
  const std::string& UserCodeRoot() const noexcept { return userCodeRoot; }
  const std::string& FunctionJev() const noexcept { return functionJev; }
  const std::string& FunctionName() const noexcept { return functionName; }
  const std::string& FunctionVersion() const noexcept { return functionVer; }
  // Memory granted to the function in megabytes, unconverted
  // (YAL_USER_FUNCTION_MEMSIZE; 0 when unset or malformed).
  std::int64_t MemorySize() const noexcept { return memorySize; }
  // Name the handler to run is registered under (YAL_USER_FUNCTION_HANDLER).
  const std::string& Handler() const noexcept { return handler; }

 private:
  std::int64_t invokePipe;
  std::int64_t responsePipe;
  std::string userCodeRoot;
  std::string functionJev;
  std::string functionName;
  std::string functionVer;
  std::int64_t memorySize;
  std::string handler;
};

// Reads the eight YAL_ variables. Fails (kInvalidConfig) only when
// YAL_OZO_INVOKE_PIPE is not a valid base-10 64-bit integer, with the message
// `parse YAL_OZO_INVOKE_PIPE error: parsing "<value>": invalid syntax` (or
// `value out of range`). Descriptor numbers are not checked here.
Result<RuntimeConfig> NewRuntimeConfig();

}  // namespace ozo

#endif  // OZO_CONFIG_H_
