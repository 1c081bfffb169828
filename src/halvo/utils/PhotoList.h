#pragma once
// Photos named in one message: each of them, up to a number that keeps the
// line readable when a long time-lapse is refused whole, then how many more.
#include <cstddef>
#include <string>
#include <vector>

namespace photo_list {

// Every photo a message names before "and <n> more": more than a six-lens
// rig's HDR job of five brackets holds.
constexpr size_t kNamed = 30;

// "a, b, c", or "a, b, ... and 12 more" beyond kNamed.
std::string named(const std::vector<std::string>& photos);

}  // namespace photo_list
