/*
 * Turns lens calibration, given as an offset string or as lists, into per-lens records and uses
 * them to build lookup maps and rotation matrices. lenParams and eulerParams run in parallel, one
 * entry per lens. Before the member getMap can serve a lens, init must have supplied the image
 * sizes, and setOffset or initParams the records; the two steps are independent and may come in
 * either order. Maps it returns are registered in floatBuffers and stay valid until clear, init or
 * the destructor frees them.
 */
#include "Dewarp.h"

#include <cmath>
#include <cstring>

#include "Offset.h"
#include "llog.h"

namespace vlq {

namespace {

constexpr int kPanoWidth = 2048;
constexpr int kPanoHeight = 1024;

_LenParam makeRecord(float cx, float cy, float radius, int width, int height, int lensType,
                     int circlesPerImage) {
  // The record starts uninitialised and every field is assigned below, so a field added to
  // _LenParam must be set here as well.
  _LenParam p;
  p.fov = static_cast<float>(Lens::getFov(lensType));
  p.cx = cx;
  p.cy = cy;
  p.radius = radius;
  p.width = width;
  p.height = height;
  p.lensType = lensType;
  p.panoWidth = kPanoWidth;
  p.panoHeight = kPanoHeight;
  p.circlesPerImage = circlesPerImage;
  return p;
}

template <typename T>
T at(const std::vector<T>& list, size_t i) {
  // Lists shorter than the lens count yield zero for the missing entries instead of reading past
  // the end.
  return i < list.size() ? list[i] : T();
}

// m <- m * r, every element of m read before any is written.
void postMultiply(float* m, const float* r) {
  // The temporary also makes it valid for m and r to be the same matrix.
  float out[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      out[3 * i + j] = m[3 * i] * r[j] + m[3 * i + 1] * r[3 + j] + m[3 * i + 2] * r[6 + j];
    }
  }
  std::memcpy(m, out, sizeof(out));
}

// Sine and cosine of an angle in degrees, in single precision.
void sinCosDegrees(float angle, float& s, float& c) {
  // Reducing first keeps large angles precise; fmod keeps the sign, so 450 becomes 90 and -450
  // becomes -90.
  const float reduced = std::fmod(angle, 360.0f);
  const float radians = static_cast<float>(static_cast<double>(reduced) * 0.017453292519943295);
  s = std::sin(radians);
  c = std::cos(radians);
}

}  // namespace

Dewarp::~Dewarp() { clear(); }

void Dewarp::clear() {
  for (float* buffer : floatBuffers) delete[] buffer;
  for (unsigned char* buffer : byteBuffers) delete[] buffer;
  // Emptying the lists makes a second call harmless, such as the destructor running after an
  // explicit clear.
  floatBuffers.clear();
  byteBuffers.clear();
}

void Dewarp::setOffset(const std::string& offset) {
  const std::vector<std::string> tokens = Offset::split(offset);
  int n = Offset::toInt(tokens[0]);
  if (!Offset::hasAllTokens(tokens, n)) n = 0;
  lenParams.resize(n, _LenParam{});
  eulerParams.resize(n, _Euler{});

  // Two lenses use a compact layout: after the count come six tokens per lens (radius, cx, cy,
  // yaw, pitch, roll), then one width, height and lens type for both. Lens 1 has t = 6, so its
  // radius is token 7 and its roll token 12, right before the shared tokens 13 to 15.
  if (n == 2) {
    const int width = Offset::toInt(tokens[13]);
    const int height = Offset::toInt(tokens[14]);
    const int lensType = Offset::toInt(tokens[15]);
    for (int i = 0; i < 2; ++i) {
      const int t = 6 * i;
      lenParams[i] = makeRecord(Offset::toFloat(tokens[t + 2]), Offset::toFloat(tokens[t + 3]),
                                Offset::toFloat(tokens[t + 1]), width, height, lensType, 2);
      eulerParams[i].yaw = Offset::toFloat(tokens[t + 4]);
      eulerParams[i].pitch = Offset::toFloat(tokens[t + 5]);
      eulerParams[i].roll = Offset::toFloat(tokens[t + 6]);
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    // Any other count has nine tokens per lens, each with its own size and type: lens 2 has t =
    // 18, with its radius at token 19 and its type at 27.
    const int t = 9 * i;
    lenParams[i] = makeRecord(Offset::toFloat(tokens[t + 2]), Offset::toFloat(tokens[t + 3]),
                              Offset::toFloat(tokens[t + 1]), Offset::toInt(tokens[t + 7]),
                              Offset::toInt(tokens[t + 8]), Offset::toInt(tokens[t + 9]), 1);
    eulerParams[i].yaw = Offset::toFloat(tokens[t + 4]);
    eulerParams[i].pitch = Offset::toFloat(tokens[t + 5]);
    eulerParams[i].roll = Offset::toFloat(tokens[t + 6]);
  }
}

void Dewarp::init(std::vector<int> widths, std::vector<int> heights, int width, int height,
                  int layoutMode) {
  clear();
  inWidths = std::move(widths);
  inHeights = std::move(heights);
  outWidth = width;
  outHeight = height;
  mode = layoutMode;
}

void Dewarp::initParams(const std::vector<float>& cx, const std::vector<float>& cy,
                        const std::vector<float>& radius, const std::vector<float>& roll,
                        const std::vector<float>& pitch, const std::vector<float>& yaw,
                        const std::vector<int>& width, const std::vector<int>& height,
                        const std::vector<int>& lensType, Lens::LENSVER) {
  const size_t n = cx.size();
  lenParams.resize(n, _LenParam{});
  eulerParams.resize(n, _Euler{});
  for (size_t i = 0; i < n; ++i) {
    lenParams[i] = makeRecord(cx[i], at(cy, i), at(radius, i), at(width, i), at(height, i),
                              at(lensType, i), 1);
    // Positional initialisation: the values must follow the field order of _Euler, which is roll,
    // pitch, yaw, unlike the token order in setOffset.
    eulerParams[i] = _Euler{at(roll, i), at(pitch, i), at(yaw, i)};
  }
}

float* Dewarp::getMap(int lens, MAPTYPE type, int perLens, float yaw) {
  const int n = static_cast<int>(lenParams.size());
  LLOG_CHECK(lens >= 0 && lens < n && static_cast<size_t>(lens) < inWidths.size() &&
             static_cast<size_t>(lens) < inHeights.size())
      << "no lens " << lens << " (" << n << " lenses, " << inWidths.size() << " input sizes)";
  float delta = yaw;
  // This case wins over perLens. Otherwise the lenses are spread evenly over the turn: for lens 1
  // of 4 with yaw 30 the offset is 30 - 90 = -60.
  if (mode == 1 && lens == 0 && n == 2) {
    delta = yaw + 180.0f;
  } else if (perLens == 1) {
    delta = yaw - 360.0f * static_cast<float>(lens) / static_cast<float>(n);
  }
  // Two floats per output pixel, zeroed by the trailing parentheses. Each call adds another
  // buffer, so repeated calls hold more memory until clear.
  float* map = new float[static_cast<size_t>(outWidth) * outHeight * 2]();
  floatBuffers.push_back(map);
  getMap(map, lenParams[lens], eulerParams[lens], inWidths[lens], inHeights[lens], outWidth,
         outHeight, 0, 0, 0, 0, delta, 0.0f, type);
  return map;
}

void Dewarp::mul(float* a, const float* b) { postMultiply(a, b); }

// Like the other two, multiplies on the right: for a direction R * p, the newest rotation acts on
// p before those already in m.
void Dewarp::rotRoll(float angle, float* m) {
  float s, c;
  sinCosDegrees(angle, s, c);
  const float r[9] = {1, 0, 0, 0, c, -s, 0, s, c};
  postMultiply(m, r);
}

void Dewarp::rotPitch(float angle, float* m) {
  float s, c;
  sinCosDegrees(angle, s, c);
  const float r[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
  postMultiply(m, r);
}

void Dewarp::rotYaw(float angle, float* m) {
  float s, c;
  sinCosDegrees(angle, s, c);
  const float r[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
  postMultiply(m, r);
}

// Overwrites m, so it need not be initialised. The call order matters: roll acts on a direction
// first, then yaw, then pitch. With all angles zero only the 90 degree pitch remains, which takes
// -x, the middle of the panorama, to +z in the lens frame.
void Dewarp::lensRotation(const _Euler& euler, float* m) {
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::memcpy(m, identity, sizeof(identity));
  rotPitch(euler.pitch + 90.0f, m);
  rotYaw(euler.yaw, m);
  rotRoll(euler.roll, m);
}

}  // namespace vlq
