#pragma once
// Output handling shared by the blender facades: the panorama image they
// prepare, and the two eyes of a stereo panorama blended on two threads.

#include <functional>
#include <opencv2/core.hpp>

namespace vlq::stereo_output {

// Whether the output already holds a width x height image of that type.
bool holdsImage(cv::InputOutputArray output, int width, int height, int type);
// Replaces the output by a zero image (a Mat or a UMat, as the output is).
void createZero(cv::InputOutputArray output, int width, int height, int type);
// Runs eye(0) and eye(1) on two threads and joins them in that order. An
// exception on an eye's thread becomes that eye's false result (logged, each
// line starting with `who`), except memory that ran out (vlq::outOfMemory),
// which is rethrown here once both eyes are done. True when both eyes succeed.
bool runEyes(const std::function<bool(int)>& eye, const char* who);

}  // namespace vlq::stereo_output
