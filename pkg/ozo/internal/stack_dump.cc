// Symbolisation through elfutils' libdw, paid once per code address: what an
// address resolves to (its module, function, file and line, and the
// functions inlined there) is kept for the life of the process, so a
// worker that fails the same way on every request reads debug information
// once. The module list libdw knows is brought up to date when the loader's
// counters of loaded and unloaded objects have moved; an unloaded object
// drops every kept address, since its range may now hold another's code.
#include "ozo/internal/stack_dump.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <unistd.h>
#include <unwind.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// libdw's calls into its debuginfod client, which downloads debug
// information over the network and, linked into a static executable, loads
// libdebuginfod with dlopen (the linker warns of it). A worker never
// downloads anything: these answer "not found" in place of the client's
// own, which a static link then leaves out. libdw.so keeps its own.
extern "C" {
struct debuginfod_client;
int __libdwfl_debuginfod_find_executable(Dwfl*, const unsigned char*, std::size_t) { return -ENOSYS; }
int __libdwfl_debuginfod_find_debuginfo(Dwfl*, const unsigned char*, std::size_t) { return -ENOSYS; }
void __libdwfl_debuginfod_end(debuginfod_client*) {}
}

namespace ozo::internal {
namespace {

constexpr std::size_t kMaxFrames = 128;

// One function at an address: the physical one last, each inlined one
// before the function it was inlined into.
struct SourceFrame {
  std::string function;  // demangled; empty when unknown
  std::string file;      // empty when unknown
  int line = 0;
  bool inlined = false;
};

struct ResolvedAddress {
  std::vector<SourceFrame> frames;  // never empty
  std::string module;               // for frames without a file
};

std::string demangled(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                    &std::free);
  return status == 0 && text != nullptr ? std::string(text.get()) : std::string(name);
}

// The demangled linkage name, which qualifies and types the function, else
// its plain name; both looked up through the DIE's abstract origin or
// specification.
std::string functionName(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  for (const int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    if (dwarf_attr_integrate(die, name, &attribute) != nullptr) {
      if (const char* linkage = dwarf_formstring(&attribute)) return demangled(linkage);
    }
  }
  const char* plain = dwarf_diename(die);
  return plain != nullptr ? std::string(plain) : std::string();
}

bool hasPc(Dwarf_Die* die, Dwarf_Addr pc) { return dwarf_haspc(die, pc) > 0; }

// The subprogram and the inlined subroutines that hold `pc`, outermost
// first. Only scopes that hold it are entered, and namespaces, where
// compilers put function definitions; types and declarations are skipped
// whole. (A walk of every DIE of the unit costs milliseconds per address in
// a unit that includes the standard library.)
void containingFunctions(Dwarf_Die* parent, Dwarf_Addr pc, std::vector<Dwarf_Die>& chain) {
  Dwarf_Die child;
  if (dwarf_child(parent, &child) != 0) return;
  do {
    switch (dwarf_tag(&child)) {
      case DW_TAG_namespace:
        containingFunctions(&child, pc, chain);
        break;
      case DW_TAG_subprogram:
      case DW_TAG_inlined_subroutine:
        if (hasPc(&child, pc)) {
          chain.push_back(child);
          containingFunctions(&child, pc, chain);
          return;
        }
        break;
      case DW_TAG_lexical_block:
        if (hasPc(&child, pc)) {
          containingFunctions(&child, pc, chain);
          return;
        }
        break;
      default:
        break;
    }
  } while (dwarf_siblingof(&child, &child) == 0);
}

// The unit holding `pc`: through .debug_aranges where the compiler wrote
// them, else by the units' own ranges.
Dwarf_Die* unitOf(Dwfl_Module* module, Dwarf_Addr pc, Dwarf_Addr& bias) {
  if (Dwarf_Die* unit = dwfl_module_addrdie(module, pc, &bias)) return unit;
  Dwarf_Die* unit = nullptr;
  while ((unit = dwfl_module_nextcu(module, unit, &bias)) != nullptr) {
    if (hasPc(unit, pc - bias)) return unit;
  }
  return nullptr;
}

std::string callFile(Dwarf_Die* die, Dwarf_Die* unit) {
  Dwarf_Attribute attribute;
  Dwarf_Word index = 0;
  if (dwarf_formudata(dwarf_attr(die, DW_AT_call_file, &attribute), &index) != 0) return {};
  Dwarf_Files* files = nullptr;
  std::size_t count = 0;
  if (dwarf_getsrcfiles(unit, &files, &count) != 0 || index >= count) return {};
  const char* name = dwarf_filesrc(files, index, nullptr, nullptr);
  return name != nullptr ? std::string(name) : std::string();
}

int callLine(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  Dwarf_Word line = 0;
  if (dwarf_formudata(dwarf_attr(die, DW_AT_call_line, &attribute), &line) != 0) return 0;
  return static_cast<int>(line);
}

// Adds to `frames` the functions holding `pc` (module-relative), innermost
// first, the physical one named `symbol` when the symbol table knows it.
void addSourceFrames(Dwfl_Module* module, Dwarf_Addr address, const std::string& symbol,
                     std::vector<SourceFrame>& frames) {
  Dwarf_Addr bias = 0;
  Dwarf_Die* unit = unitOf(module, address, bias);
  if (unit == nullptr) return;
  const Dwarf_Addr pc = address - bias;
  std::string file;
  int line = 0;
  if (Dwarf_Line* source = dwarf_getsrc_die(unit, pc)) {
    if (const char* name = dwarf_linesrc(source, nullptr, nullptr)) file = name;
    dwarf_lineno(source, &line);
  }
  std::vector<Dwarf_Die> chain;
  containingFunctions(unit, pc, chain);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const bool inlined = dwarf_tag(&*it) == DW_TAG_inlined_subroutine;
    frames.push_back({!inlined && !symbol.empty() ? symbol : functionName(&*it), file, line, inlined});
    if (!inlined) break;
    // The function it was inlined into is at the call.
    file = callFile(&*it, unit);
    line = callLine(&*it);
  }
  // No function DIE (or no debug information for it): the line table's
  // word stands for the symbol's.
  if (frames.empty() && !file.empty()) frames.push_back({symbol, file, line, false});
}

class Symbolizer {
 public:
  // The resolution of `address` (a code address inside its instruction),
  // made at the first request for it and kept.
  const ResolvedAddress& resolve(std::uintptr_t address) {
    if (auto it = resolved_.find(address); it != resolved_.end()) return *it->second;
    auto entry = std::make_unique<ResolvedAddress>(resolveNow(address));
    return *resolved_.emplace(address, std::move(entry)).first->second;
  }

  // Re-reads the process's modules when objects were loaded or unloaded
  // since the last look; cheap when none were.
  void noticeModuleChanges() {
    LoaderCounters now;
    dl_iterate_phdr(readCounters, &now);
    if (dwfl_ != nullptr && now.adds == seen_.adds && now.subs == seen_.subs) return;
    if (now.subs != seen_.subs) resolved_.clear();
    seen_ = now;
    if (dwfl_ == nullptr) dwfl_ = dwfl_begin(&callbacks_);
    if (dwfl_ == nullptr) return;
    dwfl_report_begin(dwfl_);
    dwfl_linux_proc_report(dwfl_, getpid());
    dwfl_report_end(dwfl_, nullptr, nullptr);
  }

 private:
  struct LoaderCounters {
    unsigned long long adds = 0;
    unsigned long long subs = 0;
  };

  static int readCounters(dl_phdr_info* info, std::size_t size, void* arg) {
    auto& counters = *static_cast<LoaderCounters*>(arg);
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
      counters.adds = info->dlpi_adds;
      counters.subs = info->dlpi_subs;
    }
    return 1;  // the first object carries them
  }

  ResolvedAddress resolveNow(std::uintptr_t address) {
    ResolvedAddress out;
    Dwfl_Module* module = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, address) : nullptr;
    std::string symbol;
    if (module != nullptr) {
      if (const char* name = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr)) {
        out.module = name;
      }
      symbol = demangled(dwfl_module_addrname(module, address));
      addSourceFrames(module, address, symbol, out.frames);
    }
    if (out.frames.empty()) out.frames.push_back({symbol, {}, 0, false});
    return out;
  }

  Dwfl_Callbacks callbacks_{dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};
  Dwfl* dwfl_ = nullptr;
  LoaderCounters seen_;
  std::unordered_map<std::uintptr_t, std::unique_ptr<ResolvedAddress>> resolved_;
};

void appendFrame(std::string& out, std::size_t index, std::uintptr_t address, const SourceFrame& frame,
                 const std::string& module) {
  char head[64];
  std::snprintf(head, sizeof head, "#%-2zu 0x%jx in ", index, static_cast<std::uintmax_t>(address));
  out.append(head);
  out.append(frame.function.empty() ? "??" : frame.function);
  if (!frame.file.empty()) {
    out.append(" at ").append(frame.file);
    if (frame.line != 0) out.append(":").append(std::to_string(frame.line));
  } else if (!module.empty()) {
    out.append(" from ").append(module);
  }
  if (frame.inlined) out.append(" (inlined)");
  out.push_back('\n');
}

// The unwinder's end-of-stack sentinel is not a frame.
bool isFrame(const void* addr) {
  return addr != nullptr && addr != reinterpret_cast<void*>(~std::uintptr_t{0});
}

struct Collected {
  void** frames;
  std::size_t count = 0;
  std::size_t skip;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* arg) {
  Collected& collected = *static_cast<Collected*>(arg);
  int isExact = 0;
  const std::uintptr_t ip = _Unwind_GetIPInfo(context, &isExact);
  if (ip == 0 || collected.count == kMaxFrames) return _URC_END_OF_STACK;
  if (collected.skip > 0) {
    --collected.skip;
    return _URC_NO_REASON;
  }
  // A return address belongs to the line after the call; one byte back is
  // the call itself.
  collected.frames[collected.count++] = reinterpret_cast<void*>(isExact != 0 ? ip : ip - 1);
  return _URC_NO_REASON;
}

}  // namespace

[[gnu::noinline]] std::string stackDump(std::string_view heading, std::size_t skip) noexcept {
  void* frames[kMaxFrames];
  // This function's own frame too.
  Collected collected{frames, 0, skip + 1};
  _Unwind_Backtrace(collectFrame, &collected);
  return stackDump(heading, std::span<void* const>(frames, collected.count));
}

std::string stackDump(std::string_view heading, std::span<void* const> frames) noexcept {
  try {
    // Made at the first dump and kept: libdw's reading of each object's
    // debug information, and every address resolved since.
    static std::mutex mutex;
    static Symbolizer& symbolizer = *new Symbolizer();
    const std::lock_guard<std::mutex> lock(mutex);
    symbolizer.noticeModuleChanges();
    std::string out(heading);
    out.push_back('\n');
    std::size_t shown = 0;
    for (void* addr : frames) {
      if (!isFrame(addr)) continue;
      const auto address = reinterpret_cast<std::uintptr_t>(addr);
      const ResolvedAddress& resolved = symbolizer.resolve(address);
      for (const SourceFrame& frame : resolved.frames) appendFrame(out, shown++, address, frame, resolved.module);
    }
    return out;
  } catch (...) {
    return "stack trace unavailable\n";
  }
}

}  // namespace ozo::internal
