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

#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// `full` in the plain and AddressSanitizer builds, `small` under ThreadSanitizer.
template <typename T>
constexpr T smallerUnderThreadSanitizer(T full, T small) {
  return kThreadSanitizer ? small : full;
}

// `full` in the plain build, `small` under either sanitizer: for suites whose
// facts do not depend on the size and whose full-size runs another suite
// makes under the sanitizers.
template <typename T>
constexpr T smallerUnderSanitizers(T full, T small) {
  return kThreadSanitizer || kAddressSanitizer ? small : full;
}

}  // namespace halvo_test
