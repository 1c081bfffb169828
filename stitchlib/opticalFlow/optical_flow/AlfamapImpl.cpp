/*
 * Builds each camera's alpha map by warping the two edge strips of its image, cutting a seam
 * through each pair of neighbouring strips and pasting ramps made from the cut into the panorama.
 * init lays out the patches and lookup maps, feed fills the strips on background threads, and
 * commit joins those threads before it reads the strips. The seam masks are what lasts: final maps
 * are composed from them at the build's size, or at another size after an archive load. Vectors
 * shared by parallel tasks are sized beforehand, so each task writes its own elements without a
 * lock.
 */
#include "AlfamapImpl.h"

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "Dewarp.h"
#include "GraphCutSeam.h"
#include "Offset.h"
#include "SeamlessBlender/PerIndexThreads.h"
#include "llog.h"

namespace vlq {

namespace {

// Strips are reduced to at most this many rows before the cut.
constexpr float kSeamSearchRows = 400.0f;
// Seed masks leave these edge columns to the other image.
constexpr int kSeedColumns = 4;

}  // namespace

alfamap_impl::alfamap_impl() = default;

// The threads use this object's members, and destroying a std::thread that is still joinable
// terminates the process.
alfamap_impl::~alfamap_impl() { joinFeeds(); }

void alfamap_impl::joinFeeds() {
  for (std::thread& t : feedThreads) {
    if (t.joinable()) t.join();
  }
  feedThreads.clear();
}

// Each seam lies midway between a camera and its predecessor. With six cameras, width 4096 and
// overlap 113, seam 1 is at 30 degrees: column 341, offset 228. For seam 0 the mean of 0 and 300
// is 150, which the wrap turns into -30: column -341, offset -454.
void alfamap_impl::get_stitching_patch_offset(const std::vector<float>& yaws,
                                              std::vector<int>& offsets,
                                              std::vector<float>& angles, int panoWidth,
                                              int /*unused*/, int overlap, int panoType) {
  const float bias = panoType == 2 ? 30.0f : panoType == 1 ? -30.0f : 0.0f;
  const int count = static_cast<int>(yaws.size());
  offsets.resize(count);
  angles.resize(count);
  for (int i = 0; i < count; ++i) {
    const int prev = (i + count - 1) % count;
    float mid = (yaws[i] + yaws[prev]) * 0.5f;
    // The seam between the last camera and the first lies behind them.
    if (yaws[prev] > yaws[i]) mid -= 180.0f;
    angles[i] = mid + bias;
    const int column = static_cast<int>(std::lround(angles[i] * panoWidth / 360.0f));
    offsets[i] = column - overlap;
    // Offsets beyond half the panorama move one turn back. In the six-camera example seam 4, at
    // 210 degrees, goes from 2276 to -1820.
    if (offsets[i] > panoWidth / 2) offsets[i] -= panoWidth;
  }
}

int alfamap_impl::init(const std::string& offset, int panoWidth, int panoHeight, float angle,
                       int inWidth, int inHeight, int panoType, bool grid) {
  int badLens = -1;
  const std::string problem = Offset::problem(offset, badLens);
  if (!problem.empty()) {
    LLOG(ERROR) << "alpha maps: unusable offset string"
                << (badLens >= 0 ? " (lens " + std::to_string(badLens) + ")" : std::string())
                << ": " << problem;
    return -1;
  }
  if (panoWidth < 2 || panoHeight < 2 || inWidth < 1 || inHeight < 1 || !std::isfinite(angle)) {
    LLOG(ERROR) << "alpha maps: unusable sizes: panorama " << panoWidth << " x " << panoHeight
                << ", input " << inWidth << " x " << inHeight << ", angle " << angle;
    return -1;
  }
  // At width 4096, 10 degrees give 113.8, floored to 113, and a strip of 226 columns. The strip
  // may take at most half the panorama.
  const int overlap = static_cast<int>(std::floor(angle * panoWidth / 360.0f));
  if (overlap < 1 || 2 * overlap > panoWidth / 2) {
    LLOG(ERROR) << "alpha maps: a seam band of " << angle << " degrees gives " << 2 * overlap
                << " columns of a " << panoWidth << "-column panorama";
    return -1;
  }
  Offset parsed;
  parsed.setOffset(offset);
  std::vector<float> circleX, circleY, circleR, roll, pitch, yaw;
  std::vector<int> widths, heights;
  std::vector<Lens::LENSTYPE> types;
  parsed.getCircle(circleX, circleY, circleR);
  parsed.getEuler(roll, pitch, yaw);
  parsed.getWidthAndHeight(widths, heights);
  parsed.getLensType(types);
  const size_t count = widths.size();
  if (count < 2 || roll.size() != count || circleX.size() != count || heights.size() != count ||
      types.size() != count) {
    LLOG(ERROR) << "alpha maps: the offset string needs one full record per lens for at least "
                   "two lenses";
    return -1;
  }
  // Feeds of an earlier build still use the maps and strips replaced below. All checks come before
  // this point, so a refused init leaves the earlier build usable.
  joinFeeds();

  this->panoType = panoType;
  this->angle = angle;
  this->inWidth = inWidth;
  this->inHeight = inHeight;
  this->panoWidth = panoWidth;
  this->panoHeight = panoHeight;
  this->grid = grid;
  // A 2048-row panorama gives about 0.195, so the cut sees 400 rows. The cap at 1 keeps small
  // panoramas from being enlarged.
  scale_ = std::min(1.0f, kSeamSearchRows / panoHeight);
  overlap_ = overlap;
  stripWidth_ = 2 * overlap;
  cx = circleX;
  cy = circleY;
  radius = circleR;
  calibWidth = widths;
  calibHeight = heights;
  lensTypes = types;

  const int m = static_cast<int>(roll.size());
  rotations.assign(m, cv::Matx33f::eye());
  yaws.assign(m, 0.0f);
  for (int i = 0; i < m; ++i) {
    cv::Matx33f r = cv::Matx33f::eye();
    Dewarp::rotPitch(pitch[i] + 90.0f, r.val);
    Dewarp::rotYaw(yaw[i], r.val);
    Dewarp::rotRoll(roll[i], r.val);
    // Each camera works in a frame turned by its nominal yaw, whatever yaw the
    // calibration found.
    const int nominal = i * 360 / m;
    yaws[i] = static_cast<float>(nominal);
    const cv::Vec3f turn(0.0f, 0.0f, static_cast<float>(nominal * CV_PI / 180.0));
    cv::Matx33f z;
    cv::Rodrigues(turn, z);
    // The transpose of a rotation is its inverse, so this takes the nominal turn out of the lens's
    // rotation. buildStripMaps relies on it when it measures columns from the camera's own yaw.
    rotations[i] = r * z.t();
  }
  n = static_cast<int>(count);
  layoutPatches();
  stripMaps.assign(n, {});
  runPerIndex(n, [this](int i) { buildStripMaps(i); });

  // Two slots per seam: 2k for the right strip of camera k - 1 and 2k + 1 for the left strip of
  // camera k. They exist before any feed so that the threads never resize the vector.
  warpedStrips.assign(2 * n, cv::Mat());
  fed.assign(n, false);
  seamMasks.clear();
  finalAlfa.clear();
  initialised = true;
  return 0;
}

void alfamap_impl::layoutPatches() {
  get_stitching_patch_offset(yaws, patchOffsets_, seamAngles, panoWidth, 0, overlap_, panoType);
  patchWidths_.assign(n, 0);
  for (int i = 0; i < n; ++i) {
    // A patch spans from its first seam strip through its second. In the six-camera example patch
    // 0 is 228 + 454 + 226 = 908 columns wide. Patch 3 goes from 1594 to -1820, gives -3188, and
    // reaches the same 908 once the panorama width is added.
    int w = patchOffsets_[(i + 1) % n] - patchOffsets_[i] + stripWidth_;
    if (w < 0) w += panoWidth;
    patchWidths_[i] = w;
  }
}

void alfamap_impl::buildStripMaps(int i) {
  const float half = static_cast<float>(panoWidth / 2);
  const float h = yaws[i] < seamAngles[i] ? half : -half;
  // The left strip's first column, measured in the frame where the camera's own yaw is the centre.
  // For camera 1 of six (yaw 60, seam 30) this is -341.3 - 113 - 2048, truncated to -2502, the
  // same column as 1594 modulo 4096. The right strip then starts at -2502 + 908 - 226 = -1820, or
  // 2276.
  const int x0 = static_cast<int>(panoWidth * (seamAngles[i] - yaws[i]) / 360.0f - overlap_ + h);
  cv::Mat buffer(panoHeight, stripWidth_, CV_32FC2);
  const cv::Matx33f& r = rotations[i];
  auto build = [&](int start) {
    Dewarp::getMap(buffer.ptr<float>(), cx[i], cy[i], radius[i], calibWidth[i], calibHeight[i],
                   inWidth, inHeight, panoWidth, panoHeight, lensTypes[i], r.val, start, 0,
                   stripWidth_, panoHeight, 0.0f, 0.0f, MAPTYPE_PIXEL);
    // Both calls fill the same buffer, and assigning a cv::Mat shares its pixels. Without the
    // clone the second strip's map would overwrite the first.
    return buffer.clone();
  };
  stripMaps[i].first = build(x0);
  stripMaps[i].second = build(x0 + patchWidths_[i] - stripWidth_);
}

int alfamap_impl::feed(const cv::Mat& image, int camera) {
  if (!initialised) {
    LLOG(ERROR) << "alpha maps: feed before init";
    return -1;
  }
  if (camera < 0 || camera >= n) {
    LLOG(ERROR) << "alpha maps: camera " << camera << " is outside 0.." << n - 1;
    return -1;
  }
  if (fed[camera]) {
    LLOG(ERROR) << "alpha maps: camera " << camera << " was already fed";
    return -1;
  }
  if (image.type() != CV_8UC3 || image.cols != inWidth || image.rows != inHeight) {
    LLOG(ERROR) << "alpha maps: camera " << camera << " image is "
                << cv::typeToString(image.type()) << " " << image.cols << " x " << image.rows
                << ", expected CV_8UC3 " << inWidth << " x " << inHeight;
    return -1;
  }
  // The lambda copies the matrix header, which keeps pointing at the caller's pixels. One thread
  // warps both strips of its camera, and no other feed writes those two slots.
  feedThreads.emplace_back([this, image, camera] {
    image_warp(image, camera, 0);
    image_warp(image, camera, 1);
  });
  // Set only after the thread has started, so a camera whose thread could not be created still
  // counts as not fed.
  fed[camera] = true;
  return 0;
}

void alfamap_impl::image_warp(const cv::Mat& image, int camera, int side) {
  const cv::Mat& map = side == 0 ? stripMaps[camera].first : stripMaps[camera].second;
  // Side 0 is the strip at the camera's own seam, side 1 the strip at the next one. For camera 5
  // of six these are slots 11 and 0, so the last camera meets camera 0 at seam 0.
  cv::Mat& strip = side == 0 ? warpedStrips[2 * camera + 1] : warpedStrips[2 * ((camera + 1) % n)];
  cv::remap(image, strip, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
            cv::Scalar::all(0));
}

int alfamap_impl::commit() {
  // Has to come first, as the threads may still be writing the strips read below. If a camera
  // turns out to be missing, the build stays open: it can be fed and commit called again.
  joinFeeds();
  if (!initialised) {
    LLOG(ERROR) << "alpha maps: commit before init";
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    if (!fed[i]) {
      LLOG(ERROR) << "alpha maps: camera " << i << " was not fed";
      return -1;
    }
  }
  seamMasks.assign(n, cv::Mat());
  runPerIndex(n, [this](int k) {
    cv::Mat small1, small2;
    cv::resize(warpedStrips[2 * k], small1, cv::Size(), scale_, scale_, cv::INTER_LINEAR);
    cv::resize(warpedStrips[2 * k + 1], small2, cv::Size(), scale_, scale_, cv::INTER_LINEAR);
    cv::Mat mask1(small1.size(), CV_8UC1, cv::Scalar(255));
    cv::Mat mask2(small2.size(), CV_8UC1, cv::Scalar(255));
    // The last columns of strip 1 are closed to camera k - 1 and the first columns of strip 2 to
    // camera k, so each side starts with an edge that belongs to one camera. The minimum covers
    // reduced strips narrower than the seed.
    const int seed = std::min(kSeedColumns, mask1.cols);
    mask1.colRange(mask1.cols - seed, mask1.cols).setTo(0);
    mask2.colRange(0, std::min(kSeedColumns, mask2.cols)).setTo(0);
    GCColor_find_seam(small1, small2, cv::Point(0, 0), cv::Point(0, 0),
                      cv::Rect(0, 0, small1.cols, small1.rows), mask1, mask2);
    seamMasks[k] = mask1;
  });
  compose_final_alfa(finalAlfa);
  // One build per object: the pixels fed are no longer needed.
  fed.assign(n, false);
  initialised = false;
  return 0;
}

// Scales the cut to full size, splits it into two binary regions and divides the distances
// measured inside them. Without dilation the regions are complements, one distance is 0 at every
// pixel, and the result is a hard step between 0 and 1.
cv::Mat alfamap_impl::seamRamp(int seam, bool dilate) const {
  const cv::Size full(stripWidth_, panoHeight);
  cv::Mat a, b;
  cv::resize(seamMasks[seam], a, full, 0, 0, cv::INTER_LINEAR);
  cv::resize(~seamMasks[seam], b, full, 0, 0, cv::INTER_LINEAR);
  // The subtraction saturates at 0, so only pixels where the mask outweighs its inverse stay
  // positive: 200 against 55 becomes 255 below, 100 against 155 becomes 0.
  cv::subtract(a, b, a);
  cv::threshold(a, a, 0, 255, cv::THRESH_BINARY);
  cv::Mat c = ~a;
  if (dilate) {
    const cv::Mat kernel =
        cv::getStructuringElement(cv::MORPH_RECT, cv::Size(dilationSize, dilationSize));
    // An 11-pixel square grows each region by 5 pixels, so both cover a band of 10 columns around
    // a straight vertical seam. Only there are both distances positive and the ramp between its
    // ends.
    cv::dilate(c, c, kernel);
    cv::dilate(a, a, kernel);
  }
  cv::Mat d1, d2;
  cv::distanceTransform(c, d1, cv::DIST_L1, 3, CV_32F);
  cv::distanceTransform(a, d2, cv::DIST_L1, 3, CV_32F);
  // At the band's first column the distances are 1 and 10, scaled to 0.1 and 1.0, which gives
  // 0.09. At its last column the roles swap and give 0.91.
  d1.convertTo(d1, CV_32F, rampFactor);
  d2.convertTo(d2, CV_32F, rampFactor);
  cv::threshold(d1, d1, 1.0, 1.0, cv::THRESH_TRUNC);
  cv::threshold(d2, d2, 1.0, 1.0, cv::THRESH_TRUNC);
  // Never 0, because each pixel lies in at least one region and is at least one step from that
  // region's outside.
  cv::Mat sum = d1 + d2;
  cv::Mat ramp;
  cv::divide(d1, sum, ramp);
  return ramp;
}

// The right edge uses 1 minus the very ramp with which the next camera's patch rises, which is why
// neighbours add up to 1 across their seam. The width equals the one in layoutPatches: 456 columns
// between the strips plus 2 * 226 gives 908.
cv::Mat alfamap_impl::patch(int i, const cv::Mat& leftRamp, const cv::Mat& rightRamp) const {
  int width = patchOffsets_[(i + 1) % n] - (patchOffsets_[i] + stripWidth_);
  if (width < 0) width += panoWidth;
  width += 2 * stripWidth_;
  cv::Mat f(panoHeight, width, CV_32FC1, cv::Scalar(1.0f));
  leftRamp.copyTo(f.colRange(0, stripWidth_));
  cv::Mat falling = 1.0f - rightRamp;
  falling.copyTo(f.colRange(width - stripWidth_, width));
  return f;
}

void alfamap_impl::compose_final_alfa(std::vector<cv::Mat>& out) {
  out.resize(n);
  std::vector<cv::Mat> ramps(n);
  // All ramps are made before any patch, since ramp k serves both camera k and camera k - 1.
  runPerIndex(n, [&](int k) { ramps[k] = seamRamp(k, true); });
  runPerIndex(n, [&](int i) {
    const cv::Mat f = patch(i, ramps[i], ramps[(i + 1) % n]);
    cv::Mat& alfa = out[i];
    alfa.create(panoHeight, panoWidth, CV_32FC1);
    alfa.setTo(0.0f);
    // Offsets count from the centre column. Camera 0 of six starts at 2048 - 454 = 1594, while
    // camera 3 starts at 3642 and wraps round the right edge.
    hcirclshift_copy(f, alfa, panoWidth / 2 + patchOffsets_[i]);
    if (grid) {
      // A vertex grid closes on itself: the last column and row repeat the first.
      cv::Mat reduced;
      // The whole map is squeezed into one column and one row less, which leaves the last of each
      // free for the repeat without losing any part of the panorama.
      cv::resize(alfa, reduced, cv::Size(panoWidth - 1, panoHeight - 1), 0, 0, cv::INTER_LINEAR);
      reduced.copyTo(alfa(cv::Rect(0, 0, panoWidth - 1, panoHeight - 1)));
      alfa.col(0).copyTo(alfa.col(panoWidth - 1));
      alfa.row(0).copyTo(alfa.row(panoHeight - 1));
    }
  });
  if (&out != &finalAlfa) finalAlfa = out;
}

// Composes from the stored seam masks alone, so it works after a commit as well as after a load.
// init empties the masks, which makes the size check refuse until the next commit.
int alfamap_impl::composeAlfa(cv::Mat& out, int camera) {
  if (camera < 0 || camera >= n || static_cast<int>(seamMasks.size()) != n) {
    LLOG(ERROR) << "alpha maps: no seams to compose camera " << camera << " from";
    return -1;
  }
  const cv::Mat f =
      patch(camera, seamRamp(camera, false), seamRamp((camera + 1) % n, false));
  out.create(panoHeight, panoWidth, CV_32FC1);
  out.setTo(0.0f);
  hcirclshift_copy(f, out, panoWidth / 2 + patchOffsets_[camera]);
  return 0;
}

void alfamap_impl::getCopyofAlfamap(cv::Mat& out, int camera) {
  const cv::Mat& alfa = finalAlfa[camera];
  if (out.size() != alfa.size() || out.type() != alfa.type()) {
    CV_Error(cv::Error::StsUnmatchedSizes, "the buffer does not have the alpha map's size");
  }
  alfa.copyTo(out);
}

void hcirclshift_copy(const cv::Mat& src, cv::Mat& dst, int start) {
  const int cols = dst.cols;
  if (cols <= 0 || src.cols <= 0) return;
  const int width = std::min(src.cols, cols);
  const int rows = std::min(src.rows, dst.rows);
  // The remainder keeps the sign of a negative start: -100 with 4096 columns stays -100 and
  // becomes 3996.
  int c = start % cols;
  if (c < 0) c += cols;
  // The width is at most one full turn, so a single split is enough. 908 columns starting at 3642
  // put 454 at the right edge and the other 454 from column 0.
  if (c + width > cols) {
    const int first = cols - c;
    src(cv::Rect(0, 0, first, rows)).copyTo(dst(cv::Rect(c, 0, first, rows)));
    src(cv::Rect(first, 0, width - first, rows)).copyTo(dst(cv::Rect(0, 0, width - first, rows)));
  } else {
    src(cv::Rect(0, 0, width, rows)).copyTo(dst(cv::Rect(c, 0, width, rows)));
  }
}

}  // namespace vlq
