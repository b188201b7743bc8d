#pragma once
// Which sanitizer a test binary was built with, for the few tests whose bounds depend on it
// (memory figures): GCC says so with __SANITIZE_*__, clang through __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define DS_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DS_TEST_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define DS_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DS_TEST_THREAD_SANITIZER 1
#endif
#endif
