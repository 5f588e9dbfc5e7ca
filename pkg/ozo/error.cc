#include "ozo/error.h"

#include <cctype>
#include <cstring>

namespace ozo {

Error Error::FromErrno(std::string_view op, std::string_view name, int err) {
  // strerrordesc_np is thread-safe and never localised, so the text is the
  // same on every host.
  const char* description = strerrordesc_np(err);
  std::string message;
  message.reserve(op.size() + name.size() + 48);
  message.append(op).append(" ").append(name).append(": ");
  if (description == nullptr) {
    message.append("errno ").append(std::to_string(err));
  } else {
    for (const char* p = description; *p != '\0'; ++p) {
      message.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
    }
  }
  Error error(std::move(message), ErrorCode::kSystem);
  error.errno_ = err;
  return error;
}

Error EndOfInput() { return Error("EOF", ErrorCode::kEndOfInput); }

}  // namespace ozo
