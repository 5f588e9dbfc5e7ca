#include "tools/ozo-invoke/launch.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

namespace ozo::invoke {
namespace {

constexpr const char* kAccessKeyIdVariable = "OZO_ACCESS_KEY_ID";
constexpr const char* kAccessKeySecretVariable = "OZO_ACCESS_KEY_SECRET";
constexpr const char* kSecurityTokenVariable = "OZO_SECURITY_TOKEN";
// Read by the runtime: exception messages in dumps (--show-exception-messages).
constexpr const char* kExceptionMessagesVariable = "OZO_UNSAFE_EXCEPTION_MESSAGES";

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The invoker's own environment without what describes a function or
// carries credentials: the worker gets only the YAL_ values set for it.
host::Environment workerBaseEnvironment() {
  host::Environment env = host::Environment::FromProcess();
  for (const std::string& entry : env.Entries()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name.starts_with("YAL_")) env.Unset(name);
  }
  for (const char* name : {kAccessKeyIdVariable, kAccessKeySecretVariable, kSecurityTokenVariable}) env.Unset(name);
  return env;
}

// Code points that move or hide text on a terminal: C1 controls, the
// bidirectional marks and overrides, and the line and paragraph separators.
bool rewritesTheLine(std::uint32_t code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0x061c || code == 0x200e || code == 0x200f ||
         (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069) || code == 0x2028 ||
         code == 0x2029;
}

// The length of the valid UTF-8 sequence at the front of `text`, setting
// `code`; 0 when there is none.
std::size_t decodeUtf8(std::string_view text, std::uint32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t least = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1fu, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0fu, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3fu);
  }
  if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

void appendHexByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Credentials credentialsFromEnvironment() {
  return Credentials{environmentValue(kAccessKeyIdVariable), environmentValue(kAccessKeySecretVariable),
                     environmentValue(kSecurityTokenVariable)};
}

Result<std::string> randomUuid() {
  // Seeded once per thread from the kernel; after that an id costs no
  // system call. Ids need to be unique, not secret.
  thread_local std::optional<std::mt19937_64> generator;
  if (!generator) {
    std::uint64_t seed = 0;
    for (std::size_t got = 0; got < sizeof seed;) {
      const ssize_t n = ::getrandom(reinterpret_cast<unsigned char*>(&seed) + got, sizeof seed - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno("getrandom", "request id", errno);
      got += static_cast<std::size_t>(n);
    }
    generator.emplace(seed);
  }
  unsigned char bytes[16];
  for (std::size_t half = 0; half < 2; ++half) {
    const std::uint64_t bits = (*generator)();
    std::memcpy(bytes + 8 * half, &bits, sizeof bits);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0f];
  }
  return id;
}

Result<std::string> resolveExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    // exec would only say "permission denied".
    struct stat info {};
    if (::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      return Error(name + " is a directory; FUNCTION is the function's executable (in an unpacked package, "
                          "the file at its root)");
    }
    return name;
  }
  const std::string path = environmentValue("PATH");
  for (std::size_t begin = 0; begin <= path.size();) {
    const std::size_t end = std::min(path.find(':', begin), path.size());
    const std::string dir = end == begin ? "." : path.substr(begin, end - begin);
    if (const std::string candidate = dir + "/" + name; isExecutableFile(candidate)) return candidate;
    begin = end + 1;
  }
  // As in a shell, a name without a slash is looked for in PATH only.
  const std::string hint = isExecutableFile(name) ? "; ./" + name + " runs the one in this directory"
                                                  : "; a function outside PATH is named by its path, as ./" + name;
  return Error(Error::FromErrno("find", name + " in PATH", ENOENT).message() + hint);
}

host::FunctionDescription describeFunction(const Options& options, const std::string& executable) {
  const std::filesystem::path path(executable);
  host::FunctionDescription function;
  function.name = options.functionName.empty() ? path.filename().string() : options.functionName;
  function.jev = options.functionJev.empty() ? function.name : options.functionJev;
  function.version = options.functionVersion;
  function.memoryMB = options.memoryMB;
  function.handler = options.handler;
  std::error_code ignored;
  function.codeRoot = options.codeRoot.empty()
                          ? std::filesystem::absolute(path, ignored).lexically_normal().parent_path().string()
                          : options.codeRoot;
  return function;
}

host::WorkerOptions workerOptions(const Options& options, const std::string& executable,
                                  const host::FunctionDescription& function) {
  host::WorkerOptions worker;
  worker.executable = executable;
  worker.argv.push_back(options.function);
  worker.argv.insert(worker.argv.end(), options.functionArgs.begin(), options.functionArgs.end());
  worker.transport = options.oneDescriptor ? host::Transport::kSocketPair : host::Transport::kPipes;
  worker.environment = host::WorkerEnvironment(function, worker, workerBaseEnvironment());
  // Only on request, never inherited from the invoker's environment.
  worker.environment.Unset(kExceptionMessagesVariable);
  if (options.showExceptionMessages) worker.environment.Set(kExceptionMessagesVariable, "1");
  worker.limits.responseLine = options.maxResponse;
  worker.limits.heldOutput = options.maxOutput;
  // No worker outlives ozo-invoke, not even when it is killed: the threads
  // that start workers (the main one, the server's) last as long as it.
  worker.endsWithHost = true;
  return worker;
}

InvokeRequest makeRequest(const RequestParts& parts) {
  InvokeRequest request;
  request.RequestID = parts.id;
  request.AccessKeyID = parts.credentials.accessKeyId;
  request.AccessKeySecret = parts.credentials.accessKeySecret;
  request.SecurityToken = parts.credentials.securityToken;
  request.FunctionJev = parts.function.jev;
  request.FunctionTimeout = std::chrono::ceil<std::chrono::seconds>(parts.timeout).count();
  request.ClientContext = parts.clientContext;
  request.EventObject = parts.event;
  return request;
}

std::string lineTooLong(std::size_t lineBytes) {
  if (lineBytes <= MAX_INVOKE_EVENT_LENGTH) return {};
  return "its request line of " + std::to_string(lineBytes - 1) + " bytes is longer than a worker accepts (" +
         std::to_string(MAX_INVOKE_EVENT_LENGTH - 1) + ")";
}

std::string describeExit(const host::ExitStatus& status) {
  if (status.exited) return "exited with status " + std::to_string(status.code);
  const char* name = ::strsignal(status.signal);
  return "was killed by signal " + std::to_string(status.signal) + (name != nullptr ? " (" + std::string(name) + ")" : "");
}

std::string formatMilliseconds(std::chrono::microseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

std::string formatDuration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

std::string formatMemory(std::int64_t kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return text;
}

std::string formatBytes(std::uint64_t bytes) {
  char text[64];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
  }
  const bool kib = bytes < (1u << 20);
  const bool mib = !kib && bytes < (1u << 30);
  const double scale = kib ? 1024.0 : mib ? 1048576.0 : 1073741824.0;
  std::snprintf(text, sizeof text, "%llu bytes (%.1f %s)", static_cast<unsigned long long>(bytes),
                static_cast<double>(bytes) / scale, kib ? "KiB" : mib ? "MiB" : "GiB");
  return text;
}

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    std::size_t used = 1;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      appendHexByte(out, c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (std::uint32_t code = 0; (used = decodeUtf8(text, code)) == 0) {
      used = 1;
      appendHexByte(out, c);
    } else if (rewritesTheLine(code)) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%04x}", static_cast<unsigned>(code));
      out += escaped;
    } else {
      out.append(text.data(), used);
    }
    text.remove_prefix(used);
  }
  return out;
}

}  // namespace ozo::invoke
