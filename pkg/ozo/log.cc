#include "ozo/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "ozo/internal/fd.h"

namespace ozo {
namespace {

// "YYYY/MM/DD HH:MM:SS " is 20 bytes for every year of four digits.
constexpr std::size_t kPrefixSize = 20;
// Most lines fit on the stack; longer ones take one allocation.
constexpr std::size_t kStackLine = 1024;

void putDigits(char* at, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Fills exactly kPrefixSize bytes at `out` with the local time of `now`.
void formatPrefix(std::time_t now, char* out) {
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) local = std::tm{};
  int year = local.tm_year + 1900;
  if (year < 0) year = 0;
  putDigits(out, year % 10000, 4);
  out[4] = '/';
  putDigits(out + 5, local.tm_mon + 1, 2);
  out[7] = '/';
  putDigits(out + 8, local.tm_mday, 2);
  out[10] = ' ';
  putDigits(out + 11, local.tm_hour, 2);
  out[13] = ':';
  putDigits(out + 14, local.tm_min, 2);
  out[16] = ':';
  putDigits(out + 17, local.tm_sec, 2);
  out[19] = ' ';
}

// The prefix of the second the thread last logged in: converting to local
// time costs more than the rest of a line, and lines come many a second.
struct Prefix {
  bool filled = false;
  std::time_t second = 0;
  char text[kPrefixSize];
};
thread_local Prefix tlsPrefix;

// Fills exactly kPrefixSize bytes at `out` with the current local time.
void putPrefix(char* out) {
  // Loads the zone once per process; localtime_r alone does not reload it
  // per call, but it does not promise to load it at all before the first
  // tzset either.
  static const bool zoneLoaded = [] {
    tzset();
    return true;
  }();
  (void)zoneLoaded;
  const std::time_t now = std::time(nullptr);
  Prefix& prefix = tlsPrefix;
  if (!prefix.filled || prefix.second != now) {
    formatPrefix(now, prefix.text);
    prefix.second = now;
    prefix.filled = true;
  }
  std::memcpy(out, prefix.text, kPrefixSize);
}

bool needsLineFeed(std::string_view message) {
  return message.empty() || message.back() != '\n';
}

void emit(std::string_view line) {
  (void)internal::writeStandardStream(STDERR_FILENO, line);
}

// A zero byte is the end-of-invocation marker on standard error: each one
// in a message goes out as the four characters \x00 instead.
constexpr std::string_view kZeroByte("\\x00");

std::size_t zeroBytesIn(std::string_view message) {
  std::size_t count = 0;
  for (const char* at = message.data(), *end = at + message.size();
       (at = static_cast<const char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)))) != nullptr;
       ++at) {
    ++count;
  }
  return count;
}

// Copies `message` to `out`, zero bytes escaped; returns the end.
char* putEscaped(std::string_view message, std::size_t zeros, char* out) {
  if (zeros == 0) {
    if (!message.empty()) std::memcpy(out, message.data(), message.size());
    return out + message.size();
  }
  for (char c : message) {
    if (c == '\0') {
      std::memcpy(out, kZeroByte.data(), kZeroByte.size());
      out += kZeroByte.size();
    } else {
      *out++ = c;
    }
  }
  return out;
}

// Out of memory: the line goes out piece by piece rather than not at all.
void emitInPieces(std::string_view message) {
  char prefix[kPrefixSize];
  putPrefix(prefix);
  emit(std::string_view(prefix, kPrefixSize));
  std::size_t at = 0;
  while (at < message.size()) {
    const std::size_t zero = message.find('\0', at);
    emit(message.substr(at, zero - at));
    if (zero == std::string_view::npos) break;
    emit(kZeroByte);
    at = zero + 1;
  }
  if (needsLineFeed(message)) emit("\n");
}

}  // namespace

void Log(std::string_view message) noexcept {
  const std::size_t zeros = zeroBytesIn(message);
  const std::size_t size = kPrefixSize + message.size() + zeros * (kZeroByte.size() - 1) +
                           (needsLineFeed(message) ? 1 : 0);
  char stackLine[kStackLine];
  std::unique_ptr<char[]> heapLine;
  char* line = stackLine;
  if (size > sizeof stackLine) {
    heapLine.reset(new (std::nothrow) char[size]);
    if (heapLine == nullptr) {
      emitInPieces(message);
      return;
    }
    line = heapLine.get();
  }
  putPrefix(line);
  putEscaped(message, zeros, line + kPrefixSize);
  if (needsLineFeed(message)) line[size - 1] = '\n';
  emit(std::string_view(line, size));
}

void Logf(const char* format, ...) noexcept {
  char stackText[kStackLine];
  std::va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(stackText, sizeof stackText, format, args);
  va_end(args);
  if (length < 0) return;
  if (static_cast<std::size_t>(length) < sizeof stackText) {
    Log(std::string_view(stackText, static_cast<std::size_t>(length)));
    return;
  }
  const std::size_t size = static_cast<std::size_t>(length) + 1;
  std::unique_ptr<char[]> heapText(new (std::nothrow) char[size]);
  if (heapText == nullptr) {
    Log(std::string_view(stackText, sizeof stackText - 1));
    return;
  }
  va_start(args, format);
  std::vsnprintf(heapText.get(), size, format, args);
  va_end(args);
  Log(std::string_view(heapText.get(), static_cast<std::size_t>(length)));
}

}  // namespace ozo
