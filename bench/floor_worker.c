/* The floor a worker runtime is measured against: per invocation exactly
 * the system calls of a correct echo worker and almost no work besides.
 * One buffered read of the request line, the two log lines on standard
 * error (one write each), the two one-byte end-of-invocation markers, one
 * write of the response. The host escapes the event as the response must,
 * so the response reuses the request's escaped spans: no JSON is decoded.
 * It trusts its input: it runs only under the benchmark's host, whose
 * encoder puts EventObject last. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kLineCapacity = 131072, kLogCapacity = 4096 };

static char line_buffer[kLineCapacity];
static char response[kLineCapacity + 64];

struct span {
  const char *data;
  size_t size;
};

static int descriptor_from(const char *name, int fallback) {
  const char *text = getenv(name);
  if (text == NULL || *text == '\0') return fallback;
  return atoi(text);
}

static const char *env_or_empty(const char *name) {
  const char *text = getenv(name);
  return text == NULL ? "" : text;
}

static void write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) exit(0);
    data += n;
    size -= (size_t)n;
  }
}

/* The string value after "key": in `line`, quotes included; empty when the
 * key is absent. Skips escaped quotes. */
static struct span value_of(const char *line, size_t size, const char *key) {
  struct span none = {"\"\"", 2};
  const char *end = line + size;
  const size_t key_size = strlen(key);
  const char *at = line;
  while ((at = memmem(at, (size_t)(end - at), key, key_size)) != NULL) {
    const char *p = at + key_size;
    at = p;
    if (p >= end || *p != '"') continue;
    const char *q = p + 1;
    while (q < end && *q != '"') q += *q == '\\' ? 2 : 1;
    if (q >= end) return none;
    struct span found = {p, (size_t)(q + 1 - p)};
    return found;
  }
  return none;
}

/* The event's value runs from after its key to just before the line's
 * closing brace: no scan over the event's bytes. */
static struct span event_of(const char *line, size_t size) {
  static const char key[] = "\"EventObject\":";
  const char *at = memmem(line, size, key, sizeof key - 1);
  struct span none = {"\"\"", 2};
  if (at == NULL) return none;
  const char *value = at + sizeof key - 1;
  struct span found = {value, (size_t)(line + size - 1 - value)};
  return found;
}

static char *append(char *w, const char *data, size_t size) {
  memcpy(w, data, size);
  return w + size;
}

static char *append_text(char *w, const char *text) { return append(w, text, strlen(text)); }

static char *append_timestamp(char *w) {
  const time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  return w + strftime(w, 32, "%Y/%m/%d %H:%M:%S ", &local);
}

/* The unquoted bytes of a span. */
static char *append_inner(char *w, struct span s) { return append(w, s.data + 1, s.size - 2); }

static void log_invocation(struct span request_id, struct span access_key) {
  char log[kLogCapacity];
  char *w = append_timestamp(log);
  w = append_text(w, "reqid=");
  w = append_inner(w, request_id);
  w = append_text(w, ", jev=");
  w = append_text(w, env_or_empty("YAL_USER_FUNCTION_JEV"));
  w = append_text(w, ", name=");
  w = append_text(w, env_or_empty("YAL_USER_FUNCTION_NAME"));
  w = append_text(w, ", ver=");
  w = append_text(w, env_or_empty("YAL_USER_FUNCTION_VERSION"));
  w = append_text(w, ", mem=");
  w = append_text(w, env_or_empty("YAL_USER_FUNCTION_MEMSIZE"));
  w = append_text(w, "\n");
  write_all(STDERR_FILENO, log, (size_t)(w - log));
  w = append_timestamp(log);
  w = append_text(w, "ak=");
  w = append_inner(w, access_key);
  w = append_text(w, ", sk=******, token=******\n");
  write_all(STDERR_FILENO, log, (size_t)(w - log));
}

static void serve(const char *line, size_t size, int response_fd) {
  const struct span request_id = value_of(line, size, "\"RequestID\":");
  const struct span event = event_of(line, size);
  log_invocation(request_id, value_of(line, size, "\"AccessKeyID\":"));
  write_all(STDOUT_FILENO, "", 1);
  write_all(STDERR_FILENO, "", 1);
  char *w = append_text(response, "{\"RequestID\":");
  w = append(w, request_id.data, request_id.size);
  w = append_text(w, ",\"Success\":true");
  if (event.size > 2) {
    w = append_text(w, ",\"result\":");
    w = append(w, event.data, event.size);
  }
  w = append_text(w, "}\n");
  write_all(response_fd, response, (size_t)(w - response));
}

int main(void) {
  const int invoke_fd = descriptor_from("YAL_OZO_INVOKE_PIPE", -1);
  if (invoke_fd < 0) return 0;
  const int response_fd = descriptor_from("YAL_OZO_RESPONSE_PIPE", invoke_fd);
  tzset();
  size_t begin = 0;
  size_t end = 0;
  for (;;) {
    const char *feed = memchr(line_buffer + begin, '\n', end - begin);
    if (feed == NULL) {
      if (begin > 0) {
        memmove(line_buffer, line_buffer + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      if (end == kLineCapacity) return 1;
      const ssize_t n = read(invoke_fd, line_buffer + end, kLineCapacity - end);
      if (n <= 0) return 0;
      end += (size_t)n;
      continue;
    }
    const size_t line_end = (size_t)(feed - line_buffer);
    serve(line_buffer + begin, line_end - begin, response_fd);
    begin = line_end + 1;
    if (begin == end) begin = end = 0;
  }
}
