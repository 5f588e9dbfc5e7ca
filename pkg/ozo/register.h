// One-line registration of a handler written as a plain function or lambda.
//
//   ozo::Error Upper(std::istream& in, std::ostream& out, const ozo::InvokeContext& ctx);
//   static const ozo::HandlerRegistration kUpper("upper", &Upper);
//   OZO_HANDLER(title)(std::istream& in, std::ostream& out, const ozo::InvokeContext& ctx) {
//     ...
//   }
//   OZO_REGISTER_HANDLER("lower", [](std::istream& in, std::ostream& out,
//                                    const ozo::InvokeContext& ctx) -> ozo::Error { ... });
//
// Stack dumps name a frame after its function: `Upper` and `title` above
// read as themselves, a lambda as the variable OZO_REGISTER_HANDLER holds
// it in (ozoHandlerRegistration_ and the line).
//
// Registration runs during static initialisation and is safe there: the
// registry is created on first use, before `main`. Static archives: the
// linker takes an object out of an archive only when something else needs
// one of its symbols, and nothing refers to a registration. Compile the
// files that register handlers into the executable itself (its own sources,
// or an OBJECT library), never into a static library, or their handlers
// silently go missing.
#ifndef OZO_REGISTER_H_
#define OZO_REGISTER_H_

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "ozo/client.h"
#include "ozo/context.h"
#include "ozo/error.h"

namespace ozo {

// What a function or lambda must be to serve as a handler: callable as
// `f(input, output, context)` and returning an ozo::Error, with the same
// contract as InvokeHandler::Handle.
template <typename F>
concept HandlerFunction =
    std::is_invocable_r_v<Error, F&, std::istream&, std::ostream&, const InvokeContext&>;

// An InvokeHandler that calls a stored function object. Owns its copy of
// the function; the runtime calls it one invocation at a time.
template <HandlerFunction F>
class FunctionHandler final : public InvokeHandler {
 public:
  explicit FunctionHandler(F function) : function_(std::move(function)) {}

  Error Handle(std::istream& input, std::ostream& output, const InvokeContext& context) override {
    return function_(input, output, context);
  }

 private:
  F function_;
};

// Registers a handler when constructed; meant for namespace-scope objects.
// Same rules as RegisterNamedHandler: a later registration under the same
// name replaces the earlier one, and all must happen before `Main` runs.
// The object holds nothing; destroying it leaves the handler registered.
class HandlerRegistration {
 public:
  template <HandlerFunction F>
  HandlerRegistration(std::string name, F function) {
    RegisterNamedHandler(std::move(name),
                         std::make_unique<FunctionHandler<F>>(std::move(function)));
  }

  HandlerRegistration(std::string name, std::unique_ptr<InvokeHandler> handler) {
    RegisterNamedHandler(std::move(name), std::move(handler));
  }

  HandlerRegistration(const HandlerRegistration&) = delete;
  HandlerRegistration& operator=(const HandlerRegistration&) = delete;
};

}  // namespace ozo

#define OZO_REGISTER_HANDLER_CONCAT_(a, b) a##b
#define OZO_REGISTER_HANDLER_NAME_(line) OZO_REGISTER_HANDLER_CONCAT_(ozoHandlerRegistration_, line)

// Registers a HandlerFunction under `name` at namespace scope. The
// function may be a lambda whose body holds commas. At most one use per
// source line.
#define OZO_REGISTER_HANDLER(name, ...)                    \
  [[maybe_unused]] static const ::ozo::HandlerRegistration \
      OZO_REGISTER_HANDLER_NAME_(__LINE__)(name, __VA_ARGS__)

// Defines a handler function called `name` and registers it under "name",
// at namespace scope; the parameters and the body follow:
//
//   OZO_HANDLER(title)(std::istream& in, std::ostream& out, const ozo::InvokeContext& ctx) {
//     ...
//     return {};
//   }
//
// Its frames in stack dumps are `title(...)`, named after the handler.
// `name` is an identifier, as handler names in lower snake case are. The
// function has internal linkage; the file's own code may call it.
#define OZO_HANDLER(name)                                                                  \
  static ::ozo::Error name(std::istream&, std::ostream&, const ::ozo::InvokeContext&);     \
  [[maybe_unused]] static const ::ozo::HandlerRegistration OZO_REGISTER_HANDLER_CONCAT_(   \
      ozoHandlerRegistration_, name)(#name, &name);                                        \
  static ::ozo::Error name

#endif  // OZO_REGISTER_H_
