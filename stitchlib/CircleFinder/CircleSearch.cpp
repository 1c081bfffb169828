// The search of one region of one image for a lens's image circle: a small
// work image, an Otsu threshold on a ring around its centre, the disc's
// boundary pixels in that ring, and a vote of point triples.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <opencv2/imgproc.hpp>

#include "CircleFinder/CircleFinderImpl.h"
#include "OutOfMemory.h"
#include "llog.h"

namespace vlq {

namespace {

// A circle voted for by a point triple: radius and centre, in work pixels.
struct Candidate {
  int r, x, y;
  bool operator==(const Candidate& o) const { return r == o.r && x == o.x && y == o.y; }
};
struct CandidateHash {
  // The multiplication between fields makes their order count, so swapping x and y changes the
  // sum; the final shift mixes high bits into the low ones.
  size_t operator()(const Candidate& c) const {
    uint64_t h = static_cast<uint32_t>(c.r);
    h = h * 0x9E3779B97F4A7C15ull + static_cast<uint32_t>(c.x);
    h = h * 0x9E3779B97F4A7C15ull + static_cast<uint32_t>(c.y);
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// Operations taking a mask use every pixel when none is given.
cv::Mat maskOrOnes(const cv::Mat& mask, const cv::Mat& image) {
  if (!mask.empty()) return mask;
  return cv::Mat(image.size(), CV_8UC1, cv::Scalar(1));
}

}  // namespace

// Searches a copy scaled to workSize on its longer side, then maps the circle back. Region (0.5,
// 0, 0.5, 1) of a 4000 x 2000 image gives X = 2000, Y = 0, Wr = Hr = 2000 and, with workSize 400,
// s = 0.2. A work circle of x = 200, y = 200, r = 199 becomes x = 3000, y = 1000, r = 1000.
cv::Point3f CircleFinderImpl::search(const cv::Mat& image, const Settings& settings, int index) {
  try {
    const cv::Vec4f& roi = settings.rois.at(index);
    const int X = static_cast<int>(roi[0] * image.cols);
    const int Y = static_cast<int>(roi[1] * image.rows);
    const int Wr = static_cast<int>(roi[2] * image.cols);
    const int Hr = static_cast<int>(roi[3] * image.rows);
    const cv::Mat region = image(cv::Rect(X, Y, Wr, Hr));
    const float s = settings.workSize / static_cast<float>(std::max(Wr, Hr));
    cv::Mat work;
    cv::resize(region, work, cv::Size(), s, s, cv::INTER_LINEAR);

    // The circle is expected in a ring from about 0.92 to 1.30 times the
    // half of the work image's longer side.
    cv::Mat ring = cv::Mat(work.size(), CV_8UC1, cv::Scalar(0));
    const int cx0 = work.cols / 2;
    const int cy0 = work.rows / 2;
    const int R = std::max(cx0, cy0);
    const double inner = 0.85 * R * R;
    const double outer = 1.7 * R * R;
    for (int i = 0; i < work.rows; ++i) {
      unsigned char* row = ring.ptr<unsigned char>(i);
      for (int k = 0; k < work.cols; ++k) {
        const int d = (i - cy0) * (i - cy0) + (k - cx0) * (k - cx0);
        if (d >= inner && d <= outer) row[k] = 255;
      }
    }

    const int T = otsu(work, ring);
    cv::Mat doubled;
    // T comes from the undoubled image but is applied to the doubled one, so the cut lies at half
    // of T: with T = 60, a pixel of 31 becomes 62 and turns white, one of 30 becomes 60 and turns
    // black.
    work.convertTo(doubled, CV_8U, 2.0);
    cv::threshold(doubled, work, T, 255, cv::THRESH_BINARY);

    cv::Mat edge;
    getEdge(work, edge, ring);
    std::vector<cv::Point2f> points;
    points.reserve(2000);
    for (int i = 0; i < edge.rows; ++i) {
      const unsigned char* e = edge.ptr<unsigned char>(i);
      const unsigned char* m = ring.ptr<unsigned char>(i);
      for (int k = 0; k < edge.cols; ++k) {
        if (e[k] && m[k]) points.emplace_back(static_cast<float>(k), static_cast<float>(i));
      }
    }

    float x = 0, y = 0, r = 0;
    // The window is in image pixels and the points in work pixels, hence the factor s: 950 to 1050
    // becomes 190 to 210 at s = 0.2.
    findCenter(points, &x, &y, &r, edge.cols, edge.rows, settings.minRadius * s,
               settings.maxRadius * s);
    x = X + x / s;
    y = Y + y / s;
    r = (r + 1) / s;
    LLOG(INFO) << "circle:(" << r << ", " << x << ", " << y << ")";
    return {x, y, r};
  } catch (...) {
    // When outOfMemory() is true the exception travels on to the caller instead of passing as a
    // circle of zeros.
    if (outOfMemory()) throw;
    LLOG(ERROR) << "error";
    return {0, 0, 0};
  }
}

// Picks the level k with the greatest between-class variance, where w is the share of pixels up to
// k and u their part of the mean. With half the pixels at 10 and half at 200 the mean is 105; at k
// = 10, w = 0.5 and u = 5 give 47.5 * 47.5 / 0.25 = 9025. Levels up to 199 score the same, and the
// strict comparison keeps T = 10.
int CircleFinderImpl::otsu(const cv::Mat& image, const cv::Mat& maskGiven) {
  const cv::Mat mask = maskOrOnes(maskGiven, image);
  float histogram[256] = {0};
  float count = 0;
  for (int i = 0; i < image.rows; ++i) {
    const unsigned char* pixel = image.ptr<unsigned char>(i);
    const unsigned char* m = mask.ptr<unsigned char>(i);
    for (int j = 0; j < image.cols; ++j) {
      if (m[j]) {
        histogram[pixel[j]] += 1;
        count += 1;
      }
    }
  }
  float p[256];
  float mean = 0;
  for (int k = 0; k < 256; ++k) {
    p[k] = histogram[k] / count;
    mean += k * p[k];
  }
  float w = 0, u = 0, best = 0;
  int T = 0;
  for (int k = 0; k < 256; ++k) {
    w += p[k];
    u += k * p[k];
    const float spread = mean * w - u;
    // Without pixels every term is NaN, and with a single grey value this is 0 / 0, so T keeps its
    // 0.
    const float v = spread * spread / ((1 - w) * w);
    if (v > best) {  // NaN never wins
      best = v;
      T = k;
    }
  }
  return T;
}

// The outer neighbour is the one further from the image centre. In the upper left a pixel is
// marked when left < right and above < below, which in a black and white image means black left
// and above, white right and below. Straight horizontal or vertical stretches of the boundary are
// not marked, as one of the two comparisons meets equal values there.
void CircleFinderImpl::getEdge(const cv::Mat& src, cv::Mat& dst, const cv::Mat& maskGiven) {
  const cv::Mat mask = maskOrOnes(maskGiven, src);
  const int h = src.rows, w = src.cols;
  const int h2 = h / 2, w2 = w / 2;
  cv::Mat out(src.size(), CV_8UC1, cv::Scalar(0));
  auto at = [&](int i, int j) { return src.at<unsigned char>(i, j); };
  auto mark = [&](int i, int j, bool across, bool along) {
    if (mask.at<unsigned char>(i, j) && at(i, j) && across && along) out.at<unsigned char>(i, j) = 255;
  };
  // The outermost rows lack an outer neighbour, and the three middle ones, h2 - 1 to h2 + 1, are
  // skipped; both stay 0, and so do the matching columns.
  for (int i = 1; i <= h2 - 2; ++i) {
    for (int j = 1; j <= w2 - 2; ++j) mark(i, j, at(i, j - 1) < at(i, j + 1), at(i - 1, j) < at(i + 1, j));
    for (int j = w2 + 2; j <= w - 2; ++j)
      mark(i, j, at(i, j + 1) < at(i, j - 1), at(i - 1, j) < at(i + 1, j));
  }
  for (int i = h2 + 2; i <= h - 2; ++i) {
    for (int j = 1; j <= w2 - 2; ++j) mark(i, j, at(i, j - 1) < at(i, j + 1), at(i + 1, j) < at(i - 1, j));
    for (int j = w2 + 2; j <= w - 2; ++j)
      mark(i, j, at(i, j + 1) < at(i, j - 1), at(i + 1, j) < at(i - 1, j));
  }
  dst = out;
}

void CircleFinderImpl::findCenter(const std::vector<cv::Point2f>& points, float* x, float* y,
                                  float* r, int width, int height, float minRadius,
                                  float maxRadius) {
  try {
    const int n = static_cast<int>(points.size());
    // The strides hold down the number of triples: n = 1400 gives 8, 10 and 11, so a takes 175
    // values instead of 1397. Below 120 points each stride is 1.
    const int s1 = std::max(1, n / 160);
    const int s2 = std::max(1, n / 140);
    const int s3 = std::max(1, n / 120);
    // Counted by the three integers; the name "r_x_y" only settles ties (the
    // smallest name wins), so a name is made per tied candidate, not per vote.
    std::unordered_map<Candidate, int, CandidateHash> votes;
    votes.reserve(1 << 14);
    if (n > 3) {
      for (int a = 0; a < n - 3; a += s1) {
        const float xa = points[a].x, ya = points[a].y;
        for (int b = a + 1; b < n - 2; b += s2) {
          const float xb = points[b].x, yb = points[b].y;
          // a1 * x + b1 * y = c1 is the line of points equally far from a and b; a2, b2 and c2
          // describe the same for b and c. The centre is where the two lines cross.
          const float a1 = 2 * (xb - xa), b1 = 2 * (yb - ya);
          const float c1 = xb * xb + yb * yb - xa * xa - ya * ya;
          for (int c = b + 1; c < n - 1; c += s3) {
            const float xc = points[c].x, yc = points[c].y;
            const float a2 = 2 * (xc - xb), b2 = 2 * (yc - yb);
            const float D = b1 * a2 - a1 * b2;
            if (D == 0) continue;
            const float c2 = xc * xc + yc * yc - xb * xb - yb * yb;
            const float cx = (b1 * c2 - b2 * c1) / D;
            const float cy = (a2 * c1 - a1 * c2) / D;
            const int ri = static_cast<int>(std::sqrt((cx - xa) * (cx - xa) + (cy - ya) * (cy - ya)) + 0.5f);
            const int cxi = static_cast<int>(cx + 0.5f);
            const int cyi = static_cast<int>(cy + 0.5f);
            if (!(minRadius < static_cast<float>(ri) && static_cast<float>(ri) < maxRadius)) continue;
            // This is integer division: for width 400 the centre may be at most 65 pixels from
            // 200, so 135 to 265.
            if (std::abs(cxi - width / 2) >= width / 6) continue;
            if (std::abs(cyi - height / 2) >= height / 6) continue;
            ++votes[Candidate{ri, cxi, cyi}];
          }
        }
      }
    }
    if (votes.empty()) {
      *x = *y = *r = 0;
      return;
    }
    int most = 0;
    for (const auto& vote : votes) most = std::max(most, vote.second);
    Candidate winner{};
    std::string winnerName;
    for (const auto& vote : votes) {
      if (vote.second != most) continue;
      const Candidate& c = vote.first;
      // Names compare as text, so "100_50_50" comes before "99_50_50". The choice among tied
      // circles thus does not depend on the map's order of iteration.
      std::string name = std::to_string(c.r) + "_" + std::to_string(c.x) + "_" + std::to_string(c.y);
      if (winnerName.empty() || name < winnerName) {
        winnerName = std::move(name);
        winner = c;
      }
    }
    *r = static_cast<float>(winner.r);
    *x = static_cast<float>(winner.x);
    *y = static_cast<float>(winner.y);
  } catch (...) {
    if (outOfMemory()) throw;
    LLOG(ERROR) << "error";
  }
}

// Intersects the same two bisectors as findCenter. For (0, 5), (5, 10), (10, 5), c1 = 100, c2 = 0
// and D = 200 give centre (5, 5) and radius 5. On false the outputs are untouched.
bool CircleFinderImpl::getCircle(float x1, float y1, float x2, float y2, float x3, float y3,
                                 int* r, int* cx, int* cy) {
  const float a1 = 2 * (x2 - x1), b1 = 2 * (y2 - y1);
  const float a2 = 2 * (x3 - x2), b2 = 2 * (y3 - y2);
  const float D = b1 * a2 - a1 * b2;
  if (D == 0) return false;
  const float c1 = x2 * x2 + y2 * y2 - x1 * x1 - y1 * y1;
  const float c2 = x3 * x3 + y3 * y3 - x2 * x2 - y2 * y2;
  const float x = (b1 * c2 - b2 * c1) / D;
  const float y = (a2 * c1 - a1 * c2) / D;
  *r = static_cast<int>(std::sqrt((x - x1) * (x - x1) + (y - y1) * (y - y1)) + 0.5f);
  *cx = static_cast<int>(x + 0.5f);
  *cy = static_cast<int>(y + 0.5f);
  return true;
}

// Keeps the brightness rise towards the middle, along the row for direction 1 and along the column
// for 2; another direction yields an all-zero image. With gradientFloor at 10, outer 20 and inner
// 50 give 30, while outer 5 and inner 50 give 0.
void CircleFinderImpl::getGrad(const cv::Mat& src, cv::Mat& dst, const cv::Mat& maskGiven,
                               int direction) const {
  const cv::Mat mask = maskOrOnes(maskGiven, src);
  cv::Mat out(src.size(), CV_8UC1, cv::Scalar(0));
  auto set = [&](int i, int j, int outer, int innerValue) {
    const int d = innerValue - outer;
    const bool keep = mask.at<unsigned char>(i, j) && d >= 2 && outer >= gradientFloor;
    out.at<unsigned char>(i, j) = keep ? cv::saturate_cast<unsigned char>(d) : 0;
  };
  auto at = [&](int i, int j) { return static_cast<int>(src.at<unsigned char>(i, j)); };
  if (direction == 1) {
    for (int i = 1; i <= src.rows - 2; ++i) {
      for (int j = 1; j <= src.cols / 2 - 2; ++j) set(i, j, at(i, j - 1), at(i, j + 1));
      for (int j = src.cols / 2 + 1; j <= src.cols - 3; ++j) set(i, j, at(i, j + 1), at(i, j - 1));
    }
  } else if (direction == 2) {
    for (int j = 0; j < src.cols; ++j) {
      for (int i = 1; i <= src.rows / 2 - 2; ++i) set(i, j, at(i - 1, j), at(i + 1, j));
      for (int i = src.rows / 2 + 1; i <= src.rows - 3; ++i) set(i, j, at(i + 1, j), at(i - 1, j));
    }
  }
  dst = out;
}

namespace {

// Shared by edgeImage and thresholdImage; `suppress` keeps only pixels that
// no neighbour within five along the direction exceeds.
void thresholdAlong(const cv::Mat& src, cv::Mat& dst, int threshold, const cv::Mat& maskGiven,
                    int direction, bool suppressAcross) {
  const cv::Mat mask = maskOrOnes(maskGiven, src);
  cv::Mat out(src.size(), CV_8UC1, cv::Scalar(0));
  if (direction == 1 || direction == 2) {
    const bool across = direction == 1;
    // The margin of five keeps j + k or i + k inside the image; pixels in it stay 0, even without
    // suppression.
    const int rowsFrom = across ? 0 : 5, rowsTo = across ? src.rows - 1 : src.rows - 6;
    const int colsFrom = across ? 5 : 0, colsTo = across ? src.cols - 6 : src.cols - 1;
    const bool suppress = across ? suppressAcross : true;
    for (int i = rowsFrom; i <= rowsTo; ++i) {
      for (int j = colsFrom; j <= colsTo; ++j) {
        const unsigned char v = src.at<unsigned char>(i, j);
        bool keep = mask.at<unsigned char>(i, j) && v >= threshold;
        for (int k = -5; keep && suppress && k <= 5; ++k) {
          const unsigned char other = across ? src.at<unsigned char>(i, j + k) : src.at<unsigned char>(i + k, j);
          // Only a brighter neighbour rejects, so equal peaks within five pixels of each other can
          // all be kept.
          if (other > v) keep = false;
        }
        out.at<unsigned char>(i, j) = keep ? 255 : 0;
      }
    }
  }
  dst = out;
}

}  // namespace

void CircleFinderImpl::edgeImage(const cv::Mat& src, cv::Mat& dst, int threshold,
                                 const cv::Mat& mask, int direction) {
  thresholdAlong(src, dst, threshold, mask, direction, false);
}

void CircleFinderImpl::thresholdImage(const cv::Mat& src, cv::Mat& dst, int threshold,
                                      const cv::Mat& mask, int direction) {
  thresholdAlong(src, dst, threshold, mask, direction, true);
}

// On every fifth row both halves are scanned from the border to the middle, and each pixel whose
// inner neighbour is brighter is recorded. The row 0, 0, 9, 9, 0, 0 gives columns 1 and 4.
void CircleFinderImpl::searhCircleEdge(const cv::Mat& image, std::vector<cv::Point>& points) {
  points.clear();
  for (int row = 0; row < image.rows; row += 5) {
    const unsigned char* p = image.ptr<unsigned char>(row);
    for (int c = 0; c <= image.cols / 2 && c + 1 < image.cols; ++c) {
      if (p[c + 1] > p[c]) points.emplace_back(c, row);
    }
    for (int c = image.cols - 1; c >= image.cols / 2 && c >= 1; --c) {
      if (p[c - 1] > p[c]) points.emplace_back(c, row);
    }
  }
}

}  // namespace vlq
