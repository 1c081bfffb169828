// Preloaded (LD_PRELOAD) into a program under test, with
// HALVO_STOP_AT="<n>:<text>": right after the n-th write to standard output
// that holds <text>, the process stops itself (SIGSTOP). The test, its parent,
// sees the stop (waitid with WSTOPPED), acts at exactly that moment (a signal,
// a word on standard input) and lets it go on (SIGCONT). The program's own
// code is not changed: its log lines and progress lines all go out through
// fwrite.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* text;
static size_t textLength;
static atomic_int left;
static size_t (*realFwrite)(const void*, size_t, size_t, FILE*);
static pthread_once_t once = PTHREAD_ONCE_INIT;

static void setUp(void) {
  realFwrite = (size_t(*)(const void*, size_t, size_t, FILE*))dlsym(RTLD_NEXT, "fwrite");
  const char* setting = getenv("HALVO_STOP_AT");
  if (setting == NULL) return;
  char* colon = NULL;
  const long n = strtol(setting, &colon, 10);
  if (n < 1 || colon == NULL || *colon != ':' || colon[1] == '\0') return;
  atomic_store(&left, (int)n);
  text = colon + 1;
  textLength = strlen(text);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  pthread_once(&once, setUp);
  const size_t written = realFwrite(data, size, count, stream);
  if (text != NULL && stream == stdout && memmem(data, size * count, text, textLength) != NULL &&
      atomic_fetch_sub(&left, 1) == 1) {
    fflush(stream);
    raise(SIGSTOP);
  }
  return written;
}
