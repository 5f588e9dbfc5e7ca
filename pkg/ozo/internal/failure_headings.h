// The headings that open the runtime's reports of abnormal failures (an
// exception escaping the handler, no handler for the configured name, a
// crash). The runtime writes them into a failed response's error text;
// a host tells such a report from a text the handler returned by them.
// Both sides take them from here, so they cannot drift apart.
#ifndef OZO_INTERNAL_FAILURE_HEADINGS_H_
#define OZO_INTERNAL_FAILURE_HEADINGS_H_

#include <string_view>

namespace ozo::internal {

// Opens every stack trace of a report ("stack trace at the throw site
// ...", "... at the failure guard ...", "... at the crash ...").
inline constexpr std::string_view kStackTraceHeading = "stack trace";
// Opens the report of an exception, followed by its type ("std::bad_alloc").
inline constexpr std::string_view kExceptionTypeHeading = "exception of type ";
// Opens the report that no handler is registered under the configured name.
inline constexpr std::string_view kNoHandlerHeading = "no handler found";
// Opens a crash report, followed by the signal's name ("SIGSEGV").
inline constexpr std::string_view kSignalHeading = "signal ";
inline constexpr std::string_view kSignalNamePrefix = "SIG";

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_FAILURE_HEADINGS_H_
