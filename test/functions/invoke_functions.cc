// A function with one handler per way an invocation can go, for the local
// invoker's tests; the test picks one with --handler.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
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
