#pragma once
// One task per lens or seam on the process's shared workers.

#include "WorkerPool.h"

namespace vlq {

// Runs body(i) for i in [0, count) on the shared workers and the calling
// thread, and returns when all are done. An exception thrown by a body (e.g.
// std::bad_alloc) is rethrown here, on the caller's thread, once every body
// has finished, instead of ending the process.
template <typename Body>
void runPerIndex(int count, const Body& body) {
  sharedWorkers().run(count, [&body](int i) { body(i); });
}

}  // namespace vlq
