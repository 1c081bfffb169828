#pragma once
// Which sanitizer the suite was built with. ThreadSanitizer runs 5-20 times
// slower than the plain build: threaded tests use it to pick smaller images
// and fewer frames where what they check does not depend on size or count.

namespace halvo_test {

#ifdef __SANITIZE_THREAD__
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// `full` in the plain and AddressSanitizer builds, `small` under ThreadSanitizer.
template <typename T>
constexpr T smallerUnderThreadSanitizer(T full, T small) {
  return kThreadSanitizer ? small : full;
}

}  // namespace halvo_test
