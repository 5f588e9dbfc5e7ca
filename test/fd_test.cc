/*
 * Checks how LineReader cuts a byte stream into lines and how Descriptor reads, writes and closes,
 * using real pipes and a socket pair. Apart from the page-alignment test, the line tests go
 * through readAllLines, where one thread feeds a pipe while the test thread reads until an error,
 * which is also how a normal end of input arrives. The Descriptor tests use invalid, closed and
 * non-blocking descriptors. The SIGPIPE tests run in child processes, since they change
 * process-wide signal handling and finish by exiting or being killed.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ozo/client.h"
#include "ozo/internal/fd.h"

namespace ozo::internal {
namespace {

// Owns both ends of a pipe. An end that was closed or handed over is set to -1, so the destructor
// skips it and cannot close a number that now belongs to something else.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (fds[0] >= 0) ::close(std::exchange(fds[0], -1));
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
  }
  // Hands the read end to a Descriptor, which then owns it.
  Descriptor reader(std::string name = "invoke-pipe") {
    return Descriptor(std::exchange(fds[0], -1), std::move(name));
  }
  int fds[2] = {-1, -1};
};

// Loops because write may accept just part of the data. A failed ASSERT_GT returns from this
// helper alone, so the calling thread carries on.
void writeAllRaw(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// Feeds `input` from another thread (pipes hold less than one long line),
// then closes the write end, and collects what readLine returns.
struct ReadOutcome {
  std::vector<std::string> lines;
  Error last;
  std::size_t allocated = 0;  // by the reader at the end
};
ReadOutcome readAllLines(const std::string& input, std::size_t capacity = MAX_INVOKE_EVENT_LENGTH,
                         std::size_t initial = MAX_INVOKE_EVENT_LENGTH) {
  Pipe pipe;
  // Taken before the feeder starts: from then on the feeder touches fds[1] and this thread leaves
  // the Pipe alone until the join.
  Descriptor in = pipe.reader();
  std::thread feeder([&] {
    writeAllRaw(pipe.fds[1], input);
    pipe.closeWrite();
  });
  // `capacity` limits a line including its ending; `initial` is the size of the first allocation.
  LineReader reader(capacity, initial);
  ReadOutcome outcome;
  for (;;) {
    Result<std::span<char>> line = reader.readLine(in);
    if (!line.ok()) {
      outcome.last = line.error();
      break;
    }
    // A span owns no bytes, so the line is copied before the next readLine and before the reader
    // goes out of scope.
    outcome.lines.emplace_back(line->data(), line->size());
  }
  outcome.allocated = reader.allocated();
  // The reader stops at too-long lines; let the feeder finish.
  (void)in.close();
  // The feeder holds references to `pipe` and `input`, so it must end before this function
  // returns.
  feeder.join();
  return outcome;
}

TEST(LineReader, LineLimitsAtTheBufferSize) {
  struct Case {
    const char* name;
    std::size_t length;
    const char* ending;
    bool fits;
  };
  // The ending counts towards the limit: 131070 + 2 = 131072 bytes fit, 131071 + 2 = 131073 do
  // not. Without an LF the text must still stay one byte below the limit, so 131072 bytes fail
  // although they would fill the buffer exactly.
  const Case cases[] = {
      {"131071 bytes and LF fill the buffer exactly", 131071, "\n", true},
      {"131072 bytes and LF are too long", 131072, "\n", false},
      {"131070 bytes and CRLF fill the buffer exactly", 131070, "\r\n", true},
      {"131071 bytes and CRLF are too long", 131071, "\r\n", false},
      {"131072 bytes at end of input without LF are too long", 131072, "", false},
      {"131071 bytes at end of input without LF fit", 131071, "", true},
  };
  // The buffer allocated whole at once, or grown to the limit as the line
  // needs it.
  for (std::size_t initial : {MAX_INVOKE_EVENT_LENGTH, std::size_t{1000}, std::size_t{1}})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(initial);
    const std::string body(c.length, 'x');
    // A short line first, so the long one does not start at the buffer's front.
    const bool atEnd = *c.ending == '\0';
    const ReadOutcome outcome =
        readAllLines("{}\n" + body + c.ending + (atEnd ? "" : "next\n"), MAX_INVOKE_EVENT_LENGTH, initial);
    if (c.fits) {
      std::vector<std::string> expected = {"{}", body};
      if (!atEnd) expected.push_back("next");
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing lines of some 131072 bytes.
      EXPECT_TRUE(outcome.lines == expected);
      EXPECT_EQ(outcome.last.code(), ErrorCode::kEndOfInput);
    } else {
      // The short line before the long one must still be delivered; "next" is not, because
      // readAllLines stops at the first error.
      ASSERT_EQ(outcome.lines.size(), 1u);
      EXPECT_EQ(outcome.last.code(), ErrorCode::kMessageTooLong);
      EXPECT_EQ(outcome.last.message(), "invoke message is too long");
    }
  }
}

TEST(LineReader, SplitsAndTrimsLines) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  // A CR is dropped just when an LF follows it directly, so "a\r\r\n" keeps its first CR. Empty
  // input gives no line at all, unlike "\n", which gives one empty line. The strings holding a
  // zero byte need an explicit length, or they would end at that byte.
  const Case cases[] = {
      {"last line without LF is a line", "a\nb", {"a", "b"}},
      {"one CR before LF is dropped", "a\r\nb\r\n", {"a", "b"}},
      {"only one CR is dropped", "a\r\r\n", {"a\r"}},
      {"CR elsewhere stays", "a\rb\n\rc\n", {"a\rb", "\rc"}},
      {"CR at end of input stays", "a\r", {"a\r"}},
      {"empty lines are lines", "\n\r\n\n", {"", "", ""}},
      {"zero bytes are carried", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"nothing at all", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadOutcome outcome = readAllLines(c.input);
    EXPECT_EQ(outcome.lines, c.lines);
    EXPECT_EQ(outcome.last.code(), ErrorCode::kEndOfInput);
    EXPECT_EQ(outcome.last.message(), "EOF");
  }
}

TEST(LineReader, ManyLinesThroughASmallBufferKeepOrder) {
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    // The number makes each line unique, so a lost, repeated or swapped line shows: i = 100 gives
    // 100 % 97 = 3 letters 'w' and then "100". The longest line is 96 letters, 5 digits and CRLF,
    // 103 bytes, well within the capacity of 256.
    expected.push_back(std::string(static_cast<std::size_t>(i % 97), 'a' + i % 26) + std::to_string(i));
    input += expected.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  const ReadOutcome outcome = readAllLines(input, 256);
  EXPECT_EQ(outcome.lines, expected);
  EXPECT_EQ(outcome.last.code(), ErrorCode::kEndOfInput);
}

TEST(LineReader, TheBufferGrowsOnlyAsLinesNeedItWhateverTheLimit) {
  // No machine can allocate 2^62 bytes, so a reader that reserved its limit up front would fail
  // here.
  constexpr std::size_t kHuge = std::size_t{1} << 62;
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    std::size_t allocated;
  };
  // The LF needs room too: 4001 bytes fit in 4096. 100001 bytes exceed 65536 and so take five
  // doublings to 131072; 300001 exceed 262144 and take seven, to 524288.
  const Case cases[] = {
      {"short lines keep the first allocation", {10, 20, 4000, 30}, 4096},
      {"a longer line doubles it as often as needed", {10, 100000, 10}, 131072},
      {"it never shrinks", {300000, 10, 10}, 524288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input;
    std::vector<std::string> expected;
    for (std::size_t length : c.lengths) {
      expected.emplace_back(length, 'y');
      input += expected.back() + "\n";
    }
    const ReadOutcome outcome = readAllLines(input, kHuge, 4096);
    EXPECT_EQ(outcome.lines, expected);
    EXPECT_EQ(outcome.last.code(), ErrorCode::kEndOfInput);
    EXPECT_EQ(outcome.allocated, c.allocated);
  }
}

// A request read into a block that starts 16 bytes into a page (malloc's
// header) is copied by the kernel at a fraction of its speed on some
// processors: a line read on its own starts where a pipe page does, before
// and after the buffer grows.
TEST(LineReader, ALineReadOnItsOwnStartsOnAPageBoundary) {
  Pipe pipe;
  Descriptor in = pipe.reader();
  LineReader reader(std::size_t{1} << 30, 4096);
  // Short lines follow the long ones to check alignment in the already grown buffer as well.
  for (const std::size_t length : {10, 3000, 100000, 20, 600000, 5}) {
    SCOPED_TRACE(length);
    const std::string line(length, 'z');
    std::thread feeder([&] { writeAllRaw(pipe.fds[1], line + "\n"); });
    Result<std::span<char>> got = reader.readLine(in);
    // Joined before the ASSERT, which may return from the test: destroying a thread that is still
    // joinable terminates the process. Feeding one line per round also means nothing of the next
    // line is in the buffer yet.
    feeder.join();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string_view(got->data(), got->size()), line);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(got->data()) % 4096, 0u);
  }
}

TEST(Descriptor, ErrorsNameTheOperationAndStream) {
  unsigned char byte;
  // 2^40 does not fit an int, and its low 32 bits are 0, the number of standard input. Expecting
  // EBADF makes sure the number is rejected and not cut down to a valid one.
  for (std::int64_t number : {std::int64_t{-1}, std::int64_t{1} << 40}) {
    SCOPED_TRACE(number);
    Descriptor bad(number, "invoke-pipe");
    Result<std::size_t> got = bad.readSome(&byte, 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), ErrorCode::kSystem);
    EXPECT_EQ(got.error().sys_errno(), EBADF);
    EXPECT_EQ(got.error().message(), "read invoke-pipe: bad file descriptor");
    EXPECT_EQ(Descriptor(number, "response-pipe").writeAll("x").message(),
              "write response-pipe: bad file descriptor");
  }
}

TEST(Descriptor, ClosesOnceAndIgnoresLaterCloses) {
  Pipe pipe;
  Descriptor in = pipe.reader();
  const int number = in.get();
  EXPECT_TRUE(in.close().ok());
  EXPECT_EQ(fcntl(number, F_GETFD), -1);
  // A descriptor opened since may reuse the number: it must stay open.
  Pipe other;
  EXPECT_TRUE(in.close().ok());
  // pipe() takes the lowest free numbers, so other.fds[0] normally gets the one just closed, and a
  // second real close would make this fail.
  EXPECT_NE(fcntl(other.fds[0], F_GETFD), -1);
}

TEST(Descriptor, NonBlockingReadWaitsForData) {
  Pipe pipe;
  ASSERT_EQ(fcntl(pipe.fds[0], F_SETFL, O_NONBLOCK), 0);
  Descriptor in = pipe.reader();
  std::thread late([&] {
    // The delay lets readSome find the pipe empty first, where a plain non-blocking read fails
    // with EAGAIN.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writeAllRaw(pipe.fds[1], "late");
  });
  unsigned char buffer[8];
  Result<std::size_t> got = in.readSome(buffer, sizeof buffer);
  late.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Four bytes in one write are below PIPE_BUF and so arrive together; a single readSome returns
  // them all.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *got), "late");
}

TEST(Descriptor, NonBlockingWriteDeliversEverythingToASlowReader) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(fcntl(pair[0], F_SETFL, O_NONBLOCK), 0);
  Descriptor out(pair[0], "response-pipe");
  // 4 MiB is far more than a socket normally buffers, so writeAll has to wait for the reader
  // repeatedly.
  std::string payload(4 << 20, '\0');
  // The pattern repeats after 251 bytes, which does not divide 4096: a lost or doubled 4096-byte
  // chunk shifts what follows by 80 places and is noticed.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
  std::string received;
  std::thread slow([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(pair[1], chunk, sizeof chunk)) > 0) {
      received.append(chunk, static_cast<std::size_t>(n));
      // With full chunks the remainder is below 4096 once per 64 KiB, giving about 64 pauses in
      // all.
      if (received.size() % 65536 < 4096) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(out.writeAll(payload).ok());
  // Must come before the join: the reader's loop ends when it sees end of input, which needs this
  // end closed.
  EXPECT_TRUE(out.close().ok());
  slow.join();
  ::close(pair[1]);
  EXPECT_TRUE(received == payload);
}

// EXPECT_EXIT runs each block in a child process, so the filter does not reach the other tests.
// GoogleTest runs suites named *DeathTest first, before other tests start threads.
TEST(DescriptorDeathTest, GoneReaderIsAnErrorForOurWritesOnly) {
  // Ours: EPIPE as an error, the process lives on.
  EXPECT_EXIT(
      {
        installSigpipeFilter();
        Pipe pipe;
        pipe.closeRead();
        Descriptor out(std::exchange(pipe.fds[1], -1), "response-pipe");
        const Error err = out.writeAll("x");
        std::exit(err.message() == "write response-pipe: broken pipe" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Anyone else's write still dies of SIGPIPE.
  EXPECT_EXIT(
      {
        installSigpipeFilter();
        Pipe pipe;
        pipe.closeRead();
        (void)::write(pipe.fds[1], "x", 1);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

// The raw write would die of SIGPIPE if installing the filter replaced SIG_IGN; exit status 0
// means it returned EPIPE instead.
TEST(DescriptorDeathTest, IgnoredSigpipeStaysIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        installSigpipeFilter();
        Pipe pipe;
        pipe.closeRead();
        const bool epipe = ::write(pipe.fds[1], "x", 1) < 0 && errno == EPIPE;
        std::exit(epipe ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ozo::internal
