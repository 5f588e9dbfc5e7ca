#include "tools/ozo-invoke/crash_frames.h"

#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ozo/internal/stack_dump.h"

namespace ozo::invoke {
namespace {

struct Frame {
  std::string_view head;    // "#N  ADDRESS in "
  std::string_view module;  // the path, as the worker saw it
  std::uint64_t offset = 0;
};

// "#3  0x4047f3 in /path/f+0x4047f3" (a path may hold blanks and '+').
std::optional<Frame> parseFrame(std::string_view line) {
  if (!line.starts_with('#')) return std::nullopt;
  const std::size_t in = line.find(" in ");
  const std::size_t plus = line.rfind("+0x");
  if (in == std::string_view::npos || plus == std::string_view::npos || plus < in + 4) {
    return std::nullopt;
  }
  const std::string_view hex = line.substr(plus + 3);
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  std::uint64_t offset = 0;
  for (const char c : hex) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    offset = offset * 16 + static_cast<std::uint64_t>(digit);
  }
  return Frame{line.substr(0, in + 4), line.substr(in + 4, plus - in - 4), offset};
}

// One module's file, reported to libdw where its first segment's address
// is zero: a dump's offsets are addresses in the file's own terms (the
// load bias taken away), which this makes them.
class ModuleFile {
 public:
  explicit ModuleFile(const std::string& path) : dwfl_(dwfl_begin(&callbacks_)) {
    if (dwfl_ == nullptr) return;
    dwfl_report_begin(dwfl_);
    module_ = dwfl_report_elf(dwfl_, path.c_str(), path.c_str(), -1, 0, false);
    dwfl_report_end(dwfl_, nullptr, nullptr);
  }
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;
  ~ModuleFile() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
  }

  struct Place {
    std::string function;  // empty: the module has no symbol there
    std::string source;    // "FILE:LINE"; empty without line information
  };

  Place describe(std::uint64_t offset) const {
    Place place;
    if (module_ == nullptr) return place;
    const char* symbol = dwfl_module_addrname(module_, offset);
    if (symbol == nullptr) return place;
    place.function = internal::shortenedFunctionName(internal::demangled(symbol));
    Dwarf_Addr bias = 0;
    Dwarf_Die* unit = unitOf(offset, bias);
    Dwarf_Line* line = unit != nullptr ? dwarf_getsrc_die(unit, offset - bias) : nullptr;
    int lineNumber = 0;
    if (const char* file = line != nullptr ? dwarf_linesrc(line, nullptr, nullptr) : nullptr) {
      place.source = file;
      if (dwarf_lineno(line, &lineNumber) == 0 && lineNumber > 0) {
        place.source.append(":").append(std::to_string(lineNumber));
      }
    }
    return place;
  }

 private:
  // Through .debug_aranges where the compiler wrote them (GCC), else by
  // the units' own ranges (Clang writes none).
  Dwarf_Die* unitOf(Dwarf_Addr address, Dwarf_Addr& bias) const {
    if (Dwarf_Die* unit = dwfl_module_addrdie(module_, address, &bias)) return unit;
    Dwarf_Die* unit = nullptr;
    while ((unit = dwfl_module_nextcu(module_, unit, &bias)) != nullptr) {
      if (dwarf_haspc(unit, address - bias) > 0) return unit;
    }
    return nullptr;
  }

  static inline char* debugInfoPath_ = nullptr;
  Dwfl_Callbacks callbacks_{dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                            dwfl_offline_section_address, &debugInfoPath_};
  Dwfl* dwfl_;
  Dwfl_Module* module_ = nullptr;
};

// The module at `path` as the file is now: one rebuilt in place while the
// server runs is read anew. Callers hold gModulesMutex.
const ModuleFile& moduleFile(const std::string& path) {
  static std::map<std::string, std::pair<std::string, std::unique_ptr<ModuleFile>>> files;
  struct stat info {};
  std::string identity;
  if (::stat(path.c_str(), &info) == 0) {
    identity = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) +
               ":" + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
  }
  auto& [known, file] = files[path];
  if (file == nullptr || known != identity) {
    file = std::make_unique<ModuleFile>(path);
    known = std::move(identity);
  }
  return *file;
}

// libdw's handles are not for concurrent use, nor is the map.
std::mutex gModulesMutex;

}  // namespace

std::string resolveCrashFrames(std::string_view text) {
  const std::lock_guard<std::mutex> lock(gModulesMutex);
  std::string out;
  out.reserve(text.size() * 2);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const std::optional<Frame> frame = parseFrame(line);
    const ModuleFile::Place place =
        frame ? moduleFile(std::string(frame->module)).describe(frame->offset)
              : ModuleFile::Place();
    if (place.function.empty()) {
      out.append(line);
    } else if (!place.source.empty()) {
      out.append(frame->head).append(place.function).append(" at ").append(place.source);
    } else {
      out.append(frame->head).append(place.function).append(" (");
      out.append(line.substr(frame->head.size())).append(")");
    }
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace ozo::invoke
