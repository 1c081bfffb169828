/*
 * Calibrates a ring of six fisheye lenses from one image each. addImage runs runCalibration, which
 * unfolds each lens into two sideways views, matches features between them, checks lens pairs by
 * RANSAC and refines the result by bundle adjustment. The members lenses and poses are both the
 * starting point and the result, while points and matches carry the matching into the adjustment
 * and the residual measurement. Lenses and poses have to be set through initParams or an initCam
 * before a run, and getOffset then writes them as text.
 */
#include "AutoCalib/MultiCamAutoCalib.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <sstream>

#include "AutoCalib/CameraParamsText.h"
#include "AutoCalib/optimizer/ba_optimizer.h"

namespace {

constexpr float kStep = 1.0471976f;  // 60 degrees
constexpr double kRansacThreshold = 0.008;
constexpr int kRansacIterations = 2100;
// Upper limit on the matches one lens pair hands to the adjustment; a verified pair with fewer
// inliers keeps them all.
constexpr int kKeptPerPair = 25;

// The rotation takes rig directions into the lens frame. The view maps therefore apply it as it
// is, and measureResiduals transposes it to bring lens rays back to the rig.
cv::Matx33f rotationOf(const tagExtrincParams<float>& pose) {
  cv::Matx33f R;
  pose.getRotation(R.val);
  return R;
}

// Lens i is turned by i steps about the x axis: with a step of 60 degrees lens 2 stands at 120,
// and a negative step runs the ring the other way.
tagExtrincParams<float> ringPose(int i, float step) {
  const float axisAngle[3] = {static_cast<float>(i) * step, 0.0f, 0.0f};
  return tagExtrincParams<float>(axisAngle);
}

// Expects i < j. The second clause closes the ring, so for six lenses the pair (0, 5) counts as
// neighbours.
bool nextInRing(int i, int j, int n) { return j == i + 1 || (j + 1 == n && i == 0); }

// The two nearest descriptors of one descriptor of the other set.
struct Nearest {
  // Stays -1 until something is offered. passes is false for a count of 0, so testing it first
  // keeps -1 from being used as an index.
  int best = -1;
  int count = 0;
  float first = 0;
  float second = 0;

  // Offering 5, 3, 4 ends with first = 3 and second = 4. The first offer copies a meaningless 0
  // into second, which is harmless because passes ignores second at a count of 1 and the next
  // offer overwrites it in either branch. On equal distances the earlier index stays best.
  void offer(int index, float d) {
    if (count == 0 || d < first) {
      second = first;
      first = d;
      best = index;
    } else if (count == 1 || d < second) {
      second = d;
    }
    count = std::min(count + 1, 2);
  }
  // A lone neighbour passes without comparison.
  bool passes(float ratio) const { return count == 1 || (count == 2 && first < ratio * second); }
};

double millisecondsSince(int64_t start, int64_t end) {
  return static_cast<double>(end - start) * 1000.0 / cv::getTickFrequency();
}

}  // namespace

// ---------------------------------------------------------------------------
// Driver

MultiCamAutoCalib::MultiCamAutoCalib() = default;
MultiCamAutoCalib::~MultiCamAutoCalib() = default;

void MultiCamAutoCalib::initParams(std::vector<float>& cx, std::vector<float>& cy,
                                   std::vector<float>& radius, std::vector<int>& widths,
                                   std::vector<int>& heights, std::vector<int>& lensTypes,
                                   vlq::Lens::LENSVER version, vlq::PANOTYPE) {
  // The lengths are checked before any member changes, so a call that throws leaves the previous
  // setup intact.
  for (size_t size :
       {cx.size(), cy.size(), radius.size(), widths.size(), heights.size(), lensTypes.size()}) {
    if (size != kLenses)
      CV_Error(cv::Error::StsVecLengthErr, "initial vector size not equal to six!");
  }
  // The frame size of lens 0 stands for all six; the other widths and heights are not read.
  frameSize = cv::Size(widths[0], heights[0]);
  // Version 6 turns the ring the opposite way, the same sign rule by which checkVersion tells the
  // versions apart.
  const float step = static_cast<int>(version) == 6 ? -kStep : kStep;
  for (int i = 0; i < kLenses; ++i) {
    lenses[i] = tagFisheyeIntrincParams<float>(lensTypes[i], static_cast<int>(version));
    lenses[i].radius = radius[i];
    lenses[i].cx = cx[i];
    lenses[i].cy = cy[i];
    poses[i] = ringPose(i, step);
  }
  // Zero makes the next matching replace the nominal ring with poses chained from the verified
  // pairs; once a run has been counted, matching keeps the poses it finds.
  callCount = 0;
  lastReport = CalibrationReport();
  lastReport.frame = frameSize;
  lastReport.version = static_cast<int>(version);
  for (int i = 0; i < kLenses; ++i) {
    CalibrationReport::Lens lens;
    lens.start = cv::Point3f(cx[i], cy[i], radius[i]);
    lens.result = lens.start;
    lastReport.lenses.push_back(lens);
  }
}

// Checks the set, runs the calibration and copies the outcome into the report. A rejected set only
// sets lastStatus, so getOffset returns 0, while the report's run count and status still describe
// the last real run.
int MultiCamAutoCalib::addImage(std::vector<cv::Mat>& input) {
  // A wrong set must not reach the matcher, which reads one image per lens.
  if (input.size() != kLenses) {
    LOG(ERROR) << "calibration needs " << kLenses << " images, got " << input.size();
    lastStatus = -1;
    return -1;
  }
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i].empty()) {
      LOG(ERROR) << "calibration image of lens " << i << " is empty";
      lastStatus = -1;
      return -1;
    }
  }
  // Copying the vector shares the pixels with the caller, so they must not be altered while the
  // run reads them. The address test skips the copy when the member itself is passed in.
  if (&input != &images) images = input;
  // Cleared before the run, because a failure ahead of pair verification would otherwise leave the
  // previous run's pairs in the report.
  lastReport.pairs.clear();
  ++lastReport.runs;
  const int status = runCalibration();
  lastStatus = status;
  lastReport.status = status;
  // The report's lens entries are added by initParams; the second bound covers an object set up
  // through initCam, where the list may be shorter.
  for (int i = 0; i < kLenses && i < static_cast<int>(lastReport.lenses.size()); ++i) {
    lastReport.lenses[i].result = cv::Point3f(lenses[i].cx, lenses[i].cy, lenses[i].radius);
    lastReport.lenses[i].pose = rotationOf(poses[i]);
    lastReport.lenses[i].predictedDegrees =
        status == 0 && i < static_cast<int>(predicted.size()) ? predicted[i] : -1;
  }
  // Has to follow the adjustment, since it uses the refined lenses and poses, and only a
  // successful run has refined ones.
  if (status == 0) measureResiduals();
  ++callCount;
  return status;
}

// Turns both pixels of each surviving match into unit rays in the rig frame and stores the median
// angle between them per pair. With a perfect calibration of distant points the two rays coincide.
void MultiCamAutoCalib::measureResiduals() {
  std::vector<FisheyeCamera<float>> models;
  std::vector<cv::Matx33f> toRig;
  for (int i = 0; i < kLenses; ++i) {
    models.emplace_back(lenses[i]);
    toRig.push_back(rotationOf(poses[i]).t());
  }
  const auto direction = [&](int lens, const cv::Point2f& pixel) {
    cv::Point3f ray;
    models[lens].toRay(pixel, ray);
    return cv::normalize(toRig[lens] * cv::Vec3f(ray.x, ray.y, ray.z));
  };
  for (CalibrationReport::Pair& pair : lastReport.pairs) {
    std::vector<double> angles;
    for (const cv::DMatch& m : matches[pair.a]) {
      // The list of lens a also holds matches to other lenses, and matches dropped earlier carry
      // imgIdx -1; both are passed over here.
      if (m.imgIdx != pair.b) continue;
      const cv::Vec3f u = direction(pair.a, points[pair.a][m.queryIdx]);
      const cv::Vec3f v = direction(pair.b, points[pair.b][m.trainIdx]);
      // Chord to angle; stable for the small angles that matter here. A ray
      // the lens model cannot give is NaN and counts as far apart.
      const double chord = cv::norm(u - v);
      // Unit vectors at angle t lie 2 sin(t/2) apart, so a chord of 0.01 is about 0.01 radians or
      // 0.57 degrees. The min keeps rounding from pushing asin past 1. NaN is replaced here
      // because nth_element needs values that can be ordered.
      angles.push_back(std::isnan(chord) ? CV_PI : 2.0 * std::asin(std::min(1.0, chord / 2.0)));
    }
    if (angles.empty()) continue;
    // The median: RANSAC keeps about one match in 150 that is off by up to
    // its threshold, which would dominate a mean.
    std::nth_element(angles.begin(), angles.begin() + angles.size() / 2, angles.end());
    // For an even count this is the upper of the two middle values: with four angles, the third
    // smallest.
    pair.medianDegrees = angles[angles.size() / 2] * 180.0 / CV_PI;
  }
}

// Runs matching, then the adjustment, and returns the status of the step that failed. Either
// failure puts the poses back to the nominal ring, so a later run does not start from
// half-finished ones.
int MultiCamAutoCalib::runCalibration() {
  const int64_t t0 = cv::getTickCount();
  const int s = detectAndMatchPoints(points, matches);
  const int64_t t1 = cv::getTickCount();
  LOG(INFO) << "detect and match time: " << millisecondsSince(t0, t1);
  if (s != 0) {
    resetPoses();
    return s;
  }
  const int64_t t2 = cv::getTickCount();
  const int b = runBundleAdjustment(points, matches);
  const int64_t t3 = cv::getTickCount();
  LOG(INFO) << "runBundleAdjustment: " << millisecondsSince(t2, t3);
  if (b == 0) return 0;
  resetPoses();
  return b;
}

void MultiCamAutoCalib::resetPoses() {
  // The direction comes from the version stored in lens 0, so lenses must hold their version
  // before this is called.
  const float step = lenses[0].version == 7 ? kStep : -kStep;
  for (int k = 0; k < kLenses; ++k) poses[k] = ringPose(k, step);
}

// The optimiser works on copies that are written back only on status 0, so a failed adjustment
// cannot leave lenses or poses partly changed.
int MultiCamAutoCalib::runBundleAdjustment(std::vector<std::vector<cv::Point_<float>>>& pts,
                                           std::vector<std::vector<cv::DMatch>>& found) {
  std::vector<tagFisheyeIntrincParams<float>> lensList(lenses, lenses + kLenses);
  std::vector<tagExtrincParams<float>> poseList(poses, poses + kLenses);
  // Emptied first so that predictions from an earlier run cannot be taken for this one's.
  predicted.clear();
  const int r = MultiFisheyeBAOptimize_with_SphereReproj(lensList, poseList, pts, found, &predicted);
  lastStatus = r;
  if (r == 0) {
    std::copy(lensList.begin(), lensList.end(), lenses);
    std::copy(poseList.begin(), poseList.end(), poses);
  }
  return r;
}

// Works out from the poses which way the ring turns and overwrites the version of each lens with
// it, even though the method is const. The result tells whether lens 0 already had that version.
bool MultiCamAutoCalib::checkVersion() const {
  const cv::Matx33f A = rotationOf(poses[0]);
  const cv::Matx33f B = rotationOf(poses[1]);
  // x of the cross product of both optical axes: the turn from lens 0 to 1.
  const float d = A(1, 2) * B(2, 2) - A(2, 2) * B(1, 2);
  const bool agrees = (d > 0 && lenses[0].version == 7) || (d < 0 && lenses[0].version == 6);
  // For axes (0, 0, 1) and (0, -0.866, 0.5), d is 0 * 0.5 - 1 * (-0.866) = 0.866, which means
  // version 7. A d of exactly 0 gives version 6 and is reported as not agreeing.
  const int version = d > 0 ? 7 : 6;
  for (auto& lens : lenses) lens.version = version;
  return agrees;
}

void MultiCamAutoCalib::getOffset(std::string& offset) const {
  // Has to run before the text is built, because it may change the version written at the end.
  if (!checkVersion()) LOG(WARNING) << "input camera version seams not correct. please check...";
  offset = "6_";
  for (int i = 0; i < kLenses; ++i) toString(offset, lenses[i], poses[i], frameSize);
  offset += std::to_string(lenses[0].version);
}

// The requested type has no influence: each one yields the same string. The string is written
// after a failed run too, so the caller has to look at the returned 100 or 0.
int MultiCamAutoCalib::getOffset(std::string& offset, vlq::OFFSETTYPE) {
  getOffset(offset);
  return lastStatus == 0 ? 100 : 0;
}

// The version has to be in the lenses before resetPoses reads it. The last two arguments are not
// used.
void MultiCamAutoCalib::initCam(int lensType, int version, int, bool) {
  for (auto& lens : lenses) lens = tagFisheyeIntrincParams<float>(lensType, version);
  resetPoses();
  callCount = 0;
}

// Reads back the layout getOffset writes: the count and a separator, one record per lens, then the
// version. For text starting with 6_ the count is 6 and the separator the underscore.
void MultiCamAutoCalib::initCam(std::string& offset) {
  std::istringstream in(offset);
  int n = 0;
  char separator = 0;
  in >> n >> separator;
  // Text without a leading number leaves n at 0 and is refused here too, before any lens or pose
  // is touched.
  if (n != kLenses) CV_Error(cv::Error::StsParseError, "Not supported offset.\n");
  for (int i = 0; i < kLenses; ++i) fromString(in, lenses[i], poses[i], frameSize);
  int version = 0;
  // The trailing version is optional; without it the lenses keep whatever version they hold after
  // their records are read.
  if (in >> version) {
    for (auto& lens : lenses) lens.version = version;
  }
  callCount = 0;
}

// Stores the images and guesses each lens circle as centred and as wide as the frame: 4000 x 3000
// pixels give centre (2000, 1500) and radius 2000. Poses and lens types stay as they are.
void MultiCamAutoCalib::addCalibImages(std::vector<cv::Mat>& input) {
  if (&input != &images) images = input;
  if (images.empty()) return;
  frameSize = cv::Size(images[0].cols, images[0].rows);
  for (int i = 0; i < kLenses && i < static_cast<int>(images.size()); ++i) {
    const double w = images[i].cols, h = images[i].rows;
    lenses[i].cx = static_cast<float>(w / 2);
    lenses[i].cy = static_cast<float>(h / 2);
    lenses[i].radius = static_cast<float>(w / 2);
  }
}

// With the flag set, matching no longer reseeds from its own matches, so the draws continue from
// run to run instead of starting afresh for each set of photos.
void MultiCamAutoCalib::setRandomSeed(unsigned int seed) {
  fixedSeed = true;
  seedDraws(seed);
}

void MultiCamAutoCalib::seedDraws(unsigned int seed) {
  random.seed(seed);
  // The engine is held by a shared pointer so that copies of the function advance one common
  // sequence; an engine captured by value would be repeated by each copy.
  auto engine = std::make_shared<std::mt19937>(seed);
  ransacSeed = [engine] { return static_cast<unsigned int>((*engine)()); };
}

// Derives a seed from the matches themselves, so equal input gives equal draws. Lens numbers and
// ray bits are hashed in list order, which means that reordering the matches changes the seed as
// well.
unsigned int matchSeed(const std::vector<std::vector<cv::Point3f>>& rays,
                       const std::vector<std::vector<cv::DMatch>>& matches) {
  // FNV-1a over the pairs and the bits of both rays of every match.
  uint64_t hash = 14695981039346656037ull;
  const auto add = [&hash](const void* data, size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t k = 0; k < size; ++k) {
      hash ^= bytes[k];
      hash *= 1099511628211ull;
    }
  };
  for (size_t i = 0; i < matches.size(); ++i) {
    for (const cv::DMatch& m : matches[i]) {
      // A dropped match has no second lens to look up, so it must be skipped before imgIdx is used
      // as an index.
      if (m.imgIdx < 0) continue;
      const int32_t lenses[2] = {static_cast<int32_t>(i), m.imgIdx};
      add(lenses, sizeof(lenses));
      const cv::Point3f& first = rays.at(i).at(m.queryIdx);
      const cv::Point3f& second = rays.at(m.imgIdx).at(m.trainIdx);
      const float values[6] = {first.x, first.y, first.z, second.x, second.y, second.z};
      add(values, sizeof(values));
    }
  }
  // Folds the upper half into the lower one before the cut to 32 bits, so both halves of the hash
  // affect the seed.
  return static_cast<unsigned int>(hash ^ (hash >> 32));
}

void LOGOUT_extrinc(tagExtrincParams<float>& pose) {
  std::cout << pose.axisAngle[0] << " " << pose.axisAngle[1] << " " << pose.axisAngle[2]
            << std::endl;
}

// ---------------------------------------------------------------------------
// Cross-lens matching

int MultiCamAutoCalib::detectAndMatchPoints(std::vector<std::vector<cv::Point_<float>>>& pts,
                                            std::vector<std::vector<cv::DMatch>>& found) {
  // One view model serves both for rendering the views and for turning their keypoints back into
  // rays; the two uses have to agree or the rays would not belong to the pixels seen.
  const EquidistFisheyeCamera<float> view = unfoldedViewCamera();
  std::vector<FisheyeCamera<float>> models;
  std::vector<cv::Matx33f> toFirst(kLenses), toSecond(kLenses);
  std::vector<cv::Mat> firstViews(kLenses), secondViews(kLenses);
  for (int i = 0; i < kLenses; ++i) {
    models.emplace_back(lenses[i]);
    cv::Mat M1(rotationOf(poses[i]));
    // Cloned because Mat copies share their data, and the two views need separate matrices.
    cv::Mat M2 = M1.clone();
    // After this M1 takes view rays to the lens frame with the view axis along the rig's -x, while
    // M2 below looks along +x. These are the ring's two sides, where neighbouring lenses overlap.
    Rot90_y(M1, true);
    Rot90_y(M2, false);
    toFirst[i] = M1;
    toSecond[i] = M2;
    cv::Mat map;
    BuildUnfoldTopMap(map, models[i], view, M1);
    // View pixels the lens does not see carry (-1, -1) in the map and come out black through the
    // constant border, which is what the feature mask later relies on.
    cv::remap(images[i], firstViews[i], map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
              cv::Scalar());
    BuildUnfoldTopMap(map, models[i], view, M2);
    cv::remap(images[i], secondViews[i], map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
              cv::Scalar());
  }

  std::vector<std::vector<cv::KeyPoint>> K1, K2;
  std::vector<std::vector<cv::DMatch>> D1, D2;
  // The margin 0.3 becomes a distance ratio of 0.7 in matchRingDescriptors.
  detectAndMatchSURFFeatures(firstViews, K1, D1, 0.3f);
  detectAndMatchSURFFeatures(secondViews, K2, D2, 0.3f);

  std::vector<std::vector<cv::Point3f>> rays(kLenses);
  pts.assign(kLenses, {});
  std::vector<int> firstCounts(kLenses);
  for (int i = 0; i < kLenses; ++i) {
    // Each lens has one combined list with the first view's keypoints ahead of the second's. The
    // count is where the second part starts, and mergeViewMatches shifts the indices by it.
    firstCounts[i] = static_cast<int>(K1[i].size());
    const auto add = [&](const std::vector<cv::KeyPoint>& keypoints, const cv::Matx33f& M) {
      for (const cv::KeyPoint& k : keypoints) {
        // Starts as the zero vector so that a keypoint outside the view's field still gets an
        // entry. Leaving it out would shift the indices the matches use.
        cv::Point3f v(0, 0, 0);
        view.toRay(k.pt, v);
        const cv::Vec3f r = M * cv::Vec3f(v.x, v.y, v.z);
        const cv::Point3f ray(r[0], r[1], r[2]);
        cv::Point2f p;
        models[i].projection(ray, p);
        rays[i].push_back(ray);
        pts[i].push_back(p);
      }
    };
    add(K1[i], toFirst[i]);
    add(K2[i], toSecond[i]);
  }
  mergeViewMatches(D1, D2, firstCounts, found);

  // A keypoint beyond its view's 90 degrees has the zero ray; one the lens
  // does not see has no fisheye pixel and no ray for the adjustment to start
  // from.
  const cv::Point2f unseen(-1.0f, -1.0f);
  for (int i = 0; i < kLenses; ++i) {
    for (cv::DMatch& m : found[i]) {
      if (m.imgIdx < 0) continue;
      const int j = m.imgIdx;
      // Such matches are marked with imgIdx -1 rather than erased, and the later loops skip them
      // by that mark. This has to happen before seeding and verification, which both read the
      // rays.
      if (rays[i][m.queryIdx].x == 0 || rays[j][m.trainIdx].x == 0 ||
          pts[i][m.queryIdx] == unseen || pts[j][m.trainIdx] == unseen) {
        m.imgIdx = -1;
      }
    }
  }

  for (int i = 0; i < kLenses && i < static_cast<int>(lastReport.lenses.size()); ++i) {
    lastReport.lenses[i].features = static_cast<int>(K1[i].size() + K2[i].size());
  }
  // The same photos give the same draws, so the same string and verdict on
  // every run.
  if (!fixedSeed) seedDraws(matchSeed(rays, found));
  std::vector<cv::Mat> pairRotations;
  const bool ok = verifyLensPairs(rays, found, strictCalib, random, ransacSeed, pairRotations,
                                  &lastReport.pairs);
  if (!ok) {
    LOG(INFO) << "Failed to detect feature or match feature.";
    return -1;
  }

  // On the first run the pair rotations are chained around the ring. Lens 0 keeps its pose and
  // serves as the reference, and each A is the previous one followed by the step to the next lens.
  // The closing pair (0, 5) takes no part here, so the accumulated error is left to the
  // adjustment.
  if (callCount == 0) {
    cv::Matx33f A = cv::Matx33f::eye();
    for (int k = 1; k < kLenses; ++k) {
      cv::Mat Rk;
      cv::Rodrigues(pairRotations[k], Rk);
      // The pair rotation is used as taking lens k's rays to lens k - 1; the pose needs the
      // opposite direction, hence the transpose.
      A = cv::Matx33f(Rk).t() * A;
      cv::Mat vec;
      cv::Rodrigues(cv::Mat(A), vec);
      // at<float> reads the memory as float whatever the matrix holds, so the type is settled
      // first.
      vec.convertTo(vec, CV_32F);
      const float axisAngle[3] = {vec.at<float>(0), vec.at<float>(1), vec.at<float>(2)};
      poses[k] = tagExtrincParams<float>(axisAngle);
    }
  }
  return 0;
}

cv::Ptr<cv::Feature2D> surfSubstitute() {
  // Debian's OpenCV is built without the non-free SURF. SIFT at OpenCV's
  // defaults keeps what the matching relies on: every keypoint, three layers
  // per octave, orientation (neighbouring lenses see their views turned about
  // the view axis) and float descriptors for the L2 ratio and mutual tests.
  return cv::SIFT::create(0, 3, 0.04, 10, 1.6);
}

SparseViews sparseSurfSubstitute() {
  // Low-contrast scenes (overcast, haze, a dim leaf, vignetted rims) give a
  // few dozen keypoints per view at the default threshold and ten to twenty
  // agreeing matches per pair, too few to pin the rig down. Such views are
  // detected again at a quarter of it and keep their strongest; views with
  // enough keypoints (most scenes) stay as they were.
  SparseViews sparse;
  sparse.detector = cv::SIFT::create(0, 3, 0.01, 10, 1.6);
  sparse.wanted = 300;
  return sparse;
}

int detectAndMatchSURFFeatures(const std::vector<cv::Mat>& images,
                               std::vector<std::vector<cv::KeyPoint>>& keypoints,
                               std::vector<std::vector<cv::DMatch>>& matches, float r) {
  return detectAndMatchRingFeatures(*surfSubstitute(), 11, images, keypoints, matches, r,
                                    sparseSurfSubstitute());
}

int detectAndMatchRingFeatures(cv::Feature2D& detector, int erosion,
                               const std::vector<cv::Mat>& images,
                               std::vector<std::vector<cv::KeyPoint>>& keypoints,
                               std::vector<std::vector<cv::DMatch>>& matches, float r,
                               const SparseViews& sparse) {
  // Masks out black areas, detects on what is left, describes the keypoints and matches
  // neighbouring images. Images without content or keypoints are left out of the detector calls,
  // so the index lists busy and described lead back to the original image numbers.
  const int n = static_cast<int>(images.size());
  std::vector<cv::Mat> grays(n), masks(n);
  // An 11 x 11 element clears each mask pixel within 5 pixels of black, so no feature sits on the
  // edge between content and black.
  const cv::Mat element = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(erosion, erosion));
  for (int i = 0; i < n; ++i) {
    if (images[i].channels() == 3) {
      cv::cvtColor(images[i], grays[i], cv::COLOR_RGB2GRAY);
    } else if (images[i].channels() == 4) {
      cv::cvtColor(images[i], grays[i], cv::COLOR_RGBA2GRAY);
    } else {
      grays[i] = images[i];
    }
    // Black is where the view has no content: keep features off it.
    cv::Mat mask = grays[i] > 0;
    // OpenCV's default border value does not erode from outside, so content reaching the edge of
    // the image stays usable there.
    cv::erode(mask, masks[i], element, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
              cv::morphologyDefaultBorderValue());
  }
  // A view without content (a blank photo) has nothing to find; the detector
  // would still build its whole pyramid for it.
  std::vector<int> busy;
  for (int i = 0; i < n; ++i) {
    if (cv::countNonZero(masks[i]) > 0) busy.push_back(i);
  }
  // Gives each image a list, so that images skipped below still have an empty one at their index.
  keypoints.assign(n, {});
  std::vector<cv::Mat> busyGrays, busyMasks;
  for (int i : busy) {
    busyGrays.push_back(grays[i]);
    busyMasks.push_back(masks[i]);
  }
  std::vector<std::vector<cv::KeyPoint>> found;
  if (!busy.empty()) detector.detect(busyGrays, found, busyMasks);
  // Runs only when the caller supplies a second detector, as detectAndMatchSURFFeatures does. The
  // new keypoints are still described by the main detector, which keeps descriptors comparable
  // between images.
  if (sparse.detector && sparse.wanted > 0) {
    std::vector<size_t> few;
    std::vector<cv::Mat> fewGrays, fewMasks;
    for (size_t k = 0; k < busy.size(); ++k) {
      if (static_cast<int>(found[k].size()) >= sparse.wanted) continue;
      few.push_back(k);
      fewGrays.push_back(busyGrays[k]);
      fewMasks.push_back(busyMasks[k]);
    }
    std::vector<std::vector<cv::KeyPoint>> again;
    if (!few.empty()) sparse.detector->detect(fewGrays, again, fewMasks);
    for (size_t m = 0; m < few.size(); ++m) {
      // The second pass counts only if it found more. With 300 wanted, 120 keypoints against 900
      // new ones become the strongest 300, while 120 against 110 stay. Equal responses at the cut
      // can leave slightly more than 300.
      if (again[m].size() <= found[few[m]].size()) continue;
      cv::KeyPointsFilter::retainBest(again[m], sparse.wanted);
      found[few[m]] = std::move(again[m]);
    }
  }
  std::vector<int> described;
  std::vector<cv::Mat> describedImages;
  std::vector<std::vector<cv::KeyPoint>> describedKeypoints;
  for (size_t k = 0; k < busy.size(); ++k) {
    if (found[k].empty()) continue;
    described.push_back(busy[k]);
    describedImages.push_back(images[busy[k]]);
    describedKeypoints.push_back(std::move(found[k]));
  }
  std::vector<cv::Mat> some;
  if (!described.empty()) detector.compute(describedImages, describedKeypoints, some);
  std::vector<cv::Mat> descriptors(n);
  for (size_t k = 0; k < described.size(); ++k) {
    // Copied back only after compute, which may drop keypoints it cannot describe; that way
    // keypoint k and descriptor row k still belong together.
    keypoints[described[k]] = std::move(describedKeypoints[k]);
    descriptors[described[k]] = some[k];
  }
  matchRingDescriptors(descriptors, matches, r);
  return 0;
}

// Brute-force L2 both ways over one distance matrix: a match when each
// descriptor is the other's clear nearest neighbour.
std::vector<cv::DMatch> mutualRatioMatches(const cv::Mat& a, const cv::Mat& b, int imageB,
                                           float ratio) {
  // Without rows on either side there is no neighbour to compare, and batchDistance is not called
  // on empty input.
  if (a.empty() || b.empty()) return {};
  cv::Mat distances;
  cv::batchDistance(a, b, distances, CV_32F, cv::noArray(), cv::NORM_L2);
  std::vector<Nearest> forward(a.rows), backward(b.rows);
  for (int q = 0; q < a.rows; ++q) {
    const float* row = distances.ptr<float>(q);
    for (int t = 0; t < b.rows; ++t) {
      forward[q].offer(t, row[t]);
      backward[t].offer(q, row[t]);
    }
  }
  std::vector<cv::DMatch> out;
  for (int q = 0; q < a.rows; ++q) {
    if (!forward[q].passes(ratio)) continue;
    // passes has been checked, so best is a valid row here. With a ratio of 0.7 and distances 0.20
    // and 0.30 the test is 0.20 < 0.21 and holds; 0.25 in place of 0.30 would fail it.
    const Nearest& back = backward[forward[q].best];
    if (!back.passes(ratio) || back.best != q) continue;
    // Since each is the other's best, both first values are the same matrix entry and the mean is
    // simply that distance.
    out.emplace_back(q, forward[q].best, imageB, (forward[q].first + back.first) / 2);
  }
  return out;
}

void matchRingDescriptors(const std::vector<cv::Mat>& descriptors,
                          std::vector<std::vector<cv::DMatch>>& matches, float r) {
  const int n = static_cast<int>(descriptors.size());
  // Lists already in matches are appended to, not cleared; detectAndMatchPoints passes in empty
  // ones.
  matches.resize(n);
  std::vector<std::pair<int, int>> pairs;
  for (int u = 0; u < n; ++u) {
    for (int i = u + 1; i < n; ++i) {
      // Keeps lenses at most two places apart around the ring. For six lenses (0, 4) stays because
      // 6 + 0 - 4 = 2, while the opposite pairs (0, 3), (1, 4) and (2, 5) are left out, so 12 of
      // 15 remain.
      if (!(i - u < 3 || n + u - i <= 2)) continue;
      if (descriptors[u].empty() || descriptors[i].empty()) continue;
      pairs.emplace_back(u, i);
    }
  }
  // Pairs run side by side; their matches are appended in pair order.
  std::vector<std::vector<cv::DMatch>> found(pairs.size());
  const float ratio = 1.0f - r;
  // Each task writes only its own entry of found, so no lock is needed and the thread count does
  // not affect the result.
  cv::parallel_for_(cv::Range(0, static_cast<int>(pairs.size())), [&](const cv::Range& range) {
    for (int p = range.start; p < range.end; ++p) {
      found[p] = mutualRatioMatches(descriptors[pairs[p].first], descriptors[pairs[p].second],
                                    pairs[p].second, ratio);
    }
  });
  for (size_t p = 0; p < pairs.size(); ++p) {
    std::vector<cv::DMatch>& list = matches[pairs[p].first];
    list.insert(list.end(), found[p].begin(), found[p].end());
  }
}

// Joins the matches of both views under one numbering. With 100 first-view keypoints in lens 0 and
// 80 in lens 1, the second-view match (3, 5) becomes (103, 85), the positions those keypoints have
// in the combined ray lists.
void mergeViewMatches(const std::vector<std::vector<cv::DMatch>>& first,
                      const std::vector<std::vector<cv::DMatch>>& second,
                      const std::vector<int>& firstCounts,
                      std::vector<std::vector<cv::DMatch>>& merged) {
  const size_t n = firstCounts.size();
  merged.assign(n, {});
  for (size_t i = 0; i < n; ++i) {
    if (i < first.size()) merged[i] = first[i];
    if (i >= second.size()) continue;
    for (cv::DMatch m : second[i]) {
      m.queryIdx += firstCounts[i];
      m.trainIdx += firstCounts.at(m.imgIdx);
      merged[i].push_back(m);
    }
  }
}

// Fits a rotation to the matches of each lens pair by RANSAC and drops what does not follow it by
// setting imgIdx to -1. False means that two neighbours in the ring lack support; the loop still
// goes on, so the report covers the remaining pairs as well.
bool verifyLensPairs(const std::vector<std::vector<cv::Point3f>>& rays,
                     std::vector<std::vector<cv::DMatch>>& matches, bool strict, vlq::rand& random,
                     const RansacSeedSource& ransacSeed, std::vector<cv::Mat>& pairRotations,
                     std::vector<CalibrationReport::Pair>* counts) {
  const int n = static_cast<int>(rays.size());
  if (counts) counts->clear();
  pairRotations.assign(n, cv::Mat());
  // Lens 0 is the reference and gets the zero rotation vector.
  if (n > 0) pairRotations[0] = cv::Mat::zeros(1, 3, CV_32F);
  bool ok = true;
  for (int i = 0; i + 1 < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      // These pointers lead into the lists in matches, which therefore must not grow or be
      // reordered while refs is in use.
      std::vector<cv::DMatch*> refs;
      std::vector<cv::Point3f> A, B;
      std::vector<int> inliers;
      int count = -1;
      if (strict) {
        // Each view on its own: a pair must hold in both directions.
        std::vector<cv::DMatch*> refs2;
        std::vector<cv::Point3f> A2, B2;
        std::vector<int> inliers2;
        cv::Mat a1, a2;
        getMatchPairs(rays, matches, i, j, refs, A, B, true);
        getMatchPairs(rays, matches, i, j, refs2, A2, B2, false);
        const int c1 =
            RotationOnlyRansic(A, B, inliers, a1, kRansacThreshold, kRansacIterations, ransacSeed);
        const int c2 = RotationOnlyRansic(A2, B2, inliers2, a2, kRansacThreshold, kRansacIterations,
                                          ransacSeed);
        // Each view needs six inliers of its own. If either falls short, count stays -1 and the
        // pair is tried again below with both views together.
        if (c1 >= 6 && c2 >= 6) {
          // Taken before the lists are joined: the second view's inlier numbers start at 0 and
          // have to be moved past the first view's entries.
          const int offset = static_cast<int>(refs.size());
          refs.insert(refs.end(), refs2.begin(), refs2.end());
          A.insert(A.end(), A2.begin(), A2.end());
          B.insert(B.end(), B2.begin(), B2.end());
          for (int k : inliers2) inliers.push_back(k + offset);
          count = c1 + c2;
          // The mean of the two rotation vectors stands for the pair, a fair approximation as long
          // as the two views agree closely.
          if (j == i + 1) pairRotations[j] = (a1 + a2) * 0.5;
        }
      }
      if (count < 0) {
        inliers.clear();
        cv::Mat a;
        getMatchPairs(rays, matches, i, j, refs, A, B);
        count =
            RotationOnlyRansic(A, B, inliers, a, kRansacThreshold, kRansacIterations, ransacSeed);
        // Only steps from one lens to the next are kept, because the pose chain in
        // detectAndMatchPoints uses no others.
        if (j == i + 1) pairRotations[j] = a;
      }

      CalibrationReport::Pair* facts = nullptr;
      // A pair without matches gets no report entry. The pointer taken here is used only within
      // this round, since the next emplace_back may move the elements.
      if (counts && !refs.empty()) {
        counts->emplace_back();
        facts = &counts->back();
        facts->a = i;
        facts->b = j;
        facts->matches = static_cast<int>(refs.size());
        facts->inliers = std::max(count, 0);
      }
      // A pair needs at least ten inliers. With nine, all its matches are dropped, and whether
      // that fails the calibration depends on the pair: (0, 2) only loses its matches, while (0,
      // 5) are neighbours and make the result false.
      if (count <= 9) {
        if (facts) facts->dropped = true;
        for (cv::DMatch* m : refs) m->imgIdx = -1;
        if (nextInRing(i, j, n)) {
          LOG(INFO) << "image: " << i << " and image:" << j << " is not matched.";
          ok = false;
        }
        continue;
      }
      if (inliers.size() > static_cast<size_t>(kKeptPerPair)) {
        inliers = sampleInliers(inliers, A, random, kKeptPerPair);
      }
      // Inliers are positions in refs; turning them into flags lets a single pass drop the rest.
      std::vector<bool> keep(refs.size(), false);
      for (int k : inliers) keep.at(k) = true;
      for (size_t k = 0; k < refs.size(); ++k) {
        if (!keep[k]) refs[k]->imgIdx = -1;
      }
      if (facts) facts->kept = static_cast<int>(inliers.size());
    }
  }
  return ok;
}

// Picks up to count inliers spread along x by drawing from the occupied bins in turn, so a dense
// cluster cannot crowd out sparse areas. Each inlier is taken at most once, and a short list is
// returned whole, in drawn order.
std::vector<int> sampleInliers(const std::vector<int>& inliers,
                               const std::vector<cv::Point3f>& firstRays, vlq::rand& random,
                               int count) {
  std::vector<int> out;
  if (inliers.empty()) return out;
  float lo = firstRays.at(inliers[0]).x, hi = lo;
  for (int k : inliers) {
    lo = std::min(lo, firstRays.at(k).x);
    hi = std::max(hi, firstRays.at(k).x);
  }
  // Nine slices of the range folded into eight bins; rays all on one x
  // (width 0) share the first bin.
  const float width = (hi - lo) / 9.0f;
  std::vector<std::vector<int>> bins(8);
  for (int k : inliers) {
    // With x from -0.9 to 0 the width is 0.1, so x = -0.45 gives slice 4.5 and bin 4. The ray at
    // the upper end gives 9, which folds into bin 1.
    const float slice = width > 0 ? (firstRays[k].x - lo) / width : 0.0f;
    // Converting NaN or infinity to int is undefined, so such a slice goes to the first bin.
    const int bin = std::isfinite(slice) ? static_cast<int>(slice) % 8 : 0;
    bins[bin].push_back(k);
  }
  std::vector<std::vector<int>> ring;
  for (auto& bin : bins) {
    if (!bin.empty()) ring.push_back(std::move(bin));
  }
  size_t cursor = 0;
  while (static_cast<int>(out.size()) < count && !ring.empty()) {
    std::vector<int>& bin = ring[cursor];
    const size_t pick = static_cast<size_t>(random()) % bin.size();
    out.push_back(bin[pick]);
    // The last entry fills the gap, which removes the pick without shifting the others; order
    // within a bin does not matter.
    bin[pick] = bin.back();
    bin.pop_back();
    if (bin.empty()) {
      // The next bin moves into the cursor's place, so the cursor is only wrapped, not advanced.
      // With three bins and the cursor at 2, it goes back to 0.
      ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(cursor));
      if (ring.empty()) break;
      cursor %= ring.size();
    } else {
      cursor = (cursor + 1) % ring.size();
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Views and maps

EquidistFisheyeCamera<float> unfoldedViewCamera() {
  // 160 pixels per radian over pi radians is 502.65, rounded to 503, so the centre is 251.5.
  // BuildUnfoldTopMap rounds the same product for its map size, and the two have to stay in step.
  const float pixelsPerRadian = 160.0f;
  const float fov = static_cast<float>(CV_PI);
  const float centre = static_cast<float>(cvRound(pixelsPerRadian * fov)) / 2.0f;
  return EquidistFisheyeCamera<float>(centre, centre, pixelsPerRadian, fov);
}

// For each pixel of the view, finds the fisheye pixel that shows the same direction: view pixel to
// ray, ray turned by R into the lens frame, then projected. The result is a coordinate map for
// cv::remap.
void BuildUnfoldTopMap(cv::Mat& map, const FisheyeCamera<float>& fisheye,
                       const EquidistFisheyeCamera<float>& view, const cv::Mat& R) {
  const float product = view.pixelsPerRadian * view.fov;
  const int s = cvRound(product);
  map.create(s, s, CV_32FC2);
  const cv::Matx33f M = R;
  const Camera<float>& viewModel = view;
  const Camera<float>& lensModel = fisheye;
  cv::parallel_for_(cv::Range(0, s), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      cv::Vec2f* row = map.ptr<cv::Vec2f>(y);
      for (int x = 0; x < s; ++x) {
        // Beyond the view's field the ray stays zero, which the fisheye projection answers with
        // (-1, -1).
        cv::Point3f v(0, 0, 0);
        viewModel.toRay(cv::Point2f(static_cast<float>(x), static_cast<float>(y)), v);
        const cv::Vec3f u = M * cv::Vec3f(v.x, v.y, v.z);
        cv::Point2f p;
        lensModel.projection(cv::Point3f(u[0], u[1], u[2]), p);
        row[x] = cv::Vec2f(p.x, p.y);
      }
    }
  });
}

void BuildUnfoldMaps(cv::Mat& map1, cv::Mat& map2, const FisheyeCamera<float>& fisheye,
                     const EquidistFisheyeCamera<float>& view, const cv::Mat& R1,
                     const cv::Mat& R2) {
  BuildUnfoldTopMap(map1, fisheye, view, R1);
  BuildUnfoldTopMap(map2, fisheye, view, R2);
}

// Builds the remap table for a full-turn band around the equator, heightAngle radians high. At 100
// pixels per radian and a height of pi/2 it has 628 columns and 2 * 79 = 158 rows.
void BuildSurroundMap(cv::Mat& map, const FisheyeCamera<float>& fisheye,
                      const EquirectCamera<float>& equirect, const cv::Mat& R, float heightAngle) {
  const double s = equirect.scale;
  const int columns = static_cast<int>(std::lround(2.0 * CV_PI * s));
  const int half = static_cast<int>(std::lround(heightAngle * 0.5 * s));
  const int middle = static_cast<int>(std::lround(CV_PI * s));
  map.create(2 * half, columns, CV_32FC2);
  const cv::Mat_<float> rotation(R);
  const Camera<float>& band = equirect;
  const Camera<float>& lensModel = fisheye;
  for (int y = -half; y < half; ++y) {
    cv::Vec2f* row = map.ptr<cv::Vec2f>(y + half);
    for (int x = 0; x < columns; ++x) {
      cv::Point3f ray;
      // At y = 0 the polar angle is about -pi/2, the equator. Its sine of -1 turns the longitude
      // by half a turn, so column 0, at longitude -pi, looks along +x and not -x.
      band.toRay(
          cv::Point2f(static_cast<float>(x - columns / 2.0), static_cast<float>(y - middle / 2.0)),
          ray);
      cv::Point2f p;
      lensModel.projection(ray, rotation, p);
      row[x] = cv::Vec2f(p.x, p.y);
    }
  }
}

// Multiplies the quarter turn on the right, so it acts on a ray before R does: the view axis +z
// goes to -x when negative is set and to +x otherwise. R has to be a float matrix, as the product
// needs equal types.
void Rot90_y(cv::Mat& R, bool negative) {
  const float angle = static_cast<float>(negative ? -CV_PI / 2 : CV_PI / 2);
  const cv::Mat a = (cv::Mat_<float>(1, 3) << 0.0f, angle, 0.0f);
  cv::Mat Q;
  cv::Rodrigues(a, Q);
  R = R * Q;
}

// ---------------------------------------------------------------------------
// Matched pairs

void getMatchPairs(const std::vector<std::vector<cv::KeyPoint>>& P,
                   const std::vector<std::vector<cv::DMatch>>& D, int a, int b,
                   std::vector<cv::Point_<float>>& first, std::vector<cv::Point_<float>>& second) {
  first.clear();
  second.clear();
  const std::vector<cv::KeyPoint>& lo = P.at(std::min(a, b));
  const std::vector<cv::KeyPoint>& hi = P.at(std::max(a, b));
  // matchRingDescriptors stores a match under the lower lens number with the higher one in imgIdx.
  // With a > b this therefore finds nothing and both lists stay empty.
  for (const cv::DMatch& m : D.at(a)) {
    if (m.imgIdx != b) continue;
    first.push_back(lo.at(m.queryIdx).pt);
    second.push_back(hi.at(m.trainIdx).pt);
  }
}

void getMatchPairs(const std::vector<std::vector<cv::Point3f>>& P,
                   std::vector<std::vector<cv::DMatch>>& D, int a, int b,
                   std::vector<cv::DMatch*>& refs, std::vector<cv::Point3f>& first,
                   std::vector<cv::Point3f>& second, bool negative) {
  // Unlike these two lists, refs is appended to, so it has to arrive empty for one index to mean
  // the same match in all three.
  first.clear();
  second.clear();
  const std::vector<cv::Point3f>& lo = P.at(std::min(a, b));
  const std::vector<cv::Point3f>& hi = P.at(std::max(a, b));
  for (cv::DMatch& m : D.at(a)) {
    if (m.imgIdx != b) continue;
    const float x = lo.at(m.queryIdx).x;
    // The sign of x tells the views apart: first-view rays point towards -x and second-view rays
    // towards +x. An x of 0 or NaN belongs to neither side and is skipped for both settings.
    if (negative ? !(x < 0) : !(x > 0)) continue;
    refs.push_back(&m);
    first.push_back(lo.at(m.queryIdx));
    second.push_back(hi.at(m.trainIdx));
  }
}
