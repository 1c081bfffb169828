/*
 * Writes lens records as groups of fields separated by "_" and parses them back. On the way out
 * offsetAngles turns a pose into degrees and sixReals prints them with the image circle; on the
 * way in the stream forms read the fields and rebuild the pose from its three angles. The
 * whole-string form checks the tokens first, then lets the single-group form walk one stream group
 * by group. The version must be known before a pose is built or read out, since it helps choose
 * the change of axes.
 */
#include "AutoCalib/CameraParamsText.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "Lens.h"
#include "Offset.h"

namespace {

// printf into a string of whatever length the values need.
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The first vsnprintf uses up args, so the printing pass needs its own copy.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(&out[0], out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

// The two-lens text marks its first lens by the version's sign bit.
int32_t withSignBit(int32_t version) {
  // Version 7 becomes -2147483641, which no longer matches the tests for 6 and 7 in the pose code,
  // so there the lens type decides the axes. A version that is already negative stays as it is.
  return static_cast<int32_t>(static_cast<uint32_t>(version) | 0x80000000u);
}

// Pitch, yaw, roll of the refined rotation, in degrees (rounded to T).
template <typename T>
void offsetAngles(const tagExtrincParams<T>& pose, int lensType, int version, T& pitch, T& yaw,
                  T& roll) {
  T R[9];
  pose.getRefinedRotation(R, lensType, version);
  T e[3];
  DCM2Euler(R, e, EULER_YZX);
  const auto degrees = [](T radians) {
    return static_cast<T>(static_cast<double>(radians) * 180.0 / 3.141592653589793);
  };
  pitch = degrees(e[0]);
  yaw = degrees(e[1]);
  roll = degrees(e[2]);
}

// The text order is yaw, pitch, roll, unlike the parameters. Radius 1000, centre (960, 540), pitch
// 1.5, yaw 2 and roll 0 give "1000.000_960.000_540.000_2.000_1.500_0.000_"; with three decimals an
// angle is kept to about 0.0005 degree.
template <typename T>
std::string sixReals(const tagFisheyeIntrincParams<T>& lens, T pitch, T yaw, T roll) {
  return format("%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_%0.3f_", static_cast<double>(lens.radius),
                static_cast<double>(lens.cx), static_cast<double>(lens.cy),
                static_cast<double>(yaw), static_cast<double>(pitch), static_cast<double>(roll));
}

template <typename T>
void setLensModel(tagFisheyeIntrincParams<T>& lens) {
  // The model is a throwaway record with radius 1 and centre (0, 0); copying it whole would wipe
  // the circle already read into lens.
  const tagFisheyeIntrincParams<T> model(lens.lensType, lens.version);
  lens.fov = model.fov;
  for (int i = 0; i < 5; ++i) lens.coeffs[i] = model.coeffs[i];
}

}  // namespace

template <typename T>
void toString(std::string& out, const tagFisheyeIntrincParams<T>& lens,
              const tagExtrincParams<T>& pose, const cv::Size& size) {
  T pitch, yaw, roll;
  offsetAngles(pose, lens.lensType, lens.version, pitch, yaw, roll);
  out += sixReals(lens, pitch, yaw, roll);
  out += format("%d_%d_%d_", size.width, size.height, lens.lensType);
}

template <typename T>
void toString(std::string& out, const tagFisheyeIntrincParams<T>& lens1,
              const tagFisheyeIntrincParams<T>& lens2, const tagExtrincParams<T>& pose1,
              const tagExtrincParams<T>& pose2, const cv::Size& size) {
  out = "2_";
  T pitch, yaw, roll;
  offsetAngles(pose1, lens1.lensType, withSignBit(lens1.version), pitch, yaw, roll);
  out += sixReals(lens1, pitch, yaw, roll);
  // The text has room for one lens type and one version, so the second pose is measured with those
  // of lens1; lens2's own are not written.
  offsetAngles(pose2, lens1.lensType, lens1.version, pitch, yaw, roll);
  out += sixReals(lens2, pitch, yaw, roll);
  out += format("%d_%d_%d_%d", size.width, size.height, lens1.lensType, lens1.version);
}

template <typename T>
int fromString(const std::string& text, std::vector<tagFisheyeIntrincParams<T>>& lenses,
               std::vector<tagExtrincParams<T>>& poses, std::vector<cv::Size>& sizes) {
  const std::vector<std::string> tokens = vlq::Offset::split(text);
  const int count = vlq::Offset::toInt(tokens[0]);
  // Every lens group must be there; the two-circle count is no exception here.
  const bool complete = vlq::Offset::hasAllTokens(tokens, count) &&
                        (count != 2 || tokens.size() >= 9 * 2 + 2);
  // Two lenses need 20 tokens: the count, nine fields for each group and the version slot. The
  // groups are extracted below without further checks, so short text has to be turned away here.
  if (count <= 0 || !complete) {
    lenses.clear();
    poses.clear();
    sizes.clear();
    return 0;
  }
  int version = -1;
  const std::string& last = tokens.back();
  if (!last.empty()) version = vlq::Offset::toInt(last);

  // Parsing starts again at the front of the text; n and separator only step over the count and
  // its "_" to reach the first radius.
  std::istringstream in(text);
  int n = 0;
  char separator = 0;
  in >> n >> separator;
  lenses.resize(count);
  poses.resize(count);
  sizes.resize(count);
  for (int j = 0; j < count; ++j) {
    // The single version at the end of the text serves every group, and has to be in place before
    // the group's pose is built.
    lenses[j].version = version;
    fromString(in, lenses[j], poses[j], sizes[j]);
  }
  return count;
}

template <typename T>
void fromString(std::istream& in, tagFisheyeIntrincParams<T>& lens, tagExtrincParams<T>& pose,
                cv::Size& size) {
  char s = 0;
  // The angles pass through float even when T is double.
  float yaw = 0, pitch = 0, roll = 0;
  in >> lens.radius >> s >> lens.cx >> s >> lens.cy >> s;
  in >> yaw >> s >> pitch >> s >> roll >> s;
  in >> size.width >> s >> size.height >> s >> lens.lensType >> s;
  setLensModel(lens);
  pose = tagExtrincParams<T>(pitch, yaw, roll, lens.lensType, lens.version);
}

template <typename T>
void fromString(std::istream& in, tagFisheyeIntrincParams<T>& lens1,
                tagFisheyeIntrincParams<T>& lens2, tagExtrincParams<T>& pose1,
                tagExtrincParams<T>& pose2, cv::Size& size) {
  char s = 0;
  float yaw1 = 0, pitch1 = 0, roll1 = 0, yaw2 = 0, pitch2 = 0, roll2 = 0;
  in >> lens1.radius >> s >> lens1.cx >> s >> lens1.cy >> s;
  in >> yaw1 >> s >> pitch1 >> s >> roll1 >> s;
  in >> lens2.radius >> s >> lens2.cx >> s >> lens2.cy >> s;
  in >> yaw2 >> s >> pitch2 >> s >> roll2 >> s;
  in >> size.width >> s >> size.height >> s >> lens1.lensType >> s >> lens1.version;
  // Sets the same bit that the two-lens toString used for the first pose, so that these angles are
  // read against the axes they were measured in.
  pose1 = tagExtrincParams<T>(pitch1, yaw1, roll1, lens1.lensType, withSignBit(lens1.version));
  pose2 = tagExtrincParams<T>(pitch2, yaw2, roll2, lens1.lensType, lens1.version);
}

// Given a whole "2_..." string, the 2 would be taken as lens1.radius and each later field would
// shift by one.
template <typename T>
void fromString(const std::string& text, tagFisheyeIntrincParams<T>& lens1,
                tagFisheyeIntrincParams<T>& lens2, tagExtrincParams<T>& pose1,
                tagExtrincParams<T>& pose2, cv::Size& size) {
  std::istringstream in(text);
  fromString(in, lens1, lens2, pose1, pose2, size);
}

// The template bodies live here, so a new form or another T has to be added to this list or its
// callers will not link.
#define HALVO_TEXT_FORMS(T)                                                                      \
  template void toString<T>(std::string&, const tagFisheyeIntrincParams<T>&,                     \
                            const tagExtrincParams<T>&, const cv::Size&);                        \
  template void toString<T>(std::string&, const tagFisheyeIntrincParams<T>&,                     \
                            const tagFisheyeIntrincParams<T>&, const tagExtrincParams<T>&,       \
                            const tagExtrincParams<T>&, const cv::Size&);                        \
  template int fromString<T>(const std::string&, std::vector<tagFisheyeIntrincParams<T>>&,       \
                             std::vector<tagExtrincParams<T>>&, std::vector<cv::Size>&);         \
  template void fromString<T>(std::istream&, tagFisheyeIntrincParams<T>&, tagExtrincParams<T>&,  \
                              cv::Size&);                                                        \
  template void fromString<T>(std::istream&, tagFisheyeIntrincParams<T>&,                        \
                              tagFisheyeIntrincParams<T>&, tagExtrincParams<T>&,                 \
                              tagExtrincParams<T>&, cv::Size&);                                  \
  template void fromString<T>(const std::string&, tagFisheyeIntrincParams<T>&,                   \
                              tagFisheyeIntrincParams<T>&, tagExtrincParams<T>&,                 \
                              tagExtrincParams<T>&, cv::Size&);

HALVO_TEXT_FORMS(float)
HALVO_TEXT_FORMS(double)
