#include "ozo/internal/crash.h"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/auxv.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#ifdef __GLIBCXX__
#include <ext/stdio_filebuf.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <streambuf>
#include <typeinfo>
#include <vector>

#include "ozo/internal/failure_headings.h"
#include "ozo/internal/fd.h"
#include "ozo/internal/thread_stacks.h"
#include "ozo/internal/wire.h"

namespace ozo::internal {
namespace {

// SIGTRAP: __builtin_trap() raises it on aarch64, where x86-64 raises SIGILL.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
constexpr std::size_t kMaxCrashFrames = 64;
// Room for the unwinder's state and the handler's frames; far above SIGSTKSZ.
constexpr std::size_t kAltStackSize = 64 * 1024;
constexpr std::size_t kReportCapacity = 16 * 1024;

// The invocation in flight, as the signal handler reads it: lock-free
// atomics, so reading them from a handler is safe.
struct InFlight {
  std::atomic<const char*> prefix{nullptr};
  std::atomic<std::size_t> prefixSize{0};
  std::atomic<int> responseFd{-1};
  std::atomic<bool> armed{false};
};
InFlight gInFlight;
// Taken by the first crashing thread; another one waits for it to finish.
std::atomic<bool> gAnswering{false};

// A loaded module's address range and its name, already JSON-escaped.
struct Module {
  std::uintptr_t base = 0;
  std::uintptr_t begin = UINTPTR_MAX;
  std::uintptr_t end = 0;
  std::string name;
};
// Built at install and again when the loader's counters show objects
// loaded or unloaded; a list is only read once published and never
// destroyed, so a crash on any thread, or during static destruction, still
// finds the one it loaded.
std::atomic<const std::vector<Module>*> gModules{nullptr};

// The loader's counts of objects loaded and unloaded, as dl_iterate_phdr
// reports them with every object.
struct LoaderCounters {
  unsigned long long adds = 0;
  unsigned long long subs = 0;
  bool operator==(const LoaderCounters&) const = default;
};
LoaderCounters gRecordedCounters;

std::string escapedName(std::string_view name) {
  std::string quoted;
  appendJsonString(name, quoted);
  return quoted.substr(1, quoted.size() - 2);
}

// The path the executable was started by, when absolute: it names the
// same file and costs nothing, where resolving /proc/self/exe costs a
// noticeable part of start-up. A relative path would stop naming the file
// once the handler changes directory, so only then is the link read.
std::string executablePath() {
  const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (started != nullptr && started[0] == '/') return std::string(started);
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("main program");
}

int addModule(dl_phdr_info* info, std::size_t, void* arg) {
  std::vector<Module>& modules = *static_cast<std::vector<Module>*>(arg);
  Module module;
  module.base = info->dlpi_addr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    module.begin = std::min<std::uintptr_t>(module.begin, module.base + segment.p_vaddr);
    module.end = std::max<std::uintptr_t>(module.end, module.base + segment.p_vaddr + segment.p_memsz);
  }
  if (module.begin >= module.end) return 0;
  // The loader lists the executable first, without a name.
  const bool isExecutable = modules.empty() && info->dlpi_name[0] == '\0';
  module.name = escapedName(isExecutable ? executablePath() : std::string(info->dlpi_name));
  modules.push_back(std::move(module));
  return 0;
}

const Module* moduleOf(std::uintptr_t address) {
  const std::vector<Module>* modules = gModules.load(std::memory_order_acquire);
  if (modules == nullptr) return nullptr;
  for (const Module& module : *modules) {
    if (address >= module.begin && address < module.end) return &module;
  }
  return nullptr;
}

// Text built in a fixed buffer, since the signal path may not allocate;
// what does not fit is dropped.
class FixedText {
 public:
  void append(std::string_view text) {
    const std::size_t n = std::min(text.size(), sizeof data_ - size_);
    std::memcpy(data_ + size_, text.data(), n);
    size_ += n;
  }
  void appendHex(std::uintptr_t value) {
    char digits[2 * sizeof value];
    std::size_t n = 0;
    do {
      digits[sizeof digits - ++n] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    append("0x");
    append(std::string_view(digits + sizeof digits - n, n));
  }
  void appendDecimal(std::size_t value) {
    char digits[20];
    std::size_t n = 0;
    do {
      digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    append(std::string_view(digits + sizeof digits - n, n));
  }
  // As a JSON string's content, for text only known in the signal handler.
  void appendEscaped(std::string_view text) {
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte == '"' || byte == '\\') {
        const char escaped[2] = {'\\', c};
        append(std::string_view(escaped, 2));
      } else if (byte < 0x20) {
        const char escaped[6] = {'\\', 'u', '0', '0', "0123456789abcdef"[byte >> 4], "0123456789abcdef"[byte & 0xf]};
        append(std::string_view(escaped, 6));
      } else {
        append(std::string_view(&c, 1));
      }
    }
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  char data_[kReportCapacity];
  std::size_t size_ = 0;
};
// Only the answering thread writes it.
FixedText gReport;

// Code addresses of the interrupted frames, innermost first.
struct CrashFrames {
  std::uintptr_t addresses[kMaxCrashFrames];
  std::size_t count = 0;
  bool interruptedFound = false;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* arg) {
  CrashFrames& frames = *static_cast<CrashFrames*>(arg);
  int isExact = 0;
  const std::uintptr_t ip = _Unwind_GetIPInfo(context, &isExact);
  if (ip == 0 || frames.count == kMaxCrashFrames) return _URC_END_OF_STACK;
  // The unwinder marks the frame the signal interrupted as exact: the
  // frames before it are this handler's and the kernel's trampoline.
  if (isExact != 0 && !frames.interruptedFound) {
    frames.interruptedFound = true;
    frames.count = 0;
  }
  // A return address belongs to the line after the call; one byte back is
  // the call itself.
  frames.addresses[frames.count++] = isExact != 0 ? ip : ip - 1;
  return _URC_NO_REASON;
}

// An object loaded after the list was recorded, during the invocation that
// crashed: the loader's own lookup, which is async-signal-safe, names it.
bool appendLoadedDuringInvocation(FixedText& text, std::uintptr_t address) {
#ifdef DLFO_STRUCT_HAS_EH_DBASE
  dl_find_object found{};
  if (_dl_find_object(reinterpret_cast<void*>(address), &found) != 0 || found.dlfo_link_map == nullptr) {
    return false;
  }
  const link_map& module = *found.dlfo_link_map;
  if (module.l_name == nullptr || module.l_name[0] == '\0') return false;
  text.appendEscaped(module.l_name);
  text.append("+");
  text.appendHex(address - module.l_addr);
  return true;
#else
  (void)text;
  (void)address;
  return false;
#endif
}

void appendFrames(FixedText& text) {
  CrashFrames frames;
  _Unwind_Backtrace(collectFrame, &frames);
  for (std::size_t i = 0; i < frames.count; ++i) {
    const std::uintptr_t address = frames.addresses[i];
    text.append("#");
    text.appendDecimal(i);
    text.append(i < 10 ? "  " : " ");
    text.appendHex(address);
    text.append(" in ");
    if (const Module* module = moduleOf(address)) {
      text.append(module->name);
      text.append("+");
      text.appendHex(address - module->base);
    } else if (!appendLoadedDuringInvocation(text, address)) {
      text.append("??");
    }
    text.append("\\n");
  }
}

std::string_view nameOf(int signo) {
  switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    default: return "unknown signal";
  }
}

std::string_view meaningOf(int signo, int code) {
  switch (signo) {
    case SIGSEGV: return "segmentation fault";
    case SIGBUS: return "bus error";
    case SIGFPE: return code == FPE_INTDIV ? "integer divide by zero" : "arithmetic exception";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    default: return "unknown signal";
  }
}

void appendSignal(FixedText& text, int signo, const siginfo_t& info) {
  text.append(kSignalHeading);
  text.append(nameOf(signo));
  text.append(" (");
  text.append(meaningOf(signo, info.si_code));
  text.append(")");
  // A positive code is the kernel reporting a fault, which has an address;
  // kill, raise and abort have none.
  if (info.si_code > 0 && signo != SIGABRT) {
    text.append(" at address ");
    text.appendHex(reinterpret_cast<std::uintptr_t>(info.si_addr));
  }
}

void setAction(int signo, void (*action)(int)) {
  struct sigaction plain {};
  plain.sa_handler = action;
  sigemptyset(&plain.sa_mask);
  sigaction(signo, &plain, nullptr);
}

// What the handler wrote and is still buffered goes out before the marker,
// as a flush would have sent it. Read without the streams' locks and
// written with write(2): if another thread is writing to a stream just
// then, its bytes may be cut or sent twice; nothing is allocated.
void writePending(int fd, const char* begin, const char* end) {
  if (fd >= 0 && begin != nullptr && end > begin) {
    (void)writeFully(fd, std::string_view(begin, static_cast<std::size_t>(end - begin)));
  }
}

#ifdef __GLIBCXX__
// The put area of any stream buffer, through the protected accessors.
struct PutArea : std::streambuf {
  static void write(std::streambuf* buffer) {
    // Only the buffers sync_with_stdio(false) gives the standard streams:
    // they hold bytes as they go out (no conversion) and name their
    // descriptor. A buffer of the author's own may belong anywhere.
    if (buffer == nullptr || typeid(*buffer) != typeid(__gnu_cxx::stdio_filebuf<char>)) return;
    char* (std::streambuf::*const begin)() const = &PutArea::pbase;
    char* (std::streambuf::*const end)() const = &PutArea::pptr;
    writePending(static_cast<__gnu_cxx::stdio_filebuf<char>*>(buffer)->fd(), (buffer->*begin)(),
                 (buffer->*end)());
  }
};
#endif

// The narrow C++ standard streams that have buffers of their own, then
// stdio's; the order the markers' flush takes.
void writeBufferedOutput() {
#ifdef __GLIBCXX__
  std::streambuf* const out = std::cout.rdbuf();
  std::streambuf* const log = std::clog.rdbuf();
  std::streambuf* const err = std::cerr.rdbuf();
  // std::clog and std::cerr share one buffer then.
  PutArea::write(out);
  if (log != out) PutArea::write(log);
  if (err != out && err != log) PutArea::write(err);
#endif
  for (FILE* stream : {stdout, stderr}) {
    if (stream != nullptr) writePending(stream->_fileno, stream->_IO_write_base, stream->_IO_write_ptr);
  }
}

void answerInFlight(int signo, const siginfo_t& info) {
  // The process dies of `signo` whatever happens: a host that stopped
  // reading must not turn that into a death by SIGPIPE.
  setAction(SIGPIPE, SIG_IGN);
  writeBufferedOutput();
  static constexpr std::string_view kMarker("\0", 1);
  (void)writeFully(STDOUT_FILENO, kMarker);
  (void)writeFully(STDERR_FILENO, kMarker);
  FixedText& text = gReport;
  appendSignal(text, signo, info);
  text.append("\\n");
  text.append(kStackTraceHeading);
  text.append(" at the crash (most recent call first):\\n");
  appendFrames(text);
  const int fd = gInFlight.responseFd.load(std::memory_order_relaxed);
  (void)writeFully(fd, std::string_view(gInFlight.prefix.load(std::memory_order_relaxed),
                                        gInFlight.prefixSize.load(std::memory_order_relaxed)));
  (void)writeFully(fd, text.view());
  (void)writeFully(fd, "\"}\n");
}

// The answering thread ends the process when it is done; the wait is
// bounded in case it never is.
void waitForAnswer() {
  for (int i = 0; i < 100; ++i) {
    timespec pause{0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
}

void onCrash(int signo, siginfo_t* info, void*) {
  if (gInFlight.armed.load(std::memory_order_acquire)) {
    if (!gAnswering.exchange(true)) {
      answerInFlight(signo, *info);
    } else {
      waitForAnswer();
    }
  }
  setAction(signo, SIG_DFL);
  // Stays pending while this handler runs and is delivered, with the
  // default action, when it returns to the interrupted code: the process
  // dies there of the same signal, as if it had never been caught.
  raise(signo);
}

bool hasDefaultAction(int signo) {
  struct sigaction current {};
  return sigaction(signo, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_DFL;
}

// Static rather than allocated: taking 64 KiB from the heap at start costs
// a brk call, and here, as on any stack, only the pages a handler touches
// become resident.
alignas(64) char gAltStack[kAltStackSize];

void installAlternateStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  stack_t stack{};
  stack.ss_size = std::max<std::size_t>(kAltStackSize, SIGSTKSZ);
  // Never freed: the thread may need it until the process ends.
  stack.ss_sp = stack.ss_size == kAltStackSize ? gAltStack : new char[stack.ss_size];
  sigaltstack(&stack, nullptr);
}

int readCounters(dl_phdr_info* info, std::size_t size, void* arg) {
  auto& counters = *static_cast<LoaderCounters*>(arg);
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    counters.adds = info->dlpi_adds;
    counters.subs = info->dlpi_subs;
  }
  return 1;  // the first object carries them
}

LoaderCounters loaderCounters() {
  LoaderCounters counters;
  dl_iterate_phdr(readCounters, &counters);
  return counters;
}

void recordModules() {
  // Lists replaced since start, kept (and reachable) for good.
  static auto* const replaced = new std::vector<const std::vector<Module>*>();
  replaced->reserve(replaced->size() + 1);
  gRecordedCounters = loaderCounters();
  auto modules = std::make_unique<std::vector<Module>>();
  dl_iterate_phdr(addModule, modules.get());
  if (const std::vector<Module>* old = gModules.exchange(modules.release(), std::memory_order_acq_rel)) {
    replaced->push_back(old);
  }
}

_Unwind_Reason_Code stopUnwinding(_Unwind_Context*, void*) { return _URC_END_OF_STACK; }

// The first unwinding may load or initialise what the unwinder needs; the
// signal handler must find that done. All of it happens before the first
// frame is reported, so one frame is enough: walking the rest would only
// fault in unwind tables at start that a crash can fault in itself.
void warmUpUnwinder() { _Unwind_Backtrace(stopUnwinding, nullptr); }

void installHandlers() {
  struct sigaction crash {};
  crash.sa_sigaction = onCrash;
  crash.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&crash.sa_mask);
  // A second fault while answering ends the process at once.
  for (int signo : kCrashSignals) sigaddset(&crash.sa_mask, signo);
  for (int signo : kCrashSignals) {
    if (hasDefaultAction(signo)) sigaction(signo, &crash, nullptr);
  }
}

}  // namespace

void installCrashHandlers() {
  static const bool installed = [] {
    recordModules();
    warmUpUnwinder();
    installAlternateStack();
    installHandlers();
    giveNewThreadsSignalStacks();
    return true;
  }();
  (void)installed;
}

void noticeLoadedModules() noexcept {
  const LoaderCounters now = loaderCounters();
  if (now == gRecordedCounters || gModules.load(std::memory_order_relaxed) == nullptr) return;
  try {
    recordModules();
  } catch (...) {
    // Out of memory: the list stays as it was.
  }
}

void appendCrashResponsePrefix(std::string_view requestId, std::string& out) {
  out.append("{\"RequestID\":");
  appendJsonString(requestId, out);
  out.append(",\"Success\":false,\"error\":\"");
}

CrashReportScope::CrashReportScope(std::string_view responsePrefix, int responseFd) noexcept {
  gInFlight.prefix.store(responsePrefix.data(), std::memory_order_relaxed);
  gInFlight.prefixSize.store(responsePrefix.size(), std::memory_order_relaxed);
  gInFlight.responseFd.store(responseFd, std::memory_order_relaxed);
  gInFlight.armed.store(true, std::memory_order_release);
}

CrashReportScope::~CrashReportScope() { gInFlight.armed.store(false, std::memory_order_release); }

}  // namespace ozo::internal
