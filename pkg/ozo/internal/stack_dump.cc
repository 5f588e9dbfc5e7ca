// Symbolisation through elfutils' libdw, paid once per code address: what an
// address resolves to (its module, function, file and line, and the
// functions inlined there) is kept for the life of the process, so a
// worker that fails the same way on every request reads debug information
// once. The module list libdw knows is brought up to date when the loader's
// counters of loaded and unloaded objects have moved; an unloaded object
// drops every kept address, since its range may now hold another's code.
// Frames of a registered handler's code are named after the handler: the
// registry records where each one's function starts, and a frame matches
// by its function's start, or (inlined, or a part split from the function)
// by the function's name within the same compilation unit. For a function
// object, the FunctionHandler Handle that calls it is its handler's too,
// and so is the call inlined straight into that Handle.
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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ozo/internal/registry.h"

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

// The name as written in the source (`Upper`, `operator()`), through the
// DIE's abstract origin or specification.
std::string plainName(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  const char* name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_name, &attribute));
  return name != nullptr ? std::string(name) : std::string();
}

// Where the function starts (unit-relative): its entry, else the start of
// its first range, which is where compilers put the entry when they split
// a function's cold part off.
std::optional<Dwarf_Addr> entryOf(Dwarf_Die* die) {
  Dwarf_Addr entry = 0;
  if (dwarf_entrypc(die, &entry) == 0) return entry;
  Dwarf_Addr base = 0;
  Dwarf_Addr start = 0;
  Dwarf_Addr end = 0;
  if (dwarf_ranges(die, 0, &base, &start, &end) > 0) return start;
  return std::nullopt;
}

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
// them, else by the units' own ranges. What the aranges name is checked
// against the unit's ranges: libdwfl answers with the unit of the nearest
// range that starts at or before `pc`, however far it ends before it, and
// the linker leaves the ranges of the copies it discarded (inline functions
// that an earlier object defined too) at address 0. Code without debug
// information low in a position-independent executable would otherwise
// take a line of such a copy.
Dwarf_Die* unitOf(Dwfl_Module* module, Dwarf_Addr pc, Dwarf_Addr& bias) {
  if (Dwarf_Die* unit = dwfl_module_addrdie(module, pc, &bias); unit != nullptr && hasPc(unit, pc - bias)) {
    return unit;
  }
  Dwarf_Die* unit = nullptr;
  while ((unit = dwfl_module_nextcu(module, unit, &bias)) != nullptr) {
    if (hasPc(unit, pc - bias)) return unit;
  }
  return nullptr;
}

// Finds the frames of registered handlers' code and names them.
class HandlerFrames {
 public:
  // A frame as the symbolizer found it.
  struct Frame {
    const std::string& function;          // demangled
    std::optional<std::uintptr_t> entry;  // of a physical frame's function
    Dwfl_Module* module;
    std::optional<Dwarf_Off> unit;  // the compilation unit's offset
    Dwarf_Die* die;                 // null without debug information
  };

  // Takes in the records made since the last call; true when there were
  // any, as names given before them may be wrong now. What the records
  // were found to be is looked up again after modules changed.
  bool refresh(bool modulesChanged) {
    if (modulesChanged) found_.clear();
    const std::span<const HandlerCode> codes = handlerCodes();
    if (codes.size() == recorded_.size()) return false;
    recorded_.assign(codes.begin(), codes.end());
    found_.clear();
    return true;
  }

  struct Named {
    std::optional<std::string> name;
    // When the frame is a FunctionHandler's Handle: the handler's name, for
    // the function object's `operator()` inlined straight into it.
    const std::string* handleOf = nullptr;
  };

  // The frame's name when it runs a registered handler's code. `inHandleOf`
  // is the handler whose Handle the frame is inlined straight into, if any.
  Named nameOf(Dwfl* dwfl, const Frame& frame, const std::string* inHandleOf = nullptr) {
    if (recorded_.empty()) return {};
    if (found_.empty()) find(dwfl);
    if (inHandleOf != nullptr && frame.die != nullptr && plainName(frame.die) == "operator()") {
      return {callableName(*inHandleOf, frame.die)};
    }
    // The latest record for the same code wins.
    for (auto it = found_.rbegin(); it != found_.rend(); ++it) {
      if (it->module != frame.module) continue;
      if (isCallable(*it, frame)) return {callableName(it->handler, frame.die)};
      if (isHandleOf(*it, frame)) {
        std::string name("ozo::FunctionHandler<");
        appendHandler(it->handler, name);
        return {name.append(">::Handle"), &it->handler};
      }
    }
    return {};
  }

 private:
  // A record, and what its address resolves to.
  struct Found {
    std::uintptr_t address;
    std::string handler;
    Dwfl_Module* module;
    std::string function;  // demangled symbol at the address
    std::optional<Dwarf_Off> unit;
    // For a function object's `TYPE::operator()`: how the name of
    // FunctionHandler<TYPE>::Handle starts, which calls it and may have it
    // inlined. Empty for a function.
    std::string handlePrefix;
  };

  void find(Dwfl* dwfl) {
    for (const HandlerCode& code : recorded_) {
      Found found{code.address, code.name, nullptr, {}, {}, {}};
      if (dwfl != nullptr) found.module = dwfl_addrmodule(dwfl, code.address);
      if (found.module != nullptr) {
        found.function = demangled(dwfl_module_addrname(found.module, code.address));
        Dwarf_Addr bias = 0;
        if (Dwarf_Die* unit = unitOf(found.module, code.address, bias)) found.unit = dwarf_dieoffset(unit);
        if (const std::size_t call = found.function.rfind("::operator()("); call != std::string::npos) {
          found.handlePrefix = "ozo::FunctionHandler<" + found.function.substr(0, call) + ">::Handle(";
        }
      }
      found_.push_back(std::move(found));
    }
  }

  static bool sameUnit(const Found& found, const Frame& frame) {
    return found.unit.has_value() && frame.unit.has_value() && *found.unit == *frame.unit;
  }

  // `name`, or a part of it the compiler split off (`name [clone .cold]`).
  static bool isNamed(std::string_view function, std::string_view name) {
    return !name.empty() && function.starts_with(name) &&
           (function.size() == name.size() || function.substr(name.size()).starts_with(" [clone "));
  }

  static bool isCallable(const Found& found, const Frame& frame) {
    if (frame.entry.has_value() && *frame.entry == found.address) return true;
    return sameUnit(found, frame) && isNamed(frame.function, found.function);
  }

  static bool isHandleOf(const Found& found, const Frame& frame) {
    return !found.handlePrefix.empty() && sameUnit(found, frame) &&
           frame.function.starts_with(found.handlePrefix);
  }

  static void appendHandler(const std::string& handler, std::string& out) {
    out.append("handler ");
    appendQuotedName(handler, kShownNameBytes, out);
  }

  // `handler "lower"`; a function with a name of its own that is not the
  // handler's adds it: `handler "upper" (Upper)`.
  static std::string callableName(const std::string& handler, Dwarf_Die* die) {
    std::string name;
    appendHandler(handler, name);
    const std::string own = die != nullptr ? plainName(die) : std::string();
    if (!own.empty() && own != handler && own != "operator()") name.append(" (").append(own).append(")");
    return name;
  }

  std::vector<HandlerCode> recorded_;
  std::vector<Found> found_;
};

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
// first, the physical one named `symbol` when the symbol table knows it and
// starting at `symbolStart` by it; frames of handlers' code named so.
void addSourceFrames(Dwfl* dwfl, Dwfl_Module* module, Dwarf_Addr address, const std::string& symbol,
                     std::optional<std::uintptr_t> symbolStart, HandlerFrames& handlers,
                     std::vector<SourceFrame>& frames) {
  Dwarf_Addr bias = 0;
  Dwarf_Die* unit = unitOf(module, address, bias);
  if (unit == nullptr) {
    // No debug information: the symbol table's word, if it has one.
    if (!symbol.empty()) {
      std::optional<std::string> name =
          handlers.nameOf(dwfl, {symbol, symbolStart, module, std::nullopt, nullptr}).name;
      frames.push_back({name.value_or(symbol), {}, 0, false});
    }
    return;
  }
  const Dwarf_Addr pc = address - bias;
  const Dwarf_Off unitOffset = dwarf_dieoffset(unit);
  std::string file;
  int line = 0;
  if (Dwarf_Line* source = dwarf_getsrc_die(unit, pc)) {
    if (const char* name = dwarf_linesrc(source, nullptr, nullptr)) file = name;
    dwarf_lineno(source, &line);
  }
  std::vector<Dwarf_Die> chain;
  containingFunctions(unit, pc, chain);
  // Named outermost first, so that a function object's call inlined into
  // its handler's Handle is known by it.
  std::vector<std::string> names(chain.size());
  const std::string* inHandleOf = nullptr;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    Dwarf_Die* die = &chain[i];
    const bool inlined = dwarf_tag(die) == DW_TAG_inlined_subroutine;
    names[i] = !inlined && !symbol.empty() ? symbol : functionName(die);
    std::optional<std::uintptr_t> entry;
    if (!inlined) {
      const std::optional<Dwarf_Addr> start = entryOf(die);
      entry = start.has_value() ? std::optional<std::uintptr_t>(*start + bias) : symbolStart;
    }
    HandlerFrames::Named named =
        handlers.nameOf(dwfl, {names[i], entry, module, unitOffset, die}, inlined ? inHandleOf : nullptr);
    if (named.name.has_value()) names[i] = std::move(*named.name);
    inHandleOf = named.handleOf;
  }
  for (std::size_t i = chain.size(); i-- > 0;) {
    const bool inlined = dwarf_tag(&chain[i]) == DW_TAG_inlined_subroutine;
    frames.push_back({std::move(names[i]), file, line, inlined});
    if (!inlined) break;
    // The function it was inlined into is at the call.
    file = callFile(&chain[i], unit);
    line = callLine(&chain[i]);
  }
  // No function DIE (or no debug information for it): the line table's
  // word stands for the symbol's.
  if (frames.empty() && !file.empty()) {
    std::optional<std::string> name =
        handlers.nameOf(dwfl, {symbol, symbolStart, module, unitOffset, nullptr}).name;
    frames.push_back({name.value_or(symbol), file, line, false});
  }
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
    const bool modulesChanged = dwfl_ == nullptr || now.adds != seen_.adds || now.subs != seen_.subs;
    // Registrations are made before the runtime serves, but a dump may be
    // made before they are all in, in a test.
    if (handlers_.refresh(modulesChanged)) resolved_.clear();
    if (!modulesChanged) return;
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
      GElf_Off offset = 0;
      GElf_Sym sym;
      const char* name = dwfl_module_addrinfo(module, address, &offset, &sym, nullptr, nullptr, nullptr);
      symbol = demangled(name);
      const std::optional<std::uintptr_t> symbolStart =
          name != nullptr ? std::optional<std::uintptr_t>(address - offset) : std::nullopt;
      addSourceFrames(dwfl_, module, address, symbol, symbolStart, handlers_, out.frames);
    }
    if (out.frames.empty()) out.frames.push_back({symbol, {}, 0, false});
    return out;
  }

  Dwfl_Callbacks callbacks_{dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};
  Dwfl* dwfl_ = nullptr;
  LoaderCounters seen_;
  HandlerFrames handlers_;
  std::unordered_map<std::uintptr_t, std::unique_ptr<ResolvedAddress>> resolved_;
};

constexpr std::size_t kLongFunctionName = 1000;
constexpr std::size_t kLongTemplateArguments = 40;

bool isIdentifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where angle brackets that open or close no template argument list,
// starting at `at`, end: an operator's name ("operator<<", "operator<=>")
// or an arrow ("operator->", "p->x" in a decltype's expression); `at`
// itself when none starts there. An operator's symbol is one of the fixed
// set, longest first, so that a list right after it ("operator-><int>")
// is still read as one.
std::size_t afterBracketsOfNoList(std::string_view name, std::size_t at) {
  constexpr std::string_view kOperator = "operator";
  constexpr std::string_view kArrow = "->";
  constexpr std::string_view kSymbols[] = {"<<=", ">>=", "<=>", "->*", "<<", ">>", "<=", ">=", "->", "<", ">"};
  const std::string_view rest = name.substr(at);
  if (rest.starts_with(kArrow)) return at + kArrow.size();
  if (!rest.starts_with(kOperator) || (at > 0 && isIdentifierByte(name[at - 1]))) return at;
  for (const std::string_view symbol : kSymbols) {
    if (rest.substr(kOperator.size()).starts_with(symbol)) return at + kOperator.size() + symbol.size();
  }
  return at + kOperator.size();
}

void appendFrame(std::string& out, std::size_t index, std::uintptr_t address, const SourceFrame& frame,
                 const std::string& module) {
  char head[64];
  std::snprintf(head, sizeof head, "#%-2zu 0x%jx in ", index, static_cast<std::uintmax_t>(address));
  out.append(head);
  out.append(frame.function.empty() ? "??" : shortenedFunctionName(frame.function));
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

std::string demangled(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                    &std::free);
  return status == 0 && text != nullptr ? std::string(text.get()) : std::string(name);
}

std::string shortenedFunctionName(std::string_view name) {
  if (name.size() <= kLongFunctionName) return std::string(name);
  std::string out;
  std::size_t depth = 0;
  std::size_t open = 0;  // of the outermost list being read
  for (std::size_t i = 0; i < name.size();) {
    if (const std::size_t end = afterBracketsOfNoList(name, i); end != i) {
      if (depth == 0) out.append(name.substr(i, end - i));
      i = end;
      continue;
    }
    const char c = name[i];
    if (c == '<') {
      if (depth++ == 0) open = i;
    } else if (c == '>' && depth > 0) {
      if (--depth == 0) {
        const std::string_view arguments = name.substr(open + 1, i - open - 1);
        out.append("<").append(arguments.size() > kLongTemplateArguments ? "..." : arguments).append(">");
      }
    } else if (depth == 0) {
      out.push_back(c);
    }
    ++i;
  }
  // Unbalanced (not a name the demangler made): the rest as it is.
  if (depth > 0) out.append(name.substr(open));
  if (out.size() > kLongFunctionName) {
    out.resize(kLongFunctionName - 3);
    out.append("...");
  }
  return out;
}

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
