// The process-wide logger: timestamped lines on standard error.
#ifndef OZO_LOG_H_
#define OZO_LOG_H_

#include <string_view>

namespace ozo {

// Writes one line to standard error: the local date and time as
// "YYYY/MM/DD HH:MM:SS", one blank, then `message`, with a line feed added
// only when `message` does not already end with one. A zero byte marks the
// end of an invocation on standard error, so each zero byte of `message` is
// written as the four characters \x00; every other byte goes out as it is.
// The line goes out in one write(2) straight to descriptor 2: nothing is
// buffered, so lines never interleave with each other or move past the
// runtime's end-of-invocation marker. Safe from handlers and from several threads; never throws. Write
// errors are ignored, except that a broken pipe ends the process by SIGPIPE
// as any write to standard error does.
void Log(std::string_view message) noexcept;

// As Log, with the message formatted by printf rules. A %s argument stops
// at its first zero byte; use Log for texts that may hold one.
void Logf(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

}  // namespace ozo

#endif  // OZO_LOG_H_
