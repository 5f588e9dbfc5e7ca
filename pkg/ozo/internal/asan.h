// OZO_UNDER_ASAN: defined when this unit is built with AddressSanitizer,
// which GCC and Clang announce differently.
#ifndef OZO_INTERNAL_ASAN_H_
#define OZO_INTERNAL_ASAN_H_

#if defined(__SANITIZE_ADDRESS__)
#define OZO_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OZO_UNDER_ASAN 1
#endif
#endif

#endif  // OZO_INTERNAL_ASAN_H_
