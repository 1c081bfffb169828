#pragma once
// What the job writes (dst, or each output_<n>.jpg of a time-lapse or burst)
// is none of the files the parameter file names: the parameter file, the gyro
// files and every file of every group, read by the job or not, existing yet
// or not. A job never writes over one of its own inputs.
#include <string>

class StitchParam;

namespace output_names {

// False after one ERROR per output that is a named file.
bool noneIsNamed(const StitchParam& param, const std::string& paramFile);

}  // namespace output_names
