// A worker's environment, built variable by variable: nothing of the
// host's reaches a worker unless copied in.
#ifndef OZO_HOST_ENVIRONMENT_H_
#define OZO_HOST_ENVIRONMENT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ozo::host {

// A worker's complete environment, in the order variables were first set.
// Nothing is inherited from the host unless copied in with FromProcess.
class Environment {
 public:
  // The host process's own environment, as a starting point.
  static Environment FromProcess();

  // Sets `name` to `value`, replacing an earlier value in place.
  Environment& Set(std::string_view name, std::string_view value);
  Environment& Unset(std::string_view name);
  // The value of `name`, or null; valid until the next change.
  const std::string* Find(std::string_view name) const;
  // "NAME=value" entries, as execve expects them.
  std::vector<std::string> Entries() const;

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// How requests and responses travel between host and worker.

}  // namespace ozo::host

#endif  // OZO_HOST_ENVIRONMENT_H_
