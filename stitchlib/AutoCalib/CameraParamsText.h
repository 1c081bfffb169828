#pragma once
// The lens records as the per-lens fields of the offset string: radius,
// centre x, centre y, yaw, pitch, roll ("%0.3f", degrees), width, height and
// lens type ("%d"), each followed by "_". The angles are the order-3 Euler
// angles of the pose's refined rotation (see CameraParams.h).

#include <istream>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "AutoCalib/CameraParams.h"

// Appends one lens group to out.
template <typename T>
void toString(std::string& out, const tagFisheyeIntrincParams<T>& lens,
              const tagExtrincParams<T>& pose, const cv::Size& size);

// Replaces out by the two-circle text: "2_", six reals of each lens, then
// "width_height_lensType_version" of the first lens. The first lens is
// written with the sign bit of its version set (the two-lens flag).
template <typename T>
void toString(std::string& out, const tagFisheyeIntrincParams<T>& lens1,
              const tagFisheyeIntrincParams<T>& lens2, const tagExtrincParams<T>& pose1,
              const tagExtrincParams<T>& pose2, const cv::Size& size);

// A whole offset string: the count, its lens groups, the version (-1 when the
// text ends in "_"). Returns the count; 0 with empty vectors when the count is
// negative or the string holds fewer groups than it says.
template <typename T>
int fromString(const std::string& text, std::vector<tagFisheyeIntrincParams<T>>& lenses,
               std::vector<tagExtrincParams<T>>& poses, std::vector<cv::Size>& sizes);

// One lens group from the stream's position; any single non-blank character
// separates the tokens. lens.version must be set: the pose is built with it.
// Field of view and polynomial come from the lens type read.
template <typename T>
void fromString(std::istream& in, tagFisheyeIntrincParams<T>& lens, tagExtrincParams<T>& pose,
                cv::Size& size);

// The two-circle fields without the count token (text starting at the first
// radius). Lens type and version go to lens1; the first pose is built with
// the version's sign bit set, as the writer wrote it. fov and coeffs of both
// records and lensType/version of lens2 are not touched.
template <typename T>
void fromString(std::istream& in, tagFisheyeIntrincParams<T>& lens1,
                tagFisheyeIntrincParams<T>& lens2, tagExtrincParams<T>& pose1,
                tagExtrincParams<T>& pose2, cv::Size& size);
template <typename T>
void fromString(const std::string& text, tagFisheyeIntrincParams<T>& lens1,
                tagFisheyeIntrincParams<T>& lens2, tagExtrincParams<T>& pose1,
                tagExtrincParams<T>& pose2, cv::Size& size);
