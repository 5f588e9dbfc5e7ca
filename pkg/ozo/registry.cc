// The registry of named handlers. Registration happens during start-up,
// before the loop reads it; handlers are never destroyed, replaced ones
// included, so a pointer GetInvokeHandler returned stays valid.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ozo/client.h"
#include "ozo/internal/failure_headings.h"
#include "ozo/internal/registry.h"
#include "ozo/internal/utf8.h"
#include "ozo/register.h"

namespace ozo {
namespace {

// Transparent hashing so lookups by string_view allocate nothing.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

struct Registry {
  std::unordered_map<std::string, std::unique_ptr<InvokeHandler>, NameHash, std::equal_to<>> handlers;
  // Handlers a later registration replaced: kept, never destroyed.
  std::vector<std::unique_ptr<InvokeHandler>> replaced;
  // Where registered handlers' code starts, for stack dumps.
  std::vector<internal::HandlerCode> codes;
  // Counts registrations, so what is derived from the registry knows when
  // to derive it again.
  std::uint64_t generation = 0;
};

// Created on first use, so registrations from any static initialiser find
// it, and never destroyed, so a handler stays valid while other static
// destructors run.
Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

constexpr std::string_view kDefaultName = "_default_";

void appendHexByte(unsigned char byte, std::string& out) {
  out.append("\\x");
  out.push_back("0123456789abcdef"[byte >> 4]);
  out.push_back("0123456789abcdef"[byte & 0xf]);
}

std::string buildNoHandlerReport(const Registry& registry, std::string_view name) {
  std::string out(internal::kNoHandlerHeading);
  out.append(": the configured handler name is ");
  internal::appendQuotedName(name, internal::kShownNameBytes, out);
  out.append(name == kDefaultName ? ", and nothing is registered under it\n"
                                  : ", and nothing is registered under it nor under \"_default_\"\n");
  const std::size_t count = registry.handlers.size();
  if (count == 0) {
    // The usual cause: registrations in a static archive, whose members the
    // linker leaves out when nothing refers to them.
    out.append(
        "no handler is registered at all: were the registrations in a static library? The linker "
        "drops them unless it is linked whole (ozo_add_function's HANDLER_LIBRARIES) or is an "
        "OBJECT library\n");
  } else {
    std::vector<std::string_view> names;
    names.reserve(count);
    for (const auto& entry : registry.handlers) names.emplace_back(entry.first);
    const std::size_t listed = std::min(count, internal::kListedNames);
    std::partial_sort(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(listed), names.end());
    out.append("registered handlers (").append(std::to_string(count)).append("): ");
    for (std::size_t i = 0; i < listed; ++i) {
      if (i > 0) out.append(", ");
      internal::appendQuotedName(names[i], internal::kShownNameBytes, out);
    }
    if (count > listed) out.append(", and ").append(std::to_string(count - listed)).append(" more");
    out.push_back('\n');
  }
  out.append(internal::kStackTraceHeading).append(" at the failure guard: only the runtime's own frames, not shown\n");
  return out;
}

}  // namespace

void RegisterNamedHandler(std::string name, std::unique_ptr<InvokeHandler> h) {
  Registry& r = registry();
  auto [it, inserted] = r.handlers.try_emplace(std::move(name));
  if (!inserted && it->second != nullptr) r.replaced.push_back(std::move(it->second));
  it->second = std::move(h);
  ++r.generation;
}

InvokeHandler* GetInvokeHandler(std::string_view name) {
  const Registry& r = registry();
  if (auto it = r.handlers.find(name); it != r.handlers.end()) return it->second.get();
  if (auto it = r.handlers.find(kDefaultName); it != r.handlers.end()) return it->second.get();
  return nullptr;
}

namespace internal {

void NameHandlerCode(std::string_view name, std::uintptr_t address) noexcept {
  try {
    registry().codes.push_back({address, std::string(name)});
  } catch (...) {
    // Without the record, the handler's frames keep their own names.
  }
}

std::span<const HandlerCode> handlerCodes() { return registry().codes; }

void appendQuotedName(std::string_view name, std::size_t limit, std::string& out) {
  out.push_back('"');
  const auto* const begin = reinterpret_cast<const unsigned char*>(name.data());
  const auto* const end = begin + name.size();
  const auto* p = begin;
  while (p < end && static_cast<std::size_t>(p - begin) < limit) {
    const unsigned char byte = *p;
    if (byte == '"' || byte == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(byte));
      ++p;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(static_cast<char>(byte));
      ++p;
    } else if (const std::size_t n = byte >= 0x80 ? utf8SequenceLength(p, end) : 0; n > 1) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      appendHexByte(byte, out);
      ++p;
    }
  }
  out.push_back('"');
  if (p < end) out.append("... (").append(std::to_string(name.size())).append(" bytes)");
}

std::string noHandlerReport(std::string_view name) {
  static std::mutex mutex;
  static std::string* const cachedName = new std::string();
  static std::string* const cachedReport = new std::string();
  static std::uint64_t cachedGeneration = UINT64_MAX;
  const std::lock_guard<std::mutex> lock(mutex);
  const Registry& r = registry();
  if (cachedGeneration != r.generation || *cachedName != name) {
    *cachedReport = buildNoHandlerReport(r, name);
    cachedName->assign(name);
    cachedGeneration = r.generation;
  }
  return *cachedReport;
}

}  // namespace internal
}  // namespace ozo
