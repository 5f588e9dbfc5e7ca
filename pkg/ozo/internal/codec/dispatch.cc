// The one place the codec's kernels are chosen: each architecture's list
// of levels, what each level runs, and which one the processor and
// OZO_SIMD_LIMIT allow. The processor is asked once what it has; a level
// is present only when every instruction set its entry names is there and
// the system saves its registers.
//
// glibc's loader has already run CPUID and checked that the kernel saves
// the vector state; asking it costs a read. __builtin_cpu_supports would
// link the compiler runtime's own detector, a constructor that runs CPUID
// again at every start, and CPUID traps to the hypervisor on virtual
// machines. (Clang cannot read glibc's header, which spells C's _Bool;
// there the builtin answers.)
#include <array>
#include <cstdlib>
#include <span>
#include <string_view>

#include "ozo/internal/codec/kernels.h"

#if defined(__x86_64__) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#endif

namespace ozo::internal {
namespace {

#if defined(__x86_64__)
#if defined(CPU_FEATURE_ACTIVE)
#define OZO_FEATURE(name, glibc_name)                                      \
  Feature {                                                                \
    name, []() noexcept -> bool { return CPU_FEATURE_ACTIVE(glibc_name); } \
  }
#else
#define OZO_FEATURE(name, glibc_name)                                    \
  Feature {                                                              \
    name, []() noexcept -> bool { return __builtin_cpu_supports(name); } \
  }
#endif

// Every name the target lists of the kernels each level runs name, and
// what they imply that the compiler may use. (test/codec_kernels_test.cc
// checks that each target list is covered.)
constexpr Feature kAvx2Features[] = {
    OZO_FEATURE("sse3", SSE3),     OZO_FEATURE("ssse3", SSSE3), OZO_FEATURE("sse4.1", SSE4_1),
    OZO_FEATURE("sse4.2", SSE4_2), OZO_FEATURE("avx", AVX),     OZO_FEATURE("avx2", AVX2),
    OZO_FEATURE("bmi2", BMI2),
};
constexpr Feature kAvx512Features[] = {
    OZO_FEATURE("sse3", SSE3),
    OZO_FEATURE("ssse3", SSSE3),
    OZO_FEATURE("sse4.1", SSE4_1),
    OZO_FEATURE("sse4.2", SSE4_2),
    OZO_FEATURE("avx", AVX),
    OZO_FEATURE("avx2", AVX2),
    OZO_FEATURE("avx512f", AVX512F),
    OZO_FEATURE("avx512bw", AVX512BW),
    OZO_FEATURE("avx512vl", AVX512VL),
    OZO_FEATURE("avx512vbmi", AVX512_VBMI),
    OZO_FEATURE("avx512vbmi2", AVX512_VBMI2),
    OZO_FEATURE("bmi", BMI1),
    OZO_FEATURE("bmi2", BMI2),
    OZO_FEATURE("popcnt", POPCNT),
};
#undef OZO_FEATURE

// The AVX-512 level: which kernel each operation comes from, its own or
// the AVX2 kernel's, whichever is measured faster on every case of
// codec_bench (bench/README.md, "The AVX-512 level, operation by
// operation"). Change an entry only with figures that show it so;
// test/codec_kernels_test.cc's table of compositions states it too.
constexpr Operations kAvx512Operations = {
    .validate = &avx2::kKernels,
    .scan = &avx2::kKernels,
    .decode = &avx512::kKernels,
    .encode = &avx2::kKernels,
};

constexpr Level kLevels[] = {
    {"portable", &portable::kKernels, everyOperationOf(portable::kKernels), {}},
    {"sse2", &sse2::kKernels, everyOperationOf(sse2::kKernels), {}},
    {"avx2", &avx2::kKernels, everyOperationOf(avx2::kKernels), kAvx2Features},
    {"avx512", &avx512::kKernels, kAvx512Operations, kAvx512Features},
};
#else
constexpr Level kLevels[] = {
    {"portable", &portable::kKernels, everyOperationOf(portable::kKernels), {}},
};
#endif

constexpr std::size_t kLevelCount = std::size(kLevels);

bool processorHas(const Level& level) noexcept {
  for (const Feature& f : level.required) {
    if (!f.active()) return false;
  }
  return true;
}

// A level's operations in one table under its name.
Kernels composed(const Level& level) noexcept {
  const Operations& o = level.operations;
  return Kernels{
      .name = level.name,
      .validUtf8 = o.validate->validUtf8,
      .validUtf8ScanString = o.validate->validUtf8ScanString,
      .scanString = o.scan->scanString,
      .scanStringAscii = o.scan->scanStringAscii,
      .decodeValid = o.decode->decodeValid,
      .encodeValid = o.encode->encodeValid,
      .encodeAny = o.encode->encodeAny,
  };
}

// Each present level's table, by its place in kLevels. Built at the first
// call, from kernel tables that are constants (so never read before they
// are set, whatever the order of initialisation).
struct Present {
  std::array<Kernels, kLevelCount> tables{};
  std::array<bool, kLevelCount> present{};
};

const Present& present() noexcept {
  static const Present p = [] {
    Present r;
    for (std::size_t i = 0; i < kLevelCount; ++i) {
      r.present[i] = processorHas(kLevels[i]);
      if (r.present[i]) r.tables[i] = composed(kLevels[i]);
    }
    return r;
  }();
  return p;
}

// The place in kLevels of the highest level OZO_SIMD_LIMIT allows.
std::size_t capOf(const char* limit) noexcept {
  if (limit == nullptr || *limit == '\0') return kLevelCount - 1;
  for (std::size_t i = 0; i < kLevelCount; ++i) {
    if (kLevels[i].name == limit) return i;
  }
  return 0;
}

}  // namespace

std::span<const Level> allLevels() noexcept { return kLevels; }

const Kernels* kernelsFor(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kLevelCount; ++i) {
    if (kLevels[i].name == name) return present().present[i] ? &present().tables[i] : nullptr;
  }
  return nullptr;
}

const Kernels& kernelsUnder(const char* limit) noexcept {
  const std::size_t cap = capOf(limit);
  const Present& p = present();
  std::size_t chosen = 0;  // portable, which needs nothing
  for (std::size_t i = 1; i <= cap; ++i) {
    if (p.present[i]) chosen = i;
  }
  return p.tables[chosen];
}

namespace detail {
std::atomic<const Kernels*> active_kernels{nullptr};

const Kernels& selectKernels() noexcept {
  const Kernels& k = kernelsUnder(std::getenv("OZO_SIMD_LIMIT"));
  active_kernels.store(&k, std::memory_order_relaxed);
  return k;
}
}  // namespace detail

void useKernelsForTesting(const Kernels& k) noexcept { detail::active_kernels.store(&k, std::memory_order_relaxed); }

}  // namespace ozo::internal
