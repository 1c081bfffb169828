#pragma once
// The per-lens calibration text of a rig ("offset string"): tokens separated
// by "_": the circle count N, then per lens radius, centre x, centre y, yaw,
// pitch, roll ("%0.3f") and width, height, lens type ("%d"), then the lens
// version. N = 2 is the two-circle form: both circles' six reals first, then
// width, height and lens type once (17 tokens).
//
// A string with fewer tokens than its count needs, or a negative count, parses
// to no lenses (count 0, empty lists) so that callers fail on it clearly
// instead of reading fields that are not there.

#include <string>
#include <vector>

#include "Lens.h"

namespace vlq {

class Offset {
 public:
  Offset() = default;

  // Stores the string, then parses it.
  void setOffset(const std::string& offset);
  // Fills count, lists and version; the stored string is left as it was.
  void parseOffset(const std::string& offset);
  // Rebuilds the stored string from the fields and copies it to out.
  bool getOffset(std::string& out);

  bool getCircleNum(int& num) const;
  bool getVersion(Lens::LENSVER& version) const;
  bool getLensType(std::vector<Lens::LENSTYPE>& types) const;
  bool getWidthAndHeight(std::vector<int>& widths, std::vector<int>& heights) const;
  bool getCircle(std::vector<float>& cx, std::vector<float>& cy, std::vector<float>& radius) const;
  bool getEuler(std::vector<float>& roll, std::vector<float>& pitch, std::vector<float>& yaw) const;

  // Setters change the fields only; getOffset writes them back to text.
  void setCircleNum(int num);
  void setVersion(Lens::LENSVER version);
  void setLensType(std::vector<Lens::LENSTYPE> types);
  void setWidthAndHeight(std::vector<int> widths, std::vector<int> heights);
  void setCircle(std::vector<float> cx, std::vector<float> cy, std::vector<float> radius);
  void setEuler(std::vector<float> roll, std::vector<float> pitch, std::vector<float> yaw);

  // Splits on "_": a trailing "_" gives an empty last token, "" one empty token.
  static std::vector<std::string> split(const std::string& offset);
  // atoi/atof of a token (numeric prefix, 0 when there is none); the integer
  // form saturates instead of overflowing.
  static int toInt(const std::string& token);
  static float toFloat(const std::string& token);
  // Whether a split string holds every token its count needs (9N + 2, or 17
  // for the two-circle form); false for a negative count.
  static bool hasAllTokens(const std::vector<std::string>& tokens, int count);
  // Why a string cannot be blended with, or "" when it can: too few tokens
  // for its count, a lens field that is not wholly a number (an empty token
  // from a doubled "_", stray bytes), an angle, radius or centre that is not
  // finite or reaches 1e30, a radius <= 0, a measured size below 2, a centre
  // outside its measured image. `lens` is
  // the lens the problem belongs to, -1 for the string as a whole. Every string
  // the camera writes ("%0.3f" reals, "%d" integers) passes.
  static std::string problem(const std::string& offset, int& lens);

 private:
  std::string offset;
  int circleNum = 0;
  int version = 0;
  std::vector<Lens::LENSTYPE> lensType;
  std::vector<int> width;
  std::vector<int> height;
  std::vector<float> cx;
  std::vector<float> cy;
  std::vector<float> radius;
  std::vector<float> roll;
  std::vector<float> pitch;
  std::vector<float> yaw;
};

}  // namespace vlq
