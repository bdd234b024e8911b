/* Which sanitizer this translation unit is built with. GCC names it with
 * __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang with __has_feature:
 * code that behaves differently under a sanitizer tests KOVA_ASAN_BUILD and
 * KOVA_TSAN_BUILD, which both compilers set. */
#ifndef KOVA_SANITIZERS_H
#define KOVA_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__)
#define KOVA_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVA_ASAN_BUILD 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KOVA_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOVA_TSAN_BUILD 1
#endif
#endif

#endif
