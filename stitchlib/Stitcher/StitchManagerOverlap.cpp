// The stitch manager's matched points through rectilinear overlap views.

#include <algorithm>
#include <utility>

#include "Stitcher/MarkerMatcher.h"
#include "Stitcher/StitchManager.h"
#include "llog.h"

namespace vlq {

namespace {

// With a count of 4, lens 3 passes while 4 and -1 fail. A count of 0 lets nothing through, so an
// empty list needs no test of its own.
bool lensKnown(int lens, size_t count) { return lens >= 0 && static_cast<size_t>(lens) < count; }

// The caller passes as known the shorter of the record and rotation lists, so an index that passes
// is valid in both. On false the callers skip this view and go on with the next.
bool lensesKnown(const _MatchCamera& view, size_t g, size_t known) {
  if (lensKnown(view.firstLens, known) && lensKnown(view.secondLens, known)) return true;
  LLOG(ERROR) << "overlap view " << g << ": lenses " << view.firstLens << " and "
              << view.secondLens << " need records, there are " << known;
  return false;
}

// The view's lens image as the map expects it, or empty (logged).
cv::Mat lensImage(const std::vector<cv::Mat>& images, int lens, const _LenParam& record,
                  size_t view) {
  // The images come with each call and may be fewer than the lens records, so a lens that passed
  // lensesKnown can still fail here.
  if (!lensKnown(lens, images.size())) {
    LLOG(ERROR) << "overlap view " << view << ": no image for lens " << lens << " ("
                << images.size() << " images)";
    return {};
  }
  const cv::Mat& image = images[lens];
  // The maps were built for the size in the lens record; positions in them would not fit an image
  // of another size.
  if (image.type() != CV_8UC1 || image.cols != record.width || image.rows != record.height) {
    LLOG(ERROR) << "overlap view " << view << ": image of lens " << lens << " is "
                << image.cols << "x" << image.rows << " with " << image.channels()
                << " channel(s) of depth " << image.depth() << ", expected 8-bit single-channel "
                << record.width << "x" << record.height;
    return {};
  }
  // The remap reads rows back to back.
  return image.isContinuous() ? image : image.clone();
}

// Bare pointers go in without a row stride, so the image must be continuous, which lensImage sees
// to. The map must be non-null and built for this view's width and height.
cv::Mat render(const cv::Mat& image, const float* map, const _MatchCamera& view) {
  cv::Mat out(view.height, view.width, CV_8UC1);
  Dewarp::getImage(image.data, out.data, map, image.cols, image.rows, view.width, view.height, 1,
                   MAPTYPE_PIXEL);
  return out;
}

}  // namespace

// Records and rotations are parallel lists indexed by lens number, and the views point into them.
// Old pairs go because they are stored by view index and would be mixed with those of different
// views. initMaps has to run after this.
void StitchManager::setOverlapViews(std::vector<_LenParam> lenses, std::vector<_Euler> rotations,
                                    std::vector<_MatchCamera> views) {
  lensParams = std::move(lenses);
  lensEulers = std::move(rotations);
  matchCameras = std::move(views);
  clearMatchPoints();
}

void StitchManager::initMaps() {
  const size_t known = std::min(lensParams.size(), lensEulers.size());
  for (size_t g = 0; g < matchCameras.size(); ++g) {
    _MatchCamera& view = matchCameras[g];
    // Old maps are dropped before the check, so a view whose lenses lack records ends up with null
    // maps, which getMatchPoints turns down, and not with maps of an earlier setup.
    view.mapA.reset();
    view.mapB.reset();
    if (!lensesKnown(view, g, known)) continue;
    auto map = [&](int lens) {
      const _LenParam& record = lensParams[lens];
      return std::shared_ptr<float[]>(Dewarp::getMapRect(
          record, lensEulers[lens], record.width, record.height, view.width, view.height,
          view.fov, view.rotation, 0.0f, MAPTYPE_PIXEL));
    };
    view.mapA = map(view.firstLens);
    view.mapB = map(view.secondLens);
  }
}

// Adds to the pairs of earlier calls, so several image sets can be gathered; clearMatchPoints
// starts afresh.
void StitchManager::getMatchPoints(std::vector<cv::Mat> images) {
  MarkerMatcher matcher;
  // The pairs of view g as fisheye points of its two lenses; none (logged)
  // when the view cannot be rendered.
  auto matchView = [&](size_t g, std::vector<cv::Point2f>& eyeA,
                       std::vector<cv::Point2f>& eyeB) {
    const _MatchCamera& view = matchCameras[g];
    if (!lensesKnown(view, g, std::min(lensParams.size(), lensEulers.size()))) return;
    if (!view.mapA || !view.mapB) {
      LLOG(ERROR) << "overlap view " << g << " has no maps (initMaps not run, or a view of "
                  << view.width << "x" << view.height << "), nothing matched";
      return;
    }
    const int first = view.firstLens;
    const int second = view.secondLens;
    const cv::Mat imageA = lensImage(images, first, lensParams[first], g);
    const cv::Mat imageB = lensImage(images, second, lensParams[second], g);
    if (imageA.empty() || imageB.empty()) return;
    cv::Mat renderA = render(imageA, view.mapA.get(), view);
    cv::Mat renderB = render(imageB, view.mapB.get(), view);
    std::vector<cv::Point2f> rectA, rectB;
    matcher.match(renderA, renderB, rectA, rectB, 0);
    // Carries the matches from the rendered view back to the fisheye images. Rotation, size, field
    // of view and the final 0.0f repeat what initMaps gave to getMapRect; changing them in one
    // place alone would shift the points.
    eyeA = CalculateParams::rectPoints2EyePoints(rectA, lensParams[first], lensEulers[first],
                                                 view.rotation, view.width, view.height,
                                                 view.fov, 0.0f);
    eyeB = CalculateParams::rectPoints2EyePoints(rectB, lensParams[second], lensEulers[second],
                                                 view.rotation, view.width, view.height,
                                                 view.fov, 0.0f);
  };
  for (size_t g = 0; g < matchCameras.size(); ++g) {
    std::vector<cv::Point2f> eyeA, eyeB;
    matchView(g, eyeA, eyeB);
    // A view that yields nothing still gets an empty entry. Without it, a failed view 1 would let
    // the points of view 2 land at index 1. On later calls the entry exists and grows: 5 pairs,
    // then 3 more, make 8.
    if (matchPointsA.size() <= g) {
      matchPointsA.push_back(std::move(eyeA));
      matchPointsB.push_back(std::move(eyeB));
    } else {
      matchPointsA[g].insert(matchPointsA[g].end(), eyeA.begin(), eyeA.end());
      matchPointsB[g].insert(matchPointsB[g].end(), eyeB.begin(), eyeB.end());
    }
  }
  // Counts the pairs since the last clear, not just those of this call.
  size_t total = 0;
  for (const auto& points : matchPointsA) total += points.size();
  LLOG(INFO) << "total num: " << total;
}

// Both lists are emptied together because getMatchPoints looks at the size of the first alone to
// decide whether to add or extend entries in both.
void StitchManager::clearMatchPoints() {
  matchPointsA.clear();
  matchPointsB.clear();
}

}  // namespace vlq
