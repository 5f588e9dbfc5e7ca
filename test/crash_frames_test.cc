// ozo-invoke's reading of crash frames, in-process: frames of this very
// executable resolve against its file; everything else passes unchanged.
#include "tools/ozo-invoke/crash_frames.h"

#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Kept out of line so that it has a symbol and a code address of its own for the frame to name.
[[gnu::noinline]] int crashFramesTestMarker(int x) { return x * 3 + 1; }

std::uintptr_t loadBiasOfThisExecutable() {
  std::uintptr_t bias = 0;
  // dlpi_addr is what the loader added to the addresses in the file, 0 for an executable linked at
  // fixed addresses. A non-zero return from the callback stops the walk, so no library overwrites
  // the value.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        *static_cast<std::uintptr_t*>(out) = info->dlpi_addr;
        return 1;  // the executable comes first
      },
      &bias);
  return bias;
}

std::string thisExecutable() {
  char path[4096];
  // readlink adds no terminating zero, so the string is built from the returned length; a failure
  // gives an empty path.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

std::string hex(std::uintptr_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(value));
  return text;
}

TEST(ResolveCrashFrames, AFrameOfAModuleOnDiskGetsItsFunctionFileAndLine) {
  // The frame holds the run-time address and, after the module, that address less the load bias:
  // with a bias of 0x5000 and the function at 0x6234, the offset is 0x1234.
  const auto address = reinterpret_cast<std::uintptr_t>(&crashFramesTestMarker);
  const std::string frame = "#3  " + hex(address) + " in " + thisExecutable() + "+" +
                            hex(address - loadBiasOfThisExecutable());
  const std::string resolved = ozo::invoke::resolveCrashFrames("heading\n" + frame + "\n");
  const std::string head = "heading\n#3  " + hex(address) + " in ";
  ASSERT_EQ(resolved.substr(0, head.size()), head) << resolved;
  EXPECT_NE(resolved.find("crashFramesTestMarker(int) at "), std::string::npos) << resolved;
  EXPECT_NE(resolved.find("crash_frames_test.cc:"), std::string::npos) << resolved;
  // The module and offset must be replaced, not followed by the result.
  EXPECT_EQ(resolved.find('+'), std::string::npos) << resolved;
  EXPECT_TRUE(resolved.ends_with("\n")) << resolved;
}

TEST(ResolveCrashFrames, EverythingElseIsLeftAsItIs) {
  const std::string self = thisExecutable();
  // An offset with a bad digit, with no digits, or with 17 digits, more than 64 bits hold, must
  // not be read in part.
  for (const std::string& text : std::vector<std::string>{
           std::string("signal SIGSEGV (segmentation fault) at address 0x0"),
           std::string("#0  0x10 in ??"),
           std::string("#1  0x10 in /nonexistent/module+0x10"),
           "#2  0x10 in " + self + "+0x1g",
           "#3  0x10 in " + self + "+0x",
           "#4  0x10 in " + self + "+0x11112222333344445",
           // No symbol covers an offset beyond the file's code.
           "#5  0x10 in " + self + "+0xfffffffffff0",
           std::string("#6  0x401174 in inner() at /src/boom.cc:3"),
           std::string("a handler's own text, with no line feed at the end"),
           std::string(""),
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ozo::invoke::resolveCrashFrames(text), text);
    EXPECT_EQ(ozo::invoke::resolveCrashFrames(text + "\n"), text + "\n");
  }
}

}  // namespace
