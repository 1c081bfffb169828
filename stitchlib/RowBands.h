#pragma once
// Splits rows [0, rows) into `bands` bands of rows / bands rows each (the last
// band takes the rest) and runs work(begin, end) for each band on its own
// thread, started and joined in band order. Threads already started are
// joined before a failure to start one is rethrown.

#include <thread>
#include <vector>

namespace vlq {

template <typename Work>
void runRowBands(int rows, int bands, Work work) {
  const int step = rows / bands;
  std::vector<std::thread> threads;
  threads.reserve(bands);
  try {
    for (int k = 0; k < bands; ++k) {
      const int begin = k * step;
      const int end = (k == bands - 1) ? rows : (k + 1) * step;
      threads.emplace_back([&work, begin, end] { work(begin, end); });
    }
  } catch (...) {
    for (std::thread& t : threads) t.join();
    throw;
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace vlq
