#pragma once
// The names of a time-lapse or burst job's panoramas: one output_<n>.jpg per
// group in the dst folder, numbered by the group's place in the parameter
// file (a dropped group leaves its number unused).
#include <cstddef>
#include <string>

class StitchParam;

namespace sequence_outputs {

// "<folder>/output_<number>.jpg".
std::string path(const std::string& folder, int number);

// The group number a file name (no folder) stands for when it is one `path`
// makes ("output_7.jpg" gives 7); -1 for any other name ("output_07.jpg",
// "output_7.JPG").
int numberOf(const std::string& name);

// The number of the group at `position` of param.input.groups: its place
// among the file's group elements, or `position` for a group not read from a
// file.
int groupNumber(const StitchParam& param, size_t position);

}  // namespace sequence_outputs
