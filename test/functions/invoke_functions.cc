// A function with one handler per way an invocation can go, for the local
// invoker's tests; the test picks one with --handler.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <ozo/ozo.h>

extern char** environ;

namespace {

volatile int gSink = 0;

[[gnu::noinline]] void invokeFunctionsThrower() {
  gSink = gSink + 1;
  throw std::runtime_error("thrown by invokeFunctionsThrower");
}

[[gnu::noinline]] void invokeFunctionsCaller() {
  invokeFunctionsThrower();
  gSink = gSink + 1;
}

OZO_REGISTER_HANDLER("throws", [](std::istream&, std::ostream&, const ozo::InvokeContext&) -> ozo::Error {
  invokeFunctionsCaller();
  return {};
});

// Text that is escaped on the wire: line feeds, quotes, a tab.
OZO_REGISTER_HANDLER("fails", [](std::istream&, std::ostream&, const ozo::InvokeContext&) -> ozo::Error {
  return ozo::Error("first line\nsecond \"quoted\"\tline");
});

OZO_REGISTER_HANDLER("prints", [](std::istream&, std::ostream& output, const ozo::InvokeContext&) -> ozo::Error {
  std::cout << "via cout\n";
  std::printf("via printf\n");
  std::cerr << "via cerr\n";
  output << "printed";
  return {};
});

OZO_REGISTER_HANDLER("sleeps", [](std::istream&, std::ostream&, const ozo::InvokeContext&) -> ozo::Error {
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return {};
});

OZO_REGISTER_HANDLER("exits", [](std::istream&, std::ostream&, const ozo::InvokeContext&) -> ozo::Error {
  std::fputs("exiting mid-invocation\n", stderr);
  std::fflush(stderr);
  _exit(7);
});

// A null pointer write: the runtime answers with the crash, then the
// process dies of SIGSEGV, in a frame named after the handler.
OZO_HANDLER(crashes)(std::istream&, std::ostream&, const ozo::InvokeContext&) {
  *static_cast<volatile int*>(nullptr) = gSink;
  return {};
}

// What the invocation's context says, one "key=value" per line.
OZO_REGISTER_HANDLER("context", [](std::istream&, std::ostream& output, const ozo::InvokeContext& context) -> ozo::Error {
  const ozo::Credential* credential = context.GetCredential();
  output << "id=" << context.GetRequestID() << "\nclient=" << context.GetClientContext()
         << "\nname=" << context.GetFunctionName() << "\nversion=" << context.GetFunctionVersion()
         << "\njev=" << context.GetFunctionJev() << "\nmemory=" << context.GetMemoryLimitMB()
         << "\nkey=" << (credential != nullptr ? credential->AccessKeyId : "") << '\n';
  return {};
});

// Creates the file the event names, so a test knows the invocation runs,
// then takes a second over it.
OZO_REGISTER_HANDLER("marks_then_naps", [](std::istream& input, std::ostream& output, const ozo::InvokeContext&) -> ozo::Error {
  const std::string path(std::istreambuf_iterator<char>(input), {});
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ozo::Error("marks_then_naps: cannot create " + path);
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  output << "napped";
  return {};
});

// Creates the file the event names, then overruns any timeout: a test
// knows an invocation is running for as long as it needs.
OZO_REGISTER_HANDLER("marks_then_sleeps", [](std::istream& input, std::ostream&, const ozo::InvokeContext&) -> ozo::Error {
  const std::string path(std::istreambuf_iterator<char>(input), {});
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ozo::Error("marks_then_sleeps: cannot create " + path);
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return {};
});

// Leaves a child process behind, says its process id on stderr, then
// overruns any timeout: killing the worker's process group ends both.
OZO_REGISTER_HANDLER("spawns_then_sleeps", [](std::istream&, std::ostream&, const ozo::InvokeContext&) -> ozo::Error {
  const pid_t child = ::fork();
  if (child == 0) {
    ::sleep(60);
    _exit(0);
  }
  std::fprintf(stderr, "child %d\n", static_cast<int>(child));
  std::fflush(stderr);
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return {};
});

// The worker's YAL_ and OZO_ variables, sorted, one per line.
OZO_REGISTER_HANDLER("environment", [](std::istream&, std::ostream& output, const ozo::InvokeContext&) -> ozo::Error {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("YAL_") || text.starts_with("OZO_")) entries.emplace_back(text);
  }
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) output << entry << '\n';
  return {};
});

}  // namespace

int main() { (void)ozo::Main(); }
