// A function whose handlers fail in every way an author's code can: by
// exceptions thrown from several frames deep, and by crashes. The frames
// have names no other code has, so a dump that shows them is unmistakable.
// argv[1] "crash-before-main" or "crash-after-main" crashes outside any
// invocation; "line-limit" serves with a client of its own (see main).
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ios>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <ozo/ozo.h>

namespace {

volatile int gSink = 0;

[[gnu::noinline]] void failingFunctionInnermostThrower() {
  gSink = gSink + 1;
  throw std::runtime_error("secret detail of the failure");
}

[[gnu::noinline]] void failingFunctionMiddleFrame() {
  failingFunctionInnermostThrower();
  gSink = gSink + 1;
}

[[gnu::noinline]] void failingFunctionOuterFrame() {
  failingFunctionMiddleFrame();
  gSink = gSink + 1;
}

// Inlined into its caller: the dump shows it as a frame of its own.
[[gnu::always_inline]] inline void failingFunctionInlinedThrower() {
  gSink = gSink + 1;
  throw std::runtime_error("secret detail of the failure");
}

[[gnu::noinline]] void failingFunctionCallsAnInlinedThrower() {
  failingFunctionInlinedThrower();
  gSink = gSink + 1;
}

// A name of several thousand bytes once demangled: the standard library's
// strings and maps spelt out, six times over.
using ManyMaps = std::tuple<std::map<std::string, std::vector<std::string>>, std::map<std::string, std::wstring>,
                            std::map<std::wstring, std::vector<std::string>>, std::map<std::string, std::string>,
                            std::map<std::wstring, std::wstring>, std::map<std::string, std::vector<std::wstring>>>;

template <typename Type>
[[gnu::noinline]] void failingFunctionThrowsFromALongTemplate() {
  gSink = gSink + static_cast<int>(sizeof(Type));
  throw std::runtime_error("secret detail of the failure");
}

[[gnu::noinline]] void failingFunctionThrowsAnInt() {
  gSink = gSink + 1;
  throw 42;
}

[[gnu::noinline]] void failingFunctionThrowsAndCatches() {
  try {
    failingFunctionOuterFrame();
  } catch (const std::runtime_error&) {
    gSink = gSink + 1;
  }
}

[[gnu::noinline]] void failingFunctionRethrows() {
  try {
    failingFunctionOuterFrame();
  } catch (...) {
    gSink = gSink + 1;
    throw;
  }
}

// Made without a throw expression, so nothing records where it started.
[[gnu::noinline]] void failingFunctionRethrowsAMadeException() {
  std::rethrow_exception(std::make_exception_ptr(std::runtime_error("made, not thrown")));
}

[[gnu::noinline]] void failingFunctionDereferencesNull() {
  volatile int* volatile pointer = nullptr;
  *pointer = 1;
}

[[gnu::noinline]] void failingFunctionDividesByZero() {
  volatile int dividend = 1;
  volatile int divisor = 0;
  gSink = dividend / divisor;
}

[[gnu::noinline]] void failingFunctionTraps() { __builtin_trap(); }

// Reads a page of a file that has shrunk under its mapping.
[[gnu::noinline]] void failingFunctionReadsPastAShrunkFile() {
  const long page = sysconf(_SC_PAGESIZE);
  const int fd = memfd_create("shrunk", 0);
  if (fd < 0 || ftruncate(fd, page) != 0) std::abort();
  auto* bytes = static_cast<volatile char*>(mmap(nullptr, static_cast<std::size_t>(page), PROT_READ,
                                                 MAP_SHARED, fd, 0));
  if (bytes == MAP_FAILED || ftruncate(fd, 0) != 0) std::abort();
  gSink = bytes[0];
}

[[gnu::noinline]] void failingFunctionThrowsThroughNoexcept() noexcept {
  failingFunctionInnermostThrower();
}

// Never ends on its own: the condition is always true, but the compiler
// cannot know it, so it neither warns nor turns the recursion into a loop.
[[gnu::noinline]] int failingFunctionRecursesForever(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (gSink >= 0) return failingFunctionRecursesForever(depth + 1) + frame[0];
  return frame[0];
}

void onAuthorSigsegv(int) {
  static constexpr char kText[] = "author's own SIGSEGV handler\n";
  (void)!write(STDERR_FILENO, kText, sizeof kText - 1);
  _exit(42);
}

// Registered by the macro and by HandlerRegistration, so their frames are
// named after the handlers: a lambda that throws below itself, one that
// throws itself (optimised builds inline it into the runtime's call of
// it), one under a name that needs quoting, and a function. Their bodies
// differ: GCC folds identical functions into one.
OZO_REGISTER_HANDLER("lambda_throws_deep",
                     [](std::istream&, std::ostream&, const ozo::InvokeContext&) -> ozo::Error {
                       failingFunctionOuterFrame();
                       return {};
                     });
OZO_REGISTER_HANDLER("lambda_throws",
                     [](std::istream&, std::ostream&, const ozo::InvokeContext&) -> ozo::Error {
                       gSink = gSink + 1;
                       if (gSink > 0) throw std::runtime_error("secret detail of the failure");
                       return {};
                     });
OZO_REGISTER_HANDLER("odd \"name\"",
                     [](std::istream&, std::ostream&, const ozo::InvokeContext&) -> ozo::Error {
                       failingFunctionMiddleFrame();
                       return {};
                     });

// Seeks the event (5 bytes) past either end from every origin, by
// offsets that overflow any sum, and says where each seek left it.
OZO_REGISTER_HANDLER("seeks_out_of_range",
                     [](std::istream& input, std::ostream& output, const ozo::InvokeContext&) -> ozo::Error {
                       constexpr auto kMax = std::numeric_limits<std::streamoff>::max();
                       constexpr auto kMin = std::numeric_limits<std::streamoff>::min();
                       const std::pair<std::streamoff, std::ios::seekdir> seeks[] = {
                           {1, std::ios::beg},     {kMax, std::ios::cur}, {kMax, std::ios::end},
                           {kMin, std::ios::cur},  {kMin, std::ios::end}, {-6, std::ios::end},
                           {6, std::ios::beg},     {-2, std::ios::end},   {1, std::ios::cur},
                       };
                       for (const auto& [offset, dir] : seeks) {
                         input.clear();
                         input.seekg(offset, dir);
                         output << (input.fail() ? std::string("fail") : std::to_string(input.tellg())) << ' ';
                       }
                       return {};
                     });

// Registers a callback on its output stream that says on standard error
// when it is called, and with which event.
OZO_REGISTER_HANDLER("registers_a_callback",
                     [](std::istream&, std::ostream& output, const ozo::InvokeContext&) -> ozo::Error {
                       output.register_callback(
                           [](std::ios_base::event event, std::ios_base&, int) {
                             const char* text = event == std::ios_base::erase_event ? "erase_event|" : "other_event|";
                             (void)!write(STDERR_FILENO, text, std::strlen(text));
                           },
                           0);
                       output << "registered";
                       return {};
                     });

// Keeps a pointer to its output stream, which the guide forbids, and
// writes through it in the next invocation.
OZO_REGISTER_HANDLER("keeps_its_output_stream",
                     [](std::istream&, std::ostream& output, const ozo::InvokeContext&) -> ozo::Error {
                       static std::ostream* kept = nullptr;
                       if (kept != nullptr) *kept << "STALE|";
                       kept = &output;
                       output << "fresh";
                       return {};
                     });

[[gnu::noinline]] ozo::Error failingFunctionRegisteredByItsAddress(std::istream&, std::ostream&,
                                                                   const ozo::InvokeContext&) {
  failingFunctionOuterFrame();
  return {};
}
const ozo::HandlerRegistration kRegisteredByItsAddress("function_throws",
                                                       &failingFunctionRegisteredByItsAddress);

using Action = void (*)();

class Failing final : public ozo::InvokeHandler {
 public:
  explicit Failing(Action action) : action_(action) {}
  ozo::Error Handle(std::istream&, std::ostream& output, const ozo::InvokeContext&) override {
    action_();
    output << "survived";
    return {};
  }

 private:
  Action action_;
};

void add(const char* name, Action action) {
  ozo::RegisterNamedHandler(name, std::make_unique<Failing>(action));
}

// Says so on standard error when destroyed: the registry must never do it.
class Replaced final : public ozo::InvokeHandler {
 public:
  ~Replaced() override { std::fputs("replaced handler destroyed\n", stderr); }
  ozo::Error Handle(std::istream&, std::ostream& output, const ozo::InvokeContext&) override {
    output << "first";
    return {};
  }
};

// Registered under the same name later, and calls the handler it replaced
// through the pointer the registry gave for it.
class Replacing final : public ozo::InvokeHandler {
 public:
  explicit Replacing(ozo::InvokeHandler* replaced) : replaced_(replaced) {}
  ozo::Error Handle(std::istream& input, std::ostream& output,
                    const ozo::InvokeContext& context) override {
    output << "second, then ";
    return replaced_->Handle(input, output, context);
  }

 private:
  ozo::InvokeHandler* replaced_;
};

void registerTwiceUnderOneName() {
  ozo::RegisterNamedHandler("registered_twice", std::make_unique<Replaced>());
  ozo::InvokeHandler* const first = ozo::GetInvokeHandler("registered_twice");
  ozo::RegisterNamedHandler("registered_twice", std::make_unique<Replacing>(first));
}

// The C++ streams with buffers of their own, wide ones included, holding
// what the handler wrote when it returns.
void printsWideUnsynced() {
  std::ios::sync_with_stdio(false);
  std::wcout << L"WOUT";
  std::wclog << L"WLOG";
  std::cout << "NOUT";
}

// Output still buffered when the handler crashes: in stdout's FILE buffer
// (a pipe: fully buffered), and in the C++ streams' own buffers.
void printsThenCrashes() {
  std::printf("printf before the crash|");
  std::cout << "cout before the crash|";
  failingFunctionDereferencesNull();
}

void printsUnsyncedThenCrashes() {
  std::ios::sync_with_stdio(false);
  std::cout << "unsynced cout|";
  std::clog << "unsynced clog|";
  std::printf("printf|");
  failingFunctionDereferencesNull();
}

#ifdef OZO_LOADED_MODULE
// The first invocation throws, so a dump is made before the module is
// loaded; the second loads it; the next ones fail in it.
using ModuleFunction = void (*)();
template <const char* kName>
void throwsThenLoadsAModuleThenCallsIt() {
  static int invocations = 0;
  switch (invocations++) {
    case 0:
      failingFunctionOuterFrame();
      break;
    case 1:
      if (dlopen(OZO_LOADED_MODULE, RTLD_NOW) == nullptr) std::abort();
      break;
    default:
      reinterpret_cast<ModuleFunction>(dlsym(dlopen(OZO_LOADED_MODULE, RTLD_NOW), kName))();
  }
}
// Loads the module and crashes in it in one invocation.
void loadsAModuleAndCrashesInIt() {
  void* const module = dlopen(OZO_LOADED_MODULE, RTLD_NOW);
  if (module == nullptr) std::abort();
  reinterpret_cast<ModuleFunction>(dlsym(module, "loadedModuleDereferencesNull"))();
}

constexpr char kModuleThrows[] = "loadedModuleThrows";
constexpr char kModuleCrashes[] = "loadedModuleDereferencesNull";
#endif

// Whose runtime flush before the marker fails, and throws; the next
// invocations find standard output closed and the stream failed.
void flushThrows() {
  static bool done = false;
  if (std::exchange(done, true)) return;
  std::ios::sync_with_stdio(false);
  std::cout.exceptions(std::ios::badbit);
  close(STDOUT_FILENO);
  std::cout << "never arrives";
}

const bool registered = [] {
  add("throws_deep", failingFunctionOuterFrame);
  add("throws_int", failingFunctionThrowsAnInt);
  add("throws_inlined", failingFunctionCallsAnInlinedThrower);
  add("throws_from_a_long_template", failingFunctionThrowsFromALongTemplate<ManyMaps>);
  add("throws_and_catches", failingFunctionThrowsAndCatches);
  add("rethrows", failingFunctionRethrows);
  add("throws_and_catches_then_rethrows_a_made_exception", [] {
    failingFunctionThrowsAndCatches();
    failingFunctionRethrowsAMadeException();
  });
  add("dereferences_null", failingFunctionDereferencesNull);
  add("divides_by_zero", failingFunctionDividesByZero);
  add("traps", failingFunctionTraps);
  add("reads_past_a_shrunk_file", failingFunctionReadsPastAShrunkFile);
  add("aborts", [] { std::abort(); });
  add("terminates", failingFunctionThrowsThroughNoexcept);
  add("overflows_the_stack", [] { gSink = failingFunctionRecursesForever(0); });
  add("crashes_on_another_thread", [] {
    std::thread(failingFunctionDereferencesNull).join();
  });
  add("overflows_the_stack_of_a_std_thread", [] {
    std::thread([] { gSink = failingFunctionRecursesForever(0); }).join();
  });
  add("overflows_the_stack_of_a_pthread", [] {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, [](void*) -> void* {
          gSink = failingFunctionRecursesForever(0);
          return nullptr;
        }, nullptr) != 0) {
      std::abort();
    }
    pthread_join(thread, nullptr);
  });
  add("logs_a_zero_byte", [] { ozo::Log(std::string("nul\0inside", 10)); });
  add("prints_wide_unsynced", printsWideUnsynced);
  add("flush_throws", flushThrows);
  registerTwiceUnderOneName();
  add("prints_then_crashes", printsThenCrashes);
  add("prints_unsynced_then_crashes", printsUnsyncedThenCrashes);
#ifdef OZO_LOADED_MODULE
  add("loads_a_module_then_throws_in_it", throwsThenLoadsAModuleThenCallsIt<kModuleThrows>);
  add("loads_a_module_then_crashes_in_it", throwsThenLoadsAModuleThenCallsIt<kModuleCrashes>);
  add("loads_a_module_and_crashes_in_it", loadsAModuleAndCrashesInIt);
#endif
  add("installs_its_own_handler_then_crashes", [] {
    std::signal(SIGSEGV, onAuthorSigsegv);
    failingFunctionDereferencesNull();
  });
  return true;
}();

// The address space the process has now, plus `extra` bytes, is all it
// may map from here on.
void limitAddressSpace(std::size_t extra) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) std::abort();
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmSize: %llu kB", &kib) == 1) break;
  }
  std::fclose(status);
  const rlimit limit{kib * 1024 + extra, kib * 1024 + extra};
  if (kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::abort();
}

// The loop as Main runs it, with a client given `maxEventSize`; says on
// standard error how the loop ended.
int serveWithLineLimit(std::int64_t maxEventSize) {
  ozo::Result<ozo::RuntimeConfig> config = ozo::NewRuntimeConfig();
  if (!config.ok()) return 1;
  ozo::OzoClient client = ozo::NewOzoClient(*config, maxEventSize);
  const ozo::Error err = client.WaitInvoke();
  client.Close();
  std::fprintf(stderr, "loop ended: %s\n", err.message().c_str());
  return 0;
}

}  // namespace

// argv[1] "line-limit" serves with the limit argv[2]; argv[3] "and-24-mib"
// then lets the process map only 24 MiB more than it has at start.
int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "crash-before-main") failingFunctionDereferencesNull();
  if (mode == "line-limit" && argc > 2) {
    if (argc > 3 && std::string_view(argv[3]) == "and-24-mib") limitAddressSpace(24 << 20);
    return serveWithLineLimit(std::strtoll(argv[2], nullptr, 10));
  }
  (void)ozo::Main();
  if (mode == "crash-after-main") failingFunctionDereferencesNull();
  return 0;
}
