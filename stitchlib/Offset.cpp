/*
 * Turns the calibration text into per-lens lists and back, and can explain why a text is unusable.
 * split and toInt feed both parseOffset, which falls back to zero lenses when tokens are short,
 * and problem, which checks a text without touching an object. The setters change the parsed
 * fields alone, so the stored text is out of date after one until getOffset rebuilds it. Token
 * positions are spelled out separately in parseOffset, problem and getOffset, and the three must
 * stay in step.
 */
#include "Offset.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vlq {

namespace {

// Missing entries (lists shorter than the count) are written as zeros so the
// text keeps its grammar.
template <typename T>
T at(const std::vector<T>& list, int i) {
  return (i >= 0 && static_cast<size_t>(i) < list.size()) ? list[i] : T();
}

template <typename... Lists>
void resizeAll(size_t n, Lists&... lists) {
  (lists.resize(n), ...);
}

void appendf(std::string& out, const char* format, double value) {
  // The longest float fits: 39 digits, a sign, the point, three decimals, the "_" and the
  // terminator come to 46 bytes.
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), format, value);
  out += buffer;
}

void appendi(std::string& out, const char* format, int value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), format, value);
  out += buffer;
}

}  // namespace

std::vector<std::string> Offset::split(const std::string& offset) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  size_t found = offset.find('_', pos);
  while (found != std::string::npos) {
    tokens.push_back(offset.substr(pos, found - pos));
    pos = found + 1;
    // A trailing "_" leaves pos at the end, where substr gives an empty string: "6_a_" splits into
    // "6", "a" and "". The push after the loop runs in every case, so there is at least one token
    // and callers read tokens[0] and back() unchecked.
    if (pos >= offset.size()) break;
    found = offset.find('_', pos);
  }
  tokens.push_back(offset.substr(pos));
  return tokens;
}

int Offset::toInt(const std::string& token) {
  const long value = std::strtol(token.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

float Offset::toFloat(const std::string& token) {
  return static_cast<float>(std::strtod(token.c_str(), nullptr));
}

bool Offset::hasAllTokens(const std::vector<std::string>& tokens, int count) {
  if (count < 0) return false;
  // Computed in long long because 9 times a count near INT_MAX overflows int. Three lenses need 29
  // tokens; the two-circle form needs 1 + 12 + 3 + 1 = 17.
  const long long needed = (count == 2) ? 17 : 9LL * count + 2;
  if (count == 0) return true;
  return static_cast<long long>(tokens.size()) >= needed;
}

std::string Offset::problem(const std::string& text, int& lens) {
  lens = -1;
  const std::vector<std::string> tokens = split(text);
  const int n = toInt(tokens[0]);
  if (n < 1) return "the lens count \"" + tokens[0] + "\" is not a positive number";
  if (!hasAllTokens(tokens, n)) {
    return std::to_string(n) + " lenses need " + std::to_string(n == 2 ? 17 : 9LL * n + 2) +
           " fields, the string has " + std::to_string(tokens.size());
  }
  static const char* const kNames[] = {"radius", "centre x", "centre y", "yaw",
                                       "pitch",  "roll",     "width",    "height", "lens type"};
  auto check = [&](int field, const std::string& token) -> std::string {
    const char* begin = token.c_str();
    char* end = nullptr;
    // end marks where the number stopped. After trailing blanks it must be at the terminator, so
    // "12.5 " passes and "12.5x" does not.
    const double value = std::strtod(begin, &end);
    while (end && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')) ++end;
    const std::string shown = std::string(kNames[field]) + " \"" + token + "\"";
    if (token.empty() || end == begin || *end != '\0') return shown + " is not a number";
    // strtod also accepts words such as "nan" and "inf", and gives infinity for "1e999".
    if (!std::isfinite(value)) return shown + " is not finite";
    if (field <= 5 && std::fabs(value) >= 1e30) return shown + " is out of range";
    // Tested as a float because toFloat stores it as one: 1e-60 is positive as a double but 0 as a
    // float.
    if (field == 0 && !(static_cast<float>(value) > 0.0f)) return shown + " is not positive";
    if ((field == 6 || field == 7) && (value < 2 || value > INT_MAX)) {
      return shown + " is not a usable image size";
    }
    return "";
  };
  const int lenses = n == 2 ? 2 : n;
  for (int i = 0; i < lenses; ++i) {
    for (int field = 0; field < 9; ++field) {
      size_t at = 0;
      if (n == 2) {
        // For circle 1 the pitch (field 4) is at 1 + 6 + 4 = 11; circle 0's lens type (field 8) is
        // at 13 + 2 = 15. Index 0 is the count token, so it can stand for a field to skip.
        at = field < 6 ? 1 + 6 * i + field : (i == 0 ? 13 + (field - 6) : 0);
        if (at == 0) continue;  // the shared fields belong to circle 0
      } else {
        at = 1 + 9 * static_cast<size_t>(i) + field;
      }
      std::string why = check(field, tokens[at]);
      if (!why.empty()) {
        lens = i;
        return why;
      }
    }
    // A circle centred off its own image samples nothing but black.
    const size_t sizeAt = n == 2 ? 13 : 7 + 9 * static_cast<size_t>(i);
    const size_t centreAt = n == 2 ? 2 + 6 * static_cast<size_t>(i) : 2 + 9 * static_cast<size_t>(i);
    for (int axis = 0; axis < 2; ++axis) {
      // Both tokens have passed check above, so no end pointer is needed. A centre exactly on an
      // edge, 0 or the full size, is accepted.
      const double centre = std::strtod(tokens[centreAt + axis].c_str(), nullptr);
      const double extent = std::strtod(tokens[sizeAt + axis].c_str(), nullptr);
      if (centre < 0 || centre > extent) {
        lens = i;
        return std::string(kNames[1 + axis]) + " \"" + tokens[centreAt + axis] +
               "\" lies outside the " + tokens[sizeAt] + "x" + tokens[sizeAt + 1] + " image";
      }
    }
  }
  return "";
}

void Offset::setOffset(const std::string& text) {
  offset = text;
  parseOffset(text);
}

void Offset::parseOffset(const std::string& text) {
  const std::vector<std::string> tokens = split(text);
  int n = toInt(tokens[0]);
  // A negative count becomes 0 here as well, so the cast to size_t below cannot wrap. The version
  // is still read from the last token.
  if (!hasAllTokens(tokens, n)) n = 0;
  circleNum = n;
  resizeAll(static_cast<size_t>(n), lensType, width, height, cx, cy, radius, roll, pitch, yaw);

  if (n == 2) {
    for (int i = 0; i < 2; ++i) {
      const int t = 6 * i;
      radius[i] = toFloat(tokens[t + 1]);
      cx[i] = toFloat(tokens[t + 2]);
      cy[i] = toFloat(tokens[t + 3]);
      yaw[i] = toFloat(tokens[t + 4]);
      pitch[i] = toFloat(tokens[t + 5]);
      roll[i] = toFloat(tokens[t + 6]);
      // Both circles get the one shared size and type, so readers of the lists need not treat the
      // two-circle form apart.
      width[i] = toInt(tokens[13]);
      height[i] = toInt(tokens[14]);
      lensType[i] = static_cast<Lens::LENSTYPE>(toInt(tokens[15]));
    }
  } else {
    for (int i = 0; i < n; ++i) {
      const int t = 9 * i;
      radius[i] = toFloat(tokens[t + 1]);
      cx[i] = toFloat(tokens[t + 2]);
      cy[i] = toFloat(tokens[t + 3]);
      yaw[i] = toFloat(tokens[t + 4]);
      pitch[i] = toFloat(tokens[t + 5]);
      roll[i] = toFloat(tokens[t + 6]);
      width[i] = toInt(tokens[t + 7]);
      height[i] = toInt(tokens[t + 8]);
      lensType[i] = static_cast<Lens::LENSTYPE>(toInt(tokens[t + 9]));
    }
  }
  // The version is the last token wherever it stands.
  version = toInt(tokens.back());
}

// Reals keep three decimals, so parsing the result can give values that differ from the fields:
// 0.0004 becomes 0.000.
bool Offset::getOffset(std::string& out) {
  offset.clear();
  char count[32];
  std::snprintf(count, sizeof(count), "%u_", static_cast<unsigned>(circleNum));
  offset += count;
  if (circleNum == 2) {
    for (int i = 0; i < 2; ++i) {
      for (float value : {at(radius, i), at(cx, i), at(cy, i), at(yaw, i), at(pitch, i), at(roll, i)}) {
        appendf(offset, "%0.3f_", value);
      }
    }
    // The two-circle form has room for one size and type; values set for circle 1 that differ are
    // not written.
    appendi(offset, "%d_", at(width, 0));
    appendi(offset, "%d_", at(height, 0));
    appendi(offset, "%d_", at(lensType, 0));
  } else {
    for (int i = 0; i < circleNum; ++i) {
      for (float value : {at(radius, i), at(cx, i), at(cy, i), at(yaw, i), at(pitch, i), at(roll, i)}) {
        appendf(offset, "%0.3f_", value);
      }
      appendi(offset, "%d_", at(width, i));
      appendi(offset, "%d_", at(height, i));
      appendi(offset, "%d_", at(lensType, i));
    }
  }
  appendi(offset, "%d", version);
  out = offset;
  return true;
}

bool Offset::getCircleNum(int& num) const {
  num = circleNum;
  return true;
}

bool Offset::getVersion(Lens::LENSVER& v) const {
  v = static_cast<Lens::LENSVER>(version);
  return true;
}

bool Offset::getLensType(std::vector<Lens::LENSTYPE>& types) const {
  types = lensType;
  return true;
}

bool Offset::getWidthAndHeight(std::vector<int>& widths, std::vector<int>& heights) const {
  widths = width;
  heights = height;
  return true;
}

bool Offset::getCircle(std::vector<float>& x, std::vector<float>& y, std::vector<float>& r) const {
  x = cx;
  y = cy;
  r = radius;
  return true;
}

// The arguments run roll, pitch, yaw, the reverse of the text's order. All are float lists, so a
// mix-up still compiles.
bool Offset::getEuler(std::vector<float>& r, std::vector<float>& p, std::vector<float>& y) const {
  r = roll;
  p = pitch;
  y = yaw;
  return true;
}

// The lists are not resized to match; getOffset goes by this count, pads short lists with zeros
// and ignores entries beyond it.
void Offset::setCircleNum(int num) { circleNum = num; }
void Offset::setVersion(Lens::LENSVER v) { version = v; }
void Offset::setLensType(std::vector<Lens::LENSTYPE> types) { lensType = std::move(types); }

void Offset::setWidthAndHeight(std::vector<int> widths, std::vector<int> heights) {
  width = std::move(widths);
  height = std::move(heights);
}

void Offset::setCircle(std::vector<float> x, std::vector<float> y, std::vector<float> r) {
  cx = std::move(x);
  cy = std::move(y);
  radius = std::move(r);
}

void Offset::setEuler(std::vector<float> r, std::vector<float> p, std::vector<float> y) {
  roll = std::move(r);
  pitch = std::move(p);
  yaw = std::move(y);
}

}  // namespace vlq
