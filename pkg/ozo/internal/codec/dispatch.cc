// The one place the codec's kernels are chosen: the processor is asked once
// what it has, each level is allowed only when every instruction set of its
// target list is there and the system saves its registers, and
// OZO_SIMD_LIMIT (portable, sse2, avx2, avx512) caps the choice so the
// tests cover every level on any processor that has it.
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

struct Feature {
  std::string_view name;  // as target attributes spell it
  bool (*active)() noexcept;
};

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

// Every name the AVX2 and AVX-512 kernels' target lists name, and what they imply
// that the compiler may use. (test/codec_kernels_test.cc checks that each
// target list is covered.)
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
#endif

std::span<const Feature> featuresOf(SimdLevel level) noexcept {
  switch (level) {
    case SimdLevel::kPortable:
    case SimdLevel::kSse2:
      return {};
#if defined(__x86_64__)
    case SimdLevel::kAvx2:
      return kAvx2Features;
    case SimdLevel::kAvx512:
      return kAvx512Features;
#else
    default:
      return {};
#endif
  }
  return {};
}

const Kernels* builtKernels(SimdLevel level) noexcept {
  switch (level) {
    case SimdLevel::kPortable:
      return &portable::kKernels;
#if defined(__x86_64__)
    case SimdLevel::kSse2:
      return &sse2::kKernels;
    case SimdLevel::kAvx2:
      return &avx2::kKernels;
    case SimdLevel::kAvx512:
      return &avx512::kKernels;
#else
    default:
      return nullptr;
#endif
  }
  return nullptr;
}

bool processorHas(SimdLevel level) noexcept {
  for (const Feature& f : featuresOf(level)) {
    if (!f.active()) return false;
  }
  return true;
}

// The highest level OZO_SIMD_LIMIT allows; all of them when it is unset or
// names no level.
SimdLevel limit() noexcept {
  const char* value = std::getenv("OZO_SIMD_LIMIT");
  if (value == nullptr) return SimdLevel::kAvx512;
  const std::string_view limit(value);
  constexpr std::array<std::string_view, 4> kNames = {"portable", "sse2", "avx2", "avx512"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (limit == kNames[i]) return kAllSimdLevels[i];
  }
  return SimdLevel::kAvx512;
}

struct Available {
  std::array<const Kernels*, std::size(kAllSimdLevels)> kernels{};
  const Kernels* chosen = nullptr;
};

const Available& available() noexcept {
  static const Available a = [] {
    Available r;
    const SimdLevel cap = limit();
    for (std::size_t i = 0; i < std::size(kAllSimdLevels); ++i) {
      const SimdLevel level = kAllSimdLevels[i];
      const Kernels* k = builtKernels(level);
      if (k == nullptr || !processorHas(level)) continue;
      r.kernels[i] = k;
      if (level <= cap) r.chosen = k;
    }
    return r;
  }();
  return a;
}

}  // namespace

namespace detail {
std::atomic<const Kernels*> active_kernels{nullptr};

const Kernels& selectKernels() noexcept {
  const Kernels* k = available().chosen;
  active_kernels.store(k, std::memory_order_relaxed);
  return *k;
}
}  // namespace detail

const Kernels* kernelsFor(SimdLevel level) noexcept { return available().kernels[static_cast<std::size_t>(level)]; }

std::span<const std::string_view> checkedFeatures(SimdLevel level) noexcept {
  static const auto names = [] {
    std::array<std::array<std::string_view, 16>, std::size(kAllSimdLevels)> all{};
    std::array<std::size_t, std::size(kAllSimdLevels)> counts{};
    for (std::size_t i = 0; i < std::size(kAllSimdLevels); ++i) {
      for (const Feature& f : featuresOf(kAllSimdLevels[i])) all[i][counts[i]++] = f.name;
    }
    return std::pair(all, counts);
  }();
  const auto i = static_cast<std::size_t>(level);
  return std::span<const std::string_view>(names.first[i].data(), names.second[i]);
}

void useKernelsForTesting(const Kernels& k) noexcept { detail::active_kernels.store(&k, std::memory_order_relaxed); }

}  // namespace ozo::internal
