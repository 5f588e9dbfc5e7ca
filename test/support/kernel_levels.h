// The codec's kernels as the differential tests and the fuzzers take them:
// every table the dispatch can choose on this processor, and each such
// level's own kernel whole where the level runs another kernel's
// operations; a scope that puts one in use; and a run compared at all.
#ifndef OZO_TEST_SUPPORT_KERNEL_LEVELS_H_
#define OZO_TEST_SUPPORT_KERNEL_LEVELS_H_

#include <string>
#include <vector>

#include "ozo/internal/codec/kernels.h"

namespace ozo::test {

struct ComparedKernels {
  std::string name;  // the level's, or "<kernel> kernel"
  const internal::Kernels* kernels;
};

inline std::vector<ComparedKernels> comparedKernels() {
  std::vector<ComparedKernels> all;
  for (const internal::Level& level : internal::allLevels()) {
    const internal::Kernels* composed = internal::kernelsFor(level.name);
    if (composed == nullptr) continue;
    all.push_back({std::string(level.name), composed});
    const internal::Kernels* own = level.kernel;
    const internal::Operations& o = level.operations;
    if (o.validate != own || o.scan != own || o.decode != own || o.encode != own) {
      all.push_back({std::string(own->name) + " kernel", own});
    }
  }
  return all;
}

// The portable kernel, what every other is compared with.
inline const internal::Kernels& portableKernels() { return *internal::kernelsFor("portable"); }

// Makes `k` the kernels in use for the scope's life.
class UsingKernels {
 public:
  explicit UsingKernels(const internal::Kernels& k) : previous_(internal::kernels()) {
    internal::useKernelsForTesting(k);
  }
  ~UsingKernels() { internal::useKernelsForTesting(previous_); }
  UsingKernels(const UsingKernels&) = delete;
  UsingKernels& operator=(const UsingKernels&) = delete;

 private:
  const internal::Kernels& previous_;
};

// Whether run() returns at every compared table what it returns with the
// portable kernel. (The portable level's table is the portable kernel's
// and is not run again.)
template <typename Run>
bool sameAtEveryLevel(const Run& run) {
  static const std::vector<ComparedKernels> compared = comparedKernels();
  const internal::Kernels& portable = portableKernels();
  auto want = [&] {
    const UsingKernels use(portable);
    return run();
  }();
  for (const ComparedKernels& c : compared) {
    if (c.kernels == &portable) continue;
    const UsingKernels use(*c.kernels);
    if (run() != want) return false;
  }
  return true;
}

}  // namespace ozo::test

#endif  // OZO_TEST_SUPPORT_KERNEL_LEVELS_H_
