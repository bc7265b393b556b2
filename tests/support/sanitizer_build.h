// What a sanitizer build changes for a test, GCC's or clang's way of saying it:
// VORN_SANITIZED under AddressSanitizer or ThreadSanitizer (a heap and runtime of their own),
// VORN_SANITIZED_THREAD under ThreadSanitizer alone (its runtime defines operator new).
#ifndef VORN_TEST_SANITIZER_BUILD_H
#define VORN_TEST_SANITIZER_BUILD_H

#if defined(__SANITIZE_THREAD__)
#define VORN_SANITIZED_THREAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_SANITIZED_THREAD 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(VORN_SANITIZED_THREAD)
#define VORN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_SANITIZED 1
#endif
#endif

#endif
