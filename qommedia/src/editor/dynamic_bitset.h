/*
 * Keeps its flags in a std::vector<bool> that no method resizes; calls with a position touch one
 * bit, the others the whole run.
 */
#pragma once
// A run of bits whose size is fixed when it is made.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vlq {

class DynamicBitset {
 public:
  explicit DynamicBitset(size_t bits) : bits_(bits, false) {}

  void Set() { std::fill(bits_.begin(), bits_.end(), true); }
  // at() throws std::out_of_range when position >= Size(), rather than growing the run.
  void Set(size_t position, bool value) { bits_.at(position) = value; }
  void Reset() { std::fill(bits_.begin(), bits_.end(), false); }
  void Reset(size_t position) { bits_.at(position) = false; }
  void Flip() { bits_.flip(); }
  bool Test(size_t position) const { return bits_.at(position); }
  // With 0 bits this is true, and so is None().
  bool All() const { return std::all_of(bits_.begin(), bits_.end(), [](bool b) { return b; }); }
  bool Any() const { return std::any_of(bits_.begin(), bits_.end(), [](bool b) { return b; }); }
  bool None() const { return !Any(); }
  size_t Size() const { return bits_.size(); }

 private:
  std::vector<bool> bits_;
};

}  // namespace vlq
