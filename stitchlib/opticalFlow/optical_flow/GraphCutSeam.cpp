/*
 * Chooses a seam between two overlapping colour images by a minimum cut and records it by clearing
 * mask pixels. The entry point checks the types, copies the searched rectangle of both images and
 * masks into working copies of equal size, builds a grid graph from them, runs the max flow and
 * writes the result back into the caller's masks. Vertices are numbered row by row, and the code
 * that adds them, joins them and reads the cut relies on that numbering. A second weighting
 * divides the colour difference by image gradients instead of favouring the middle columns.
 */
#include "GraphCutSeam.h"

#include <cmath>

#include "llog.h"

namespace {

constexpr float kTerminalWeight = 10000.0f;
constexpr float kBadRegionPenalty = 1000.0f;

// Squared colour distance, summed over the three channels.
inline float colourTerm(const cv::Mat& a, const cv::Mat& b, int y, int x) {
  // Channel values are taken as they are, so the scale follows the input: 8-bit images differing
  // by 10 in each channel give 300, float images differing by 0.1 give 0.03.
  const cv::Vec3f& p = a.at<cv::Vec3f>(y, x);
  const cv::Vec3f& q = b.at<cv::Vec3f>(y, x);
  const float d0 = p[0] - q[0], d1 = p[1] - q[1], d2 = p[2] - q[2];
  return d0 * d0 + d1 * d1 + d2 * d2;
}

inline bool anyUnmasked(const cv::Mat& m1, const cv::Mat& m2, int y0, int x0, int y1, int x1) {
  return m1.at<uchar>(y0, x0) == 0 || m1.at<uchar>(y1, x1) == 0 || m2.at<uchar>(y0, x0) == 0 ||
         m2.at<uchar>(y1, x1) == 0;
}

void addTerminals(const cv::Mat& mask1, const cv::Mat& mask2, cv::detail::GCGraph<float>& graph,
                  float terminalWeight) {
  for (int y = 0; y < mask1.rows; ++y) {
    for (int x = 0; x < mask1.cols; ++x) {
      // addVtx numbers vertices from 0 in call order, so v equals y * cols + x. The graph has to
      // hold no vertices on entry, or the edges would join the wrong pixels.
      const int v = graph.addVtx();
      // A pixel set in both masks is pulled equally by source and sink, which cancels out, so its
      // neighbour edges decide; one set only in mask1 is held to the source by the full weight.
      graph.addTermWeights(v, mask1.at<uchar>(y, x) ? terminalWeight : 0.0f,
                           mask2.at<uchar>(y, x) ? terminalWeight : 0.0f);
    }
  }
}

// Copies the rectangle of one image (read at img1's depth) and its mask into
// working copies; pixels outside the image are black and unmasked.
void cutOut(const cv::Mat& img, const cv::Mat& mask, cv::Point tl, cv::Rect roi, bool bytes,
            cv::Mat& sub, cv::Mat& subMask) {
  sub.create(roi.height, roi.width, CV_32FC3);
  subMask.create(roi.height, roi.width, CV_8UC1);
  for (int y = 0; y < roi.height; ++y) {
    for (int x = 0; x < roi.width; ++x) {
      const int xi = roi.x - tl.x + x;
      const int yi = roi.y - tl.y + y;
      if (xi >= 0 && xi < img.cols && yi >= 0 && yi < img.rows) {
        if (bytes) {
          const cv::Vec3b& p = img.at<cv::Vec3b>(yi, xi);
          sub.at<cv::Vec3f>(y, x) = cv::Vec3f(p[0], p[1], p[2]);
        } else {
          sub.at<cv::Vec3f>(y, x) = img.at<cv::Vec3f>(yi, xi);
        }
        subMask.at<uchar>(y, x) = mask.at<uchar>(yi, xi);
      } else {
        sub.at<cv::Vec3f>(y, x) = cv::Vec3f(0, 0, 0);
        subMask.at<uchar>(y, x) = 0;
      }
    }
  }
}

// Every 4-neighbour edge in row-major order, a pixel's horizontal edge before
// its vertical one, each carrying weight(y, x, y2, x2) in both directions plus
// the penalty where either mask is empty at either end.
template <typename Weight>
void addNeighbourEdges(const cv::Mat& mask1, const cv::Mat& mask2,
                       cv::detail::GCGraph<float>& graph, float penalty, const Weight& weight) {
  const int rows = mask1.rows, cols = mask1.cols;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const int v = y * cols + x;
      // The last column has no right-hand edge; without this test v + 1 would tie it to the first
      // pixel of the next row.
      if (x < cols - 1) {
        float w = weight(y, x, y, x + 1);
        if (anyUnmasked(mask1, mask2, y, x, y, x + 1)) w += penalty;
        graph.addEdges(v, v + 1, w, w);
      }
      if (y < rows - 1) {
        float w = weight(y, x, y + 1, x);
        if (anyUnmasked(mask1, mask2, y, x, y + 1, x)) w += penalty;
        graph.addEdges(v, v + cols, w, w);
      }
    }
  }
}

bool inside(const cv::Mat& m, cv::Point p) {
  return p.x >= 0 && p.y >= 0 && p.x < m.cols && p.y < m.rows;
}

}  // namespace

void GCColor_find_seam(const cv::Mat& img1, const cv::Mat& img2, cv::Point tl1, cv::Point tl2,
                       cv::Rect roi, cv::Mat& mask1, cv::Mat& mask2) {
  const int depth = img1.depth();
  if (img1.channels() != 3 || img2.channels() != 3 || img2.depth() != depth ||
      (depth != CV_8U && depth != CV_32F)) {
    LLOG(ERROR) << "graph-cut seam: images must both be 8-bit or both float, three channels (got "
                << cv::typeToString(img1.type()) << " and " << cv::typeToString(img2.type())
                << ")";
    return;
  }
  if (mask1.type() != CV_8UC1 || mask2.type() != CV_8UC1 || mask1.size() != img1.size() ||
      mask2.size() != img2.size()) {
    LLOG(ERROR) << "graph-cut seam: masks must be 8-bit single-channel images of their image's size";
    return;
  }
  if (roi.width <= 0 || roi.height <= 0) return;

  const bool bytes = depth == CV_8U;
  cv::Mat sub1, sub2, sm1, sm2;
  cutOut(img1, mask1, tl1, roi, bytes, sub1, sm1);
  cutOut(img2, mask2, tl2, roi, bytes, sub2, sm2);

  cv::detail::GCGraph<float> graph;
  // The second argument counts each neighbour pair once: a rectangle 4 wide and 3 high has 2 * 4
  // vertical and 3 * 3 horizontal edges, 17 in all.
  graph.create(roi.width * roi.height,
               (roi.height - 1) * roi.width + (roi.width - 1) * roi.height);
  setGraphWeightsColor(sub1, sub2, sm1, sm2, graph, kTerminalWeight, kBadRegionPenalty);
  graph.maxFlow();

  for (int y = 0; y < roi.height; ++y) {
    for (int x = 0; x < roi.width; ++x) {
      const int v = y * roi.width + x;
      const cv::Point p1(roi.x - tl1.x + x, roi.y - tl1.y + y);
      const cv::Point p2(roi.x - tl2.x + x, roi.y - tl2.y + y);
      // The cut only moves pixels both masks can address.
      if (!inside(mask1, p1) || !inside(mask2, p2)) continue;
      // A mask is cleared only where the other one is set, so a pixel that at least one image
      // could supply still has a supplier afterwards.
      if (graph.inSourceSegment(v)) {
        if (mask1.at<uchar>(p1) != 0) mask2.at<uchar>(p2) = 0;
      } else {
        if (mask2.at<uchar>(p2) != 0) mask1.at<uchar>(p1) = 0;
      }
    }
  }
}

void setGraphWeightsColor(const cv::Mat& img1, const cv::Mat& img2, const cv::Mat& mask1,
                          const cv::Mat& mask2, cv::detail::GCGraph<float>& graph,
                          float terminalWeight, float penalty) {
  const int cols = img1.cols;
  if (img1.rows <= 0) return;
  addTerminals(mask1, mask2, graph, terminalWeight);
  addNeighbourEdges(mask1, mask2, graph, penalty, [&](int y, int x, int y2, int x2) {
    // Seams prefer the middle of the overlap: 1 there, about 1.2 at its sides.
    const float position = static_cast<float>(
        std::fabs(x - 0.5 * cols) * static_cast<double>(0.2f) * 2 / cols + 1);
    // The 1 keeps an edge from being free where the colours agree, so across a uniform area a
    // shorter seam costs less.
    return (colourTerm(img1, img2, y2, x2) + colourTerm(img1, img2, y, x) + 1) * position;
  });
}

void setGraphWeightsColorGrad(const cv::Mat& img1, const cv::Mat& img2, const cv::Mat& dx1,
                              const cv::Mat& dx2, const cv::Mat& dy1, const cv::Mat& dy2,
                              const cv::Mat& mask1, const cv::Mat& mask2,
                              cv::detail::GCGraph<float>& graph, float terminalWeight,
                              float penalty) {
  if (img1.rows <= 0) return;
  addTerminals(mask1, mask2, graph, terminalWeight);
  addNeighbourEdges(mask1, mask2, graph, penalty, [&](int y, int x, int y2, int x2) {
    const cv::Mat& g1 = y2 == y ? dx1 : dy1;
    const cv::Mat& g2 = y2 == y ? dx2 : dy2;
    // The 1 keeps the divisor at 1 or more as long as the gradient maps are non-negative. Colour
    // terms of 30 and 10 with gradients summing to 7 give 40 / 8 + 1 = 6.
    const float grad =
        g1.at<float>(y, x) + g1.at<float>(y2, x2) + g2.at<float>(y, x) + g2.at<float>(y2, x2) + 1;
    return (colourTerm(img1, img2, y, x) + colourTerm(img1, img2, y2, x2)) / grad + 1;
  });
}
