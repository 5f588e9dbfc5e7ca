// What the registry of named handlers tells the failure guard.
#ifndef OZO_INTERNAL_REGISTRY_H_
#define OZO_INTERNAL_REGISTRY_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ozo::internal {

// The error text for an invocation that found no handler under `name`:
// its first line names `name` and says nothing is registered under it nor
// under "_default_", the second lists the registered names (sorted, the
// first kListedNames, then how many more), the third says the stack holds
// only the runtime's frames. Names are quoted, escaped and cut at
// kShownNameBytes. Built once per name and set of registrations; a copy of
// it costs each later invocation next to nothing.
std::string noHandlerReport(std::string_view name);

inline constexpr std::size_t kListedNames = 8;
inline constexpr std::size_t kShownNameBytes = 64;

// Appends `name` in double quotes: printable ASCII and well-formed UTF-8
// as they are, a quote or backslash after a backslash, any other byte as
// \xNN. Past `limit` bytes of `name` it stops, closes the quotes and says
// how long the name is.
void appendQuotedName(std::string_view name, std::size_t limit, std::string& out);

// A handler's code, as HandlerRegistration recorded it: the address its
// function starts at and the name it was registered under.
struct HandlerCode {
  std::uintptr_t address;
  std::string name;
};

// Every record so far, in the order made: a later one for the same
// address names it again. Read only once registration is over; the span
// is valid until the next registration.
std::span<const HandlerCode> handlerCodes();

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_REGISTRY_H_
