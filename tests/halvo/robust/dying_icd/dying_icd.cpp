// An OpenCL runtime that dies as soon as the ICD loader loads it, as PoCL
// does when it cannot start its threads and a broken GPU driver may: abort(),
// or a segmentation fault when HALVO_TEST_ICD_DEATH says "segv".
#include <signal.h>
#include <stdlib.h>
#include <string.h>

__attribute__((constructor)) static void dieOnLoad() {
  const char* how = getenv("HALVO_TEST_ICD_DEATH");
  if (how && strcmp(how, "segv") == 0) raise(SIGSEGV);
  abort();
}

// What an ICD loader looks up; never reached.
extern "C" void* clGetExtensionFunctionAddress(const char*) { return nullptr; }
