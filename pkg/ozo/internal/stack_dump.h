// Human-readable dumps of stacks, for failed responses.
#ifndef OZO_INTERNAL_STACK_DUMP_H_
#define OZO_INTERNAL_STACK_DUMP_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ozo::internal {

// A multi-line dump of the calling thread's stack, innermost frame first:
// the line `heading`, then one line per frame with its address, demangled
// function name and, where debug information exists, source file and line.
// `skip` drops that many frames of the caller's own (this function's frame
// is never shown). Captures and symbolises only when called, so the
// success path pays nothing. Never throws: on failure the dump says it
// could not be made.
std::string stackDump(std::string_view heading, std::size_t skip = 0) noexcept;

// `name` demangled as the C++ ABI spells it (a symbol, or a type_info's
// name), or unchanged when it is not a mangled name; empty for null.
std::string demangled(const char* name);

// A demangled function name as a dump shows it: unchanged up to 1000
// bytes; a longer one (deep template instantiations) has each template
// argument list longer than 40 bytes, nested ones with it, written as
// <...>, as debuggers elide them, and is cut to 1000 bytes if it still
// exceeds them. The name's own parts outside template arguments stay.
std::string shortenedFunctionName(std::string_view name);

// The same dump for code addresses recorded earlier (innermost first), each
// pointing into its frame's call instruction rather than after it. The
// code they point into must still be loaded.
std::string stackDump(std::string_view heading, std::span<void* const> frames) noexcept;

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_STACK_DUMP_H_
