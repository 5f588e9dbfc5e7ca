#include "ozo/internal/fd.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ozo::internal {
namespace {

// Set while the runtime writes to one of its own descriptors. Thread-local
// in the initial-exec model so the signal handler reads it without calling
// into the dynamic loader.
thread_local bool tlsSigpipeIsExpected __attribute__((tls_model("initial-exec"))) = false;

void onSigpipe(int) {
  if (tlsSigpipeIsExpected) return;  // the write returns EPIPE instead
  // Anyone else's broken pipe: die of it, as with the default action.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGPIPE, &fallback, nullptr);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  raise(SIGPIPE);
}

class ExpectSigpipe {
 public:
  ExpectSigpipe() noexcept { tlsSigpipeIsExpected = true; }
  ~ExpectSigpipe() { tlsSigpipeIsExpected = false; }
  ExpectSigpipe(const ExpectSigpipe&) = delete;
  ExpectSigpipe& operator=(const ExpectSigpipe&) = delete;
};

// Blocks until `fd` is ready for `events`; errors surface on the retried call.
void waitReady(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

int toDescriptorNumber(std::int64_t number) {
  return number < 0 || number > INT_MAX ? -1 : static_cast<int>(number);
}

}  // namespace

int writeFully(int fd, std::string_view bytes) noexcept {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n >= 0) {
      data += n;
      left -= static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitReady(fd, POLLOUT);
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

Descriptor::Descriptor(std::int64_t number, std::string name)
    : fd_(toDescriptorNumber(number)), name_(std::move(name)) {}

Descriptor::Descriptor(Descriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

Descriptor::~Descriptor() { (void)close(); }

Result<std::size_t> Descriptor::readSome(unsigned char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, data, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return EndOfInput();
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitReady(fd_, POLLIN);
    } else if (errno != EINTR) {
      return Error::FromErrno("read", name_, errno);
    }
  }
}

Error Descriptor::writeAll(std::string_view bytes) {
  ExpectSigpipe expect;
  const int err = writeFully(fd_, bytes);
  return err == 0 ? Error() : Error::FromErrno("write", name_, err);
}

Error Descriptor::close() {
  if (fd_ < 0) return Error();
  // Linux releases the number even when close fails (EINTR included), so
  // it is never retried: a retry could close a descriptor opened since.
  const int fd = std::exchange(fd_, -1);
  return ::close(fd) == 0 ? Error() : Error::FromErrno("close", name_, errno);
}

void installSigpipeFilter() {
  static const bool installed = [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) != 0) return false;
    const bool isDefault = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
    if (!isDefault) return false;
    struct sigaction filter {};
    filter.sa_handler = onSigpipe;
    sigemptyset(&filter.sa_mask);
    filter.sa_flags = SA_RESTART;
    return sigaction(SIGPIPE, &filter, nullptr) == 0;
  }();
  (void)installed;
}

Error writeStandardStream(int fd, std::string_view bytes) {
  const int err = writeFully(fd, bytes);
  return err == 0 ? Error() : Error::FromErrno("write", fd == STDOUT_FILENO ? "stdout" : "stderr", err);
}

LineReader::LineReader(std::size_t limit, std::size_t initial) noexcept
    : limit_(limit), initial_(std::min(limit, initial)) {}

void LineReader::Unmap::operator()(unsigned char* bytes) const noexcept { ::munmap(bytes, mapped); }

bool LineReader::grow() noexcept {
  if (size_ == limit_) return false;
  const std::size_t target = size_ == 0 ? initial_ : size_ > limit_ / 2 ? limit_ : 2 * size_;
  // Pages of its own, aligned as the pipe's are. The kernel copies a read
  // with `rep movsb`, which on some x86-64 processors runs at a twentieth
  // of its speed when the destination lies 1 to 31 bytes past the source's
  // offset within a page: where malloc's 16-byte header puts a large
  // block. mremap moves a grown block's pages instead of copying them, and
  // pages are only touched as requests fill them.
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t unit = page > 0 ? static_cast<std::size_t>(page) : 4096;
  if (target > SIZE_MAX - unit) return false;
  const std::size_t mapped = (target + unit - 1) / unit * unit;
  void* const grown = buffer_ == nullptr
                          ? ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                          : ::mremap(buffer_.get(), buffer_.get_deleter().mapped, mapped, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return false;
  (void)buffer_.release();
  buffer_ = std::unique_ptr<unsigned char, Unmap>(static_cast<unsigned char*>(grown), Unmap{mapped});
  size_ = target;
  return true;
}

Result<std::span<char>> LineReader::readLine(Descriptor& input) {
  for (;;) {
    unsigned char* base = buffer_.get();
    const std::size_t pending = end_ - begin_;
    if (pending > scanned_) {
      const void* feed = std::memchr(base + begin_ + scanned_, '\n', pending - scanned_);
      if (feed != nullptr) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(feed) - base);
        std::size_t lineEnd = at;
        if (lineEnd > begin_ && base[lineEnd - 1] == '\r') --lineEnd;
        const std::span<char> line(reinterpret_cast<char*>(base + begin_), lineEnd - begin_);
        begin_ = at + 1;
        scanned_ = 0;
        return line;
      }
      scanned_ = pending;
    }
    if (inputEnded_) {
      if (pending == 0) return EndOfInput();
      const std::span<char> line(reinterpret_cast<char*>(base + begin_), pending);
      begin_ = end_;
      scanned_ = 0;
      return line;
    }
    if (pending == limit_) return Error("invoke message is too long", ErrorCode::kMessageTooLong);
    if (begin_ > 0 && (end_ == size_ || pending == 0)) {
      // Make room at the back by moving the partial line to the front.
      std::memmove(base, base + begin_, pending);
      begin_ = 0;
      end_ = pending;
    }
    if (end_ == size_) {
      // A line that cannot be given the memory it needs is answered as
      // one over the limit.
      if (!grow()) return Error("invoke message is too long", ErrorCode::kMessageTooLong);
      base = buffer_.get();
    }
    Result<std::size_t> got = input.readSome(base + end_, size_ - end_);
    if (!got.ok()) {
      if (got.error().code() != ErrorCode::kEndOfInput) return got.error();
      inputEnded_ = true;
      continue;
    }
    end_ += *got;
  }
}

}  // namespace ozo::internal
