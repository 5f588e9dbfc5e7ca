// Code that a function loads with dlopen after start, failing both ways.
#include <stdexcept>

namespace {
volatile int gModuleSink = 0;
}  // namespace

extern "C" [[gnu::noinline]] void loadedModuleThrows() {
  gModuleSink = gModuleSink + 1;
  throw std::runtime_error("secret detail from the module");
}

extern "C" [[gnu::noinline]] void loadedModuleDereferencesNull() {
  volatile int* volatile pointer = nullptr;
  *pointer = 1;
}
