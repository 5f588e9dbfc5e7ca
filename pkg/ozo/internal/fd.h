// Descriptor I/O for the runtime's inherited descriptors.
#ifndef OZO_INTERNAL_FD_H_
#define OZO_INTERNAL_FD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ozo/error.h"

namespace ozo::internal {

// Owns one inherited descriptor number and closes it at most once. Reads
// and writes retry on EINTR and wait with poll(2) when the descriptor is in
// non-blocking mode, so callers always see blocking semantics. Errors read
// "<op> <name>: <system description>". Writes never raise SIGPIPE once
// installSigpipeFilter() has run: a gone reader is an EPIPE error. Move-only.
class Descriptor {
 public:
  Descriptor() noexcept = default;
  // Any number is accepted; one that is negative or outside the range of
  // int fails with EBADF at first use.
  Descriptor(std::int64_t number, std::string name);
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  int get() const noexcept { return fd_; }
  const std::string& name() const noexcept { return name_; }

  // Reads at least one byte into [data, data + size), size > 0. At end of
  // input, fails with EndOfInput().
  Result<std::size_t> readSome(unsigned char* data, std::size_t size);

  // Writes every byte of `bytes`, continuing after partial writes.
  Error writeAll(std::string_view bytes);

  // Closes the descriptor; later calls do nothing and return ok.
  Error close();

 private:
  int fd_ = -1;
  std::string name_;
};

// Makes writes through a Descriptor return EPIPE instead of ending the
// process, without changing what SIGPIPE does anywhere else: writes to
// stdout or stderr, or by the handler's own code, still end the process by
// SIGPIPE. Installs a filtering SIGPIPE handler once, and only when SIGPIPE
// has its default action (an ignored or author-handled SIGPIPE is left as
// it is). Idempotent.
void installSigpipeFilter();

// Writes `bytes` to a standard stream: retries on EINTR and waits on
// EAGAIN; a broken pipe ends the process by SIGPIPE as usual. Errors are
// returned for callers that care.
Error writeStandardStream(int fd, std::string_view bytes);

// The write loop under both: every byte of `bytes`, retrying on EINTR and
// waiting with poll(2) on EAGAIN. Returns 0, or the errno of the first
// failure that is not a retry. Async-signal-safe; raises SIGPIPE on a
// broken pipe unless the caller arranged otherwise.
int writeFully(int fd, std::string_view bytes) noexcept;

// Splits a descriptor's bytes into lines with one buffer, which grows as
// lines need it up to a limit: the longest line plus its line feed. A line
// is the bytes before the next line feed, without it and without one
// carriage return right before it. Bytes after a line stay buffered for
// the next call. Nothing is allocated until the first read.
class LineReader {
 public:
  // `limit`: any size, however large; the buffer starts at `initial` bytes
  // (or `limit`, when smaller) and doubles when a line needs more.
  LineReader(std::size_t limit, std::size_t initial) noexcept;

  // The next line, as a view into the buffer valid until the next call;
  // the caller may overwrite its bytes (the line's only).
  // Fails with kMessageTooLong when `limit` bytes hold no line feed, or
  // when the buffer cannot grow to hold the line; with EndOfInput() when
  // the input ends with nothing pending (pending bytes at the end form a
  // last line), or with the read's error.
  Result<std::span<char>> readLine(Descriptor& input);

  // Bytes allocated for the buffer now.
  std::size_t allocated() const noexcept { return size_; }

 private:
  // Makes room for more bytes after the pending ones; false when the
  // buffer is at its limit or the memory cannot be had.
  bool grow() noexcept;

  struct Unmap {
    std::size_t mapped;  // bytes of the mapping, whole pages
    void operator()(unsigned char* bytes) const noexcept;
  };
  std::unique_ptr<unsigned char, Unmap> buffer_;
  std::size_t limit_;
  std::size_t initial_;
  std::size_t size_ = 0;     // bytes allocated
  std::size_t begin_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes from begin_ known to hold no line feed
  std::size_t end_ = 0;      // one past the last byte read
  bool inputEnded_ = false;
};

}  // namespace ozo::internal

#endif  // OZO_INTERNAL_FD_H_
