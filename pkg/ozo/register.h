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
// The stack dumps the worker makes name a handler's frames after the name
// it is registered under, with file and line as usual: the lambda above
// reads `handler "lower"`, OZO_HANDLER's `handler "title"`, and a function
// named otherwise than its handler adds its name: `handler "upper"
// (Upper)`. This holds for every registration through HandlerRegistration
// (both macros use it) of a function or of a function object with one,
// non-template `operator()`; a generic lambda keeps its own name. It costs
// one record per registration at start-up and nothing per invocation.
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

#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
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

namespace internal {

// Where the code of a HandlerFunction starts, for stack dumps to know it;
// 0 where no single function runs it (a generic lambda). A pointer to a
// non-virtual member function holds the function's address in its first
// word under the Itanium C++ ABI, which GCC and Clang follow on Linux.
template <typename F>
std::uintptr_t handlerCodeAddress(const F& function) noexcept {
  if constexpr (std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>) {
    return reinterpret_cast<std::uintptr_t>(function);
  } else if constexpr (requires { &F::operator(); } && !std::is_polymorphic_v<F>) {
    const auto member = &F::operator();
    static_assert(sizeof member >= sizeof(std::uintptr_t));
    std::uintptr_t address = 0;
    std::memcpy(&address, &member, sizeof address);
    return address;
  } else {
    return 0;
  }
}

// Records that the code at `address` runs the handler registered as
// `name`, so that dumps name its frames so. Never throws; a record it could
// not keep only leaves the frames their own names.
void NameHandlerCode(std::string_view name, std::uintptr_t address) noexcept;

}  // namespace internal

// Registers a handler when constructed; meant for namespace-scope objects.
// Same rules as RegisterNamedHandler: a later registration under the same
// name replaces the earlier one, and all must happen before `Main` runs.
// The object holds nothing; destroying it leaves the handler registered.
class HandlerRegistration {
 public:
  template <HandlerFunction F>
  HandlerRegistration(std::string name, F function) {
    if (const std::uintptr_t code = internal::handlerCodeAddress(function); code != 0) {
      internal::NameHandlerCode(name, code);
    }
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
// source line. Its frames in stack dumps are `handler "name"`.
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
// Its frames in stack dumps are `handler "title"`, as all registered ones.
// `name` is an identifier, as handler names in lower snake case are. The
// function has internal linkage; the file's own code may call it.
#define OZO_HANDLER(name)                                                                  \
  static ::ozo::Error name(std::istream&, std::ostream&, const ::ozo::InvokeContext&);     \
  [[maybe_unused]] static const ::ozo::HandlerRegistration OZO_REGISTER_HANDLER_CONCAT_(   \
      ozoHandlerRegistration_, name)(#name, &name);                                        \
  static ::ozo::Error name

#endif  // OZO_REGISTER_H_
