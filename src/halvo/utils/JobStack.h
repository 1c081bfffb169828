#pragma once
// The stack the job runs on. A caller may start the program under a small
// stack limit (`ulimit -s`, `prlimit --stack`): glibc then gives every new
// thread a stack of that size too, and image decoders, the blender and the
// codecs' threads need far more. The job's threads and the job itself get
// kStackBytes (or the limit in force when it is larger) whatever the limit.
#include <cstddef>
#include <functional>

namespace job_stack {

constexpr size_t kStackBytes = 8u << 20;

// kStackBytes, or the soft stack limit when it is larger.
size_t threadStackBytes();

// Gives every thread started from now on (libraries' threads included, those
// that do not ask for a size of their own) threadStackBytes(); raises the
// soft stack limit to kStackBytes when the hard limit allows (the main thread
// and the tools the job starts grow into it), and otherwise runs `body` on a
// thread of its own with that stack. Returns what `body` returns.
int run(const std::function<int()>& body);

}  // namespace job_stack
