#include "host/environment.h"

extern char** environ;

namespace ozo::host {

Environment Environment::FromProcess() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.Set(text.substr(0, eq), text.substr(eq + 1));
  }
  return env;
}

Environment& Environment::Set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : vars_) {
    if (n == name) {
      v = value;
      return *this;
    }
  }
  vars_.emplace_back(std::string(name), std::string(value));
  return *this;
}

Environment& Environment::Unset(std::string_view name) {
  std::erase_if(vars_, [name](const auto& var) { return var.first == name; });
  return *this;
}

const std::string* Environment::Find(std::string_view name) const {
  for (const auto& [n, v] : vars_) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::vector<std::string> Environment::Entries() const {
  std::vector<std::string> entries;
  entries.reserve(vars_.size());
  for (const auto& [n, v] : vars_) entries.push_back(n + "=" + v);
  return entries;
}

}  // namespace ozo::host
