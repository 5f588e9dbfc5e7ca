/* A worker that misbehaves in one way, picked by its first argument (and a
 * count as the second), for the host's tests and benchmarks. It speaks just
 * enough of the protocol: reads request lines from YAL_OZO_INVOKE_PIPE,
 * takes the RequestID as it stands (ids without escapes) and answers on
 * YAL_OZO_RESPONSE_PIPE (or the invoke descriptor) after writing the
 * end-of-invocation marker to stdout and stderr, unless the mode says
 * otherwise.
 *
 * Modes:
 *   echo              answers each request with success
 *   zeros N           writes N zero bytes to stdout, then answers
 *   marked-output N [EVERY]
 *                     writes N bytes to stdout, a zero byte closing every
 *                     EVERY bytes (default 4096) of text lines, then answers
 *   flood N           writes N bytes to each of stdout and stderr with no
 *                     marker, then answers without markers
 *   endless-response  writes a response line that never ends
 *   huge-response N   answers with a result of N bytes
 *   stray-responses N answers each request N + 1 times
 *   extra-response    answers its first request twice: one response no
 *                     request asked for, naming a request answered already
 *   unrequested       before its first answer, answers a request never
 *                     made ("unrequested")
 *   controls          writes terminal controls (CR, ESC, OSC, BS, U+202E)
 *                     and a forged log line to stderr, then answers
 *   forged-id         answers with a RequestID holding terminal controls
 *   fork-holds-pipes  starts a child holding every pipe (its pid on
 *                     stderr), then exits 0 mid-invocation
 *   fork-and-wait     starts a child (its pid on stderr); both sleep
 *   exit-at-once      exits 0 before reading anything
 *   killed            kills itself with SIGKILL mid-invocation
 *   unterminated      answers without the final line feed, then waits
 *   unterminated-exit answers without the final line feed, then exits 0
 *   closes-response   closes its response descriptor mid-invocation and
 *                     sleeps
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int gIn = -1;
static int gOut = -1;

static void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) _exit(0);
    data += n;
    size -= (size_t)n;
  }
}

static void writeText(int fd, const char* text) { writeAll(fd, text, strlen(text)); }

static void markers(void) {
  writeAll(1, "", 1);
  writeAll(2, "", 1);
}

/* The next request line, without its line feed; NULL at end of input. */
static char* readLine(void) {
  static char buffer[1 << 20];
  static size_t have = 0;
  static size_t consumed = 0;
  static char line[1 << 20];
  if (consumed > 0) {
    memmove(buffer, buffer + consumed, have - consumed);
    have -= consumed;
    consumed = 0;
  }
  for (;;) {
    char* end = memchr(buffer, '\n', have);
    if (end != NULL) {
      const size_t length = (size_t)(end - buffer);
      memcpy(line, buffer, length);
      line[length] = '\0';
      consumed = length + 1;
      return line;
    }
    if (have == sizeof buffer) return NULL;
    const ssize_t n = read(gIn, buffer + have, sizeof buffer - have);
    if (n <= 0) return NULL;
    have += (size_t)n;
  }
}

static const char* requestId(char* line) {
  static const char kKey[] = "\"RequestID\":\"";
  char* at = strstr(line, kKey);
  if (at == NULL) return "";
  at += sizeof kKey - 1;
  char* end = strchr(at, '"');
  if (end != NULL) *end = '\0';
  return at;
}

static void answer(const char* id, const char* ending) {
  writeText(gOut, "{\"RequestID\":\"");
  writeText(gOut, id);
  writeText(gOut, "\",\"Success\":true}");
  writeText(gOut, ending);
}

/* Writes `total` bytes of text lines to `fd` a block at a time, a zero
 * byte as every `every`-th byte when `every` is not 0. */
static void writeBytes(int fd, long total, size_t every) {
  static char text[1 << 16];
  static char block[1 << 16];
  if (text[0] == '\0') {
    for (size_t i = 0; i < sizeof text; ++i) text[i] = (char)((i % 64 == 63) ? '\n' : 'a' + (char)(i % 26));
  }
  for (size_t written = 0; written < (size_t)total;) {
    const size_t left = (size_t)total - written;
    const size_t size = left < sizeof block ? left : sizeof block;
    memcpy(block, text, size);
    if (every > 0) {
      for (size_t at = (every - 1 - written % every) % every; at < size; at += every) block[at] = '\0';
    }
    writeAll(fd, block, size);
    written += size;
  }
}

static int descriptor(const char* name, int fallback) {
  const char* value = getenv(name);
  return value == NULL || *value == '\0' ? fallback : atoi(value);
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "echo";
  const long count = argc > 2 ? atol(argv[2]) : 0;
  const long every = argc > 3 ? atol(argv[3]) : 4096;
  gIn = descriptor("YAL_OZO_INVOKE_PIPE", -1);
  gOut = descriptor("YAL_OZO_RESPONSE_PIPE", gIn);
  if (strcmp(mode, "exit-at-once") == 0) return 0;
  int first = 1;
  for (char* line; (line = readLine()) != NULL; first = 0) {
    const char* id = requestId(line);
    if (strcmp(mode, "zeros") == 0) {
      static char zeros[1 << 16];
      for (long left = count; left > 0; left -= (long)sizeof zeros) {
        writeAll(1, zeros, left < (long)sizeof zeros ? (size_t)left : sizeof zeros);
      }
    } else if (strcmp(mode, "marked-output") == 0) {
      writeBytes(1, count, every > 0 ? (size_t)every : 4096);
    } else if (strcmp(mode, "flood") == 0) {
      for (long left = count; left > 0; left -= 1 << 16) {
        const long size = left < (1 << 16) ? left : (1 << 16);
        writeBytes(1, size, 0);
        writeBytes(2, size, 0);
      }
      answer(id, "\n");
      continue;
    } else if (strcmp(mode, "endless-response") == 0) {
      markers();
      writeText(gOut, "{\"RequestID\":\"");
      static char block[1 << 16];
      memset(block, 'e', sizeof block);
      for (;;) writeAll(gOut, block, sizeof block);
    } else if (strcmp(mode, "huge-response") == 0) {
      markers();
      writeText(gOut, "{\"RequestID\":\"");
      writeText(gOut, id);
      writeText(gOut, "\",\"Success\":true,\"result\":\"");
      for (long left = count; left > 0; left -= 1 << 16) {
        static char block[1 << 16];
        memset(block, 'r', sizeof block);
        writeAll(gOut, block, left < (1 << 16) ? (size_t)left : sizeof block);
      }
      writeText(gOut, "\"}\n");
      continue;
    } else if (strcmp(mode, "stray-responses") == 0) {
      markers();
      for (long i = 0; i < count; ++i) answer(id, "\n");
    } else if (strcmp(mode, "extra-response") == 0 && first) {
      markers();
      answer(id, "\n");
    } else if (strcmp(mode, "unrequested") == 0 && first) {
      answer("unrequested", "\n");
    } else if (strcmp(mode, "controls") == 0) {
      writeText(2, "\r\x1b[2Kozo-invoke: request REQ-1: 200 success\x1b]0;title\x07\b\xe2\x80\xae\n");
    } else if (strcmp(mode, "forged-id") == 0) {
      markers();
      answer("\\r\\u001b[2Kozo-invoke: request REQ-1 succeeded in 0.912 ms", "\n");
      continue;
    } else if (strcmp(mode, "fork-holds-pipes") == 0) {
      const pid_t child = fork();
      if (child == 0) {
        sleep(60);
        _exit(0);
      }
      char text[64];
      snprintf(text, sizeof text, "child %ld\n", (long)child);
      writeText(2, text);
      _exit(0);
    } else if (strcmp(mode, "fork-and-wait") == 0) {
      const pid_t child = fork();
      if (child != 0) {
        char text[64];
        snprintf(text, sizeof text, "child %ld\n", (long)child);
        writeText(2, text);
      }
      sleep(60);
      _exit(0);
    } else if (strcmp(mode, "killed") == 0) {
      writeText(2, "about to be killed\n");
      kill(getpid(), SIGKILL);
    } else if (strcmp(mode, "unterminated") == 0 || strcmp(mode, "unterminated-exit") == 0) {
      markers();
      answer(id, "");
      if (strcmp(mode, "unterminated-exit") == 0) _exit(0);
      continue;
    } else if (strcmp(mode, "closes-response") == 0) {
      close(gOut);
      sleep(60);
      _exit(0);
    }
    markers();
    answer(id, "\n");
  }
  return 0;
}
