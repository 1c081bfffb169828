#pragma once
// One short-lived thread per lens or seam.

#include <thread>
#include <vector>

#include "RowBands.h"

namespace vlq {

// Runs body(i) for i in [0, count), each on its own thread, and joins them all;
// threads already started are joined before a failure to start one is rethrown.
// An exception thrown by a body (e.g. std::bad_alloc) is rethrown here, on the
// caller's thread, after every thread is joined, instead of ending the process.
template <typename Body>
void runPerIndex(int count, const Body& body) {
  std::vector<std::thread> threads;
  threads.reserve(count > 0 ? count : 0);
  FirstException failure;
  try {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&body, &failure, i] { failure.run([&] { body(i); }); });
    }
  } catch (...) {
    for (std::thread& t : threads) t.join();
    throw;
  }
  for (std::thread& t : threads) t.join();
  failure.rethrow();
}

}  // namespace vlq
