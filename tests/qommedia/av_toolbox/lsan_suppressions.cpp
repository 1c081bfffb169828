// Leak suppressions built into this test program, so that LeakSanitizer applies
// them whether or not the environment points it at tests/lsan.supp.
// libx265 3.5 loses one parameter block per encoder open, even when the
// encoder is closed; frames without frame pointers end the stack inside the
// library, hence the library match.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
