#pragma once
// Process CPU time (all threads) per benchmark iteration, reported as the
// counter "cpu_ms": on a shared machine a steadier figure than the wall time.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace halvo_bench {

inline double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Construct just before the timed loop.
class CpuCounter {
 public:
  explicit CpuCounter(benchmark::State& state) : state_(state), start_(processCpuSeconds()) {}
  ~CpuCounter() {
    if (state_.iterations() > 0)
      state_.counters["cpu_ms"] = (processCpuSeconds() - start_) * 1e3 / state_.iterations();
  }
  CpuCounter(const CpuCounter&) = delete;
  CpuCounter& operator=(const CpuCounter&) = delete;

 private:
  benchmark::State& state_;
  double start_;
};

}  // namespace halvo_bench
