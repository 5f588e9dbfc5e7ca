// The failure guard around one call of a handler, shared by the client and
// by in-process test helpers so both build responses the same way.
#ifndef OZO_INTERNAL_INVOKE_H_
#define OZO_INTERNAL_INVOKE_H_

#include <span>
#include <streambuf>
#include <string>
#include <string_view>

#include "ozo/client.h"
#include "ozo/context.h"

namespace ozo::internal {

// Calls `handler` with an input stream reading `event` in place, an output
// stream writing to `result` and `context`, and sets response.Success and
// response.FuncError from the outcome: success, the returned error's
// message on failure, a stack dump when an exception escapes. What reached
// `result` is the caller's to drop when the invocation failed. An escaped
// exception's dump starts with the line "exception of type T", T its
// dynamic type demangled. For one thrown with `throw` during the call, the
// dump then shows the frames from the throw site up to the handler;
// otherwise the guard's own stack, and its heading says which. The
// exception's message is never shown, unless the process was started with
// OZO_UNSAFE_EXCEPTION_MESSAGES=1 (read once), a local debugging opt-in
// (ozo-invoke --show-exception-messages) that must never reach a deployed
// function: then a std::exception's what() follows the type line, as
// `message: "..."`, escaped on one line and cut after 1024 bytes. Never
// throws.
void runHandler(InvokeHandler& handler, std::span<char> event, const InvokeContext& context,
                std::streambuf& result, InvokeResponse& response) noexcept;

// Sets `response` as failed for an invocation that found no handler under
// `name` (nor under "_default_"): the error says so and what is registered
// (see noHandlerReport). Never throws.
void failNoHandler(std::string_view name, InvokeResponse& response) noexcept;

// A handler's output collected as text: appends to `bytes`, which must
// outlive it. Reports its position (tellp) and nothing else seeks.
class StringOutput final : public std::streambuf {
 public:
  explicit StringOutput(std::string& bytes) : bytes_(bytes) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;

 private:
  std::string& bytes_;
};

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_INVOKE_H_
