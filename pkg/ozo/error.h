// Errors as values: every fallible operation of the runtime returns an
// `Error` (or a `Result<T>`), never throws across the library's interface.
#ifndef OZO_ERROR_H_
#define OZO_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ozo {

// What kind of failure an `Error` reports. Callers branch on the code, never
// on the message text.
enum class ErrorCode : std::uint8_t {
  kOk = 0,          // no error
  kEndOfInput,      // the input ended; message "EOF"
  kSystem,          // a system call failed; see Error::sys_errno()
  kInvalidConfig,   // the environment does not describe a usable worker
  kMessageTooLong,  // a request line does not fit the line buffer
  kDecode,          // a request line is not a valid request
  kEncode,          // a response could not be encoded
  kHandler,         // returned by a handler; the message is the author's
  kUsage,           // a tool's command line or an option's value is not usable
};

// A failure with a message, or none. A default-constructed `Error` is
// success; any other code is a failure, even with an empty message (a handler
// may fail without saying why). Cheap to move; copying copies the message.
class [[nodiscard]] Error {
 public:
  constexpr Error() noexcept = default;
  // A handler's failure: `message` becomes the invocation's error text.
  explicit Error(std::string message, ErrorCode code = ErrorCode::kHandler)
      : code_(code == ErrorCode::kOk ? ErrorCode::kHandler : code),
        message_(std::move(message)) {}

  bool ok() const noexcept { return code_ == ErrorCode::kOk; }
  ErrorCode code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  // The errno behind a kSystem error; 0 for every other code.
  int sys_errno() const noexcept { return errno_; }

  // Builds a kSystem error "<op> <name>: <description>", the description
  // being the system's own text for `err` in lower case, as in
  // "read invoke-pipe: bad file descriptor".
  static Error FromErrno(std::string_view op, std::string_view name, int err);

 private:
  ErrorCode code_ = ErrorCode::kOk;
  int errno_ = 0;
  std::string message_;
};

// The end of input: code kEndOfInput, message "EOF".
Error EndOfInput();

// A value of type T, or the error that prevented it. Holding an ok `Error`
// is a programming mistake and is turned into a kHandler error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    if (std::get<1>(state_).ok()) state_.template emplace<1>(Error(std::string()));
  }

  bool ok() const noexcept { return state_.index() == 0; }
  // The error; an ok Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(state_); }

  // Access to the value; only valid when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace ozo

#endif  // OZO_ERROR_H_
