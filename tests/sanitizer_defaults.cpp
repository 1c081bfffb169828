// Default options for the sanitizer runtimes of the test suites.
extern "C" {

const char* __asan_default_options() { return "detect_leaks=1"; }

const char* __lsan_default_options() { return "suppressions=" HALVO_TESTS_DIR "/lsan.supp"; }

const char* __tsan_default_options() {
  return "suppressions=" HALVO_TESTS_DIR "/tsan.supp second_deadlock_stack=1";
}

}
