#include "ozo/internal/stack_dump.h"

#define BACKWARD_HAS_DW 1
#include <backward.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// libdw's calls into its debuginfod client, which downloads debug
// information over the network and, linked into a static executable, loads
// libdebuginfod with dlopen (the linker warns of it). A worker never
// downloads anything: these answer "not found" in place of the client's
// own, which a static link then leaves out. libdw.so keeps its own.
extern "C" {
struct Dwfl;
struct debuginfod_client;
int __libdwfl_debuginfod_find_executable(Dwfl*, const unsigned char*, std::size_t) { return -ENOSYS; }
int __libdwfl_debuginfod_find_debuginfo(Dwfl*, const unsigned char*, std::size_t) { return -ENOSYS; }
void __libdwfl_debuginfod_end(debuginfod_client*) {}
}

namespace ozo::internal {
namespace {

constexpr std::size_t kMaxFrames = 128;

void appendFrame(std::string& out, std::size_t index, const backward::ResolvedTrace& frame) {
  char head[64];
  std::snprintf(head, sizeof head, "#%-2zu %p in ", index, frame.addr);
  out.append(head);
  out.append(frame.object_function.empty() ? "??" : frame.object_function);
  if (!frame.source.filename.empty()) {
    out.append(" at ").append(frame.source.filename);
    if (frame.source.line != 0) out.append(":").append(std::to_string(frame.source.line));
  } else if (!frame.object_filename.empty()) {
    out.append(" from ").append(frame.object_filename);
  }
  out.push_back('\n');
}

// The unwinder's end-of-stack sentinel is not a frame.
bool isFrame(const void* addr) {
  return addr != nullptr && addr != reinterpret_cast<void*>(~std::uintptr_t{0});
}

}  // namespace

std::string stackDump(std::string_view heading, std::size_t skip) noexcept {
  try {
    backward::StackTrace trace;
    trace.load_here(kMaxFrames);
    // load_here's own frames and this function's frame.
    trace.skip_n_firsts(skip + 1);
    void* frames[kMaxFrames];
    std::size_t count = 0;
    for (std::size_t i = 0; i < trace.size() && count < kMaxFrames; ++i) frames[count++] = trace[i].addr;
    return stackDump(heading, std::span<void* const>(frames, count));
  } catch (...) {
    return "stack trace unavailable\n";
  }
}

std::string stackDump(std::string_view heading, std::span<void* const> frames) noexcept {
  try {
    // Reading an object's debug information is the expensive part, and the
    // resolver keeps it: one per process, made at the first failure, kept
    // for the next ones (a worker whose handler is missing fails on every
    // request).
    static backward::TraceResolver& resolver = *new backward::TraceResolver();
    std::string out(heading);
    out.push_back('\n');
    std::size_t shown = 0;
    for (void* addr : frames) {
      if (!isFrame(addr)) continue;
      appendFrame(out, shown, resolver.resolve(backward::ResolvedTrace(backward::Trace(addr, shown))));
      ++shown;
    }
    return out;
  } catch (...) {
    return "stack trace unavailable\n";
  }
}

}  // namespace ozo::internal
