// Default options for the sanitizer runtimes of the test suites.
extern "C" {

// The quarantine keeps freed memory unusable for 64 MB of later frees rather
// than the default 256 MB: still several stereo panoramas or dozens of lens
// frames, while the small-block heap is reused sooner instead of faulting in
// fresh pages (a tenth of the CPU of the blender suites).
const char* __asan_default_options() { return "detect_leaks=1 quarantine_size_mb=64"; }

const char* __lsan_default_options() { return "suppressions=" HALVO_TESTS_DIR "/lsan.supp"; }

const char* __tsan_default_options() {
  return "suppressions=" HALVO_TESTS_DIR "/tsan.supp second_deadlock_stack=1";
}

}
