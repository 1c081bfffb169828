#pragma once
// Uniform random ints in [0, 2^31 - 1] for the calibration's inlier sampling.
// Seeded from the clock in whole seconds unless a seed is given, so two
// sources made in the same second draw alike.

#include <ctime>
#include <functional>
#include <memory>
#include <random>

namespace vlq {

class rand {
 public:
  rand() { seed(static_cast<unsigned int>(std::time(nullptr))); }
  explicit rand(unsigned int value) { seed(value); }

  // Restarts the sequence.
  void seed(unsigned int value) {
    engine.seed(value);
    distribution = std::make_shared<std::uniform_int_distribution<int>>(0, 2147483647);
    // The generator draws from its own copy of the engine.
    generator = std::make_shared<std::function<int()>>(std::bind(*distribution, engine));
  }

  int operator()() { return (*generator)(); }

  std::mt19937 engine;
  std::shared_ptr<std::uniform_int_distribution<int>> distribution;
  std::shared_ptr<std::function<int()>> generator;
};

}  // namespace vlq
