#include "utils/JobStack.h"

#include <pthread.h>
#include <sys/resource.h>

namespace job_stack {

size_t threadStackBytes() {
  rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > kStackBytes) {
    return static_cast<size_t>(limit.rlim_cur);
  }
  return kStackBytes;
}

namespace {

struct Call {
  const std::function<int()>* body;
  int result;
};

void* runCall(void* argument) {
  auto* call = static_cast<Call*>(argument);
  call->result = (*call->body)();
  return nullptr;
}

// True when the main thread may grow to kStackBytes, after raising the soft
// limit if the hard one allows.
bool mainStackIsEnough() {
  rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return true;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kStackBytes) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kStackBytes) return false;
  limit.rlim_cur = kStackBytes;
  return setrlimit(RLIMIT_STACK, &limit) == 0;
}

}  // namespace

int run(const std::function<int()>& body) {
  const size_t bytes = threadStackBytes();
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) == 0) {
    pthread_attr_setstacksize(&attributes, bytes);
    pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
  }
  if (mainStackIsEnough()) return body();
  // A thread's stack is mapped with its size, beyond the limit's reach.
  Call call{&body, 0};
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attributes) == 0) {
    started = pthread_attr_setstacksize(&attributes, bytes) == 0 &&
              pthread_create(&thread, &attributes, runCall, &call) == 0;
    pthread_attr_destroy(&attributes);
  }
  // No thread to be had: the job's own ERRORs say what fails for want of one.
  if (!started) return body();
  pthread_join(thread, nullptr);
  return call.result;
}

}  // namespace job_stack
