/*
 * Computes dense flow from coarse to fine. Each image is shrunk to a working size and turned into
 * pyramids of grey, alpha and gradient maps; the level loop then starts at the coarsest level with
 * an empty flow, refines it in two opposite sweeps, optionally blends in last frame's flow, and
 * enlarges the result for the next level. A final step brings the flow back to full size and
 * full-size pixel units. The overload taking prepared images does not validate anything, so its
 * callers have to run checkInputs first; the one taking plain matrices does this itself. Prepared
 * images are only read, so one can serve both flow directions.
 */
#include "opticalFlow/optical_flow/PixelSearchFlow.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "llog.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Matrix expressions (Mat * s, Mat::zeros, mul) are avoided here: OpenCV
// initialises their operator objects lazily without proper synchronisation,
// and the two directions of a seam run this code at the same time.

namespace vlq {
namespace optical_flow {

namespace {

// A pixel takes part in matching only when its alpha is above this.
constexpr float kAlphaGate = 0.9f;
// Tested against I0's alpha alone when seeding, whereas the sweeps test kAlphaGate in both images.
constexpr float kSearchAlphaGate = 0.9f;

// Brings grey and alpha from 0..255 to 0..1. With the gates at 0.9, an alpha of 230 (0.902) passes
// and 229 (0.898) does not.
constexpr double kGreyScale = 1.0 / 255.0;
const cv::Size kGreyBlurKernel(5, 5);
constexpr double kGreyBlurSigma = 0.25;

// No level after the first has a side shorter than this. Each step removes about a tenth, so this
// limit ends a pyramid long before kMaxLevels could.
constexpr int kMinLevelSize = 25;
constexpr size_t kMaxLevels = 1000;

const cv::Size kGradientBlurKernel(3, 3);
constexpr double kGradientBlurSigma = 0.5;
const cv::Size kFlowBlurKernel(15, 15);
constexpr double kFlowBlurSigma = 8.0;
constexpr int kMedianAperture = 5;
const cv::Size kOutputBlurKernel(3, 3);
constexpr double kOutputBlurSigma = 1.0;

constexpr float kGradientEpsilon = 0.001f;

constexpr double kMotionNormaliser = 765.0;  // 3 channels x 255, per image
constexpr float kMotionGain = 10.0f;
constexpr float kMotionFloor = 0.3f;
constexpr float kMotionCeiling = 1.0f;

// A displaced patch has to get below 80 percent of the error of staying put, which keeps flat or
// ambiguous areas at zero displacement.
constexpr float kSearchAcceptance = 0.8f;
constexpr int kPatchRadius = 2;
constexpr float kPatchDistanceDivisor = 5.0f;

// Clamp that maps NaN to the lower bound instead of passing it on.
inline float clampFloat(float value, float lo, float hi) {
  // The argument order matters: std::min(NaN, hi) returns its first argument and std::max(lo, NaN)
  // returns lo. levelError casts the result to an index, and converting a NaN to int is undefined.
  return std::max(lo, std::min(value, hi));
}

inline int clampInt(int value, int lo, int hi) { return std::max(lo, std::min(value, hi)); }

// OpenCV's median filter takes float images with one channel only.
void medianBlurFlow(cv::Mat& flow) {
  // The components are filtered separately, so a resulting vector may pair the dx of one neighbour
  // with the dy of another.
  cv::Mat channels[2];
  cv::split(flow, channels);
  cv::Mat filtered[2];
  cv::medianBlur(channels[0], filtered[0], kMedianAperture);
  cv::medianBlur(channels[1], filtered[1], kMedianAperture);
  cv::merge(filtered, 2, flow);
}

[[noreturn]] void rejectInput(const std::string& problem) {
  LLOG(ERROR) << "optical flow input rejected: " << problem;
  throw std::invalid_argument("optical flow input rejected: " + problem);
}

std::string describe(const cv::Mat& m) {
  std::ostringstream out;
  out << m.cols << "x" << m.rows << " type " << m.type();
  return out.str();
}

// Sizes and types the method can work with; anything else would read outside
// the images.
void validateInputs(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& previousFlow,
                    const cv::Mat& previousI0, const cv::Mat& previousI1,
                    const cv::Size& workingSize) {
  if (I0.empty() || I0.type() != CV_8UC4) rejectInput("I0 must be 8-bit BGRA, got " + describe(I0));
  if (I1.empty() || I1.type() != CV_8UC4) rejectInput("I1 must be 8-bit BGRA, got " + describe(I1));
  if (I0.size() != I1.size())
    rejectInput("I0 and I1 differ in size: " + describe(I0) + " vs " + describe(I1));
  // The bilinear lookup reads a pixel and its right and lower neighbours, so the working image
  // needs two columns and two rows. At half scale a width of 3 truncates to 1 and is rejected,
  // while 4 gives 2.
  if (workingSize.width < 2 || workingSize.height < 2)
    rejectInput("images too small for matching: " + describe(I0));
  // Without a previous flow the previous images are never read, so they may be empty or of any
  // type. The size of a previous flow is not checked because it is resized to the working size
  // anyway.
  if (previousFlow.empty()) return;
  if (previousFlow.type() != CV_32FC2)
    rejectInput("previous flow must be CV_32FC2, got " + describe(previousFlow));
  if (previousI0.empty() || previousI0.type() != CV_8UC4)
    rejectInput("previous I0 must be 8-bit BGRA, got " + describe(previousI0));
  if (previousI1.empty() || previousI1.type() != CV_8UC4)
    rejectInput("previous I1 must be 8-bit BGRA, got " + describe(previousI1));
}

void toGreyAndAlpha(const cv::Mat& bgra, cv::Mat& grey, cv::Mat& alpha) {
  cv::Mat grey8u, alpha8u;
  cv::cvtColor(bgra, grey8u, cv::COLOR_BGRA2GRAY);
  grey8u.convertTo(grey, CV_32F, kGreyScale);
  cv::extractChannel(bgra, alpha8u, 3);
  alpha8u.convertTo(alpha, CV_32F, kGreyScale);
}

// Per-pixel change of both images since the previous frame, 0 to 2.
cv::Mat motionMap(const cv::Mat& I0, const cv::Mat& prevI0, const cv::Mat& I1,
                  const cv::Mat& prevI1) {
  // All four images must have the same size, since one x and y index them all; computeOpticalFlow
  // forces the previous ones to I0's working size for this.
  cv::Mat motion(I0.size(), CV_32F);
  for (int y = 0; y < I0.rows; ++y) {
    const cv::Vec4b* a0 = I0.ptr<cv::Vec4b>(y);
    const cv::Vec4b* p0 = prevI0.ptr<cv::Vec4b>(y);
    const cv::Vec4b* a1 = I1.ptr<cv::Vec4b>(y);
    const cv::Vec4b* p1 = prevI1.ptr<cv::Vec4b>(y);
    float* out = motion.ptr<float>(y);
    for (int x = 0; x < I0.cols; ++x) {
      int diff = 0;
      for (int c = 0; c < 3; ++c) diff += std::abs(int(a0[x][c]) - int(p0[x][c]));
      for (int c = 0; c < 3; ++c) diff += std::abs(int(a1[x][c]) - int(p1[x][c]));
      // Only the colour channels count, not alpha. If all six differences are 51, the sum is 306
      // and the result 306 / 765 = 0.4.
      out[x] = static_cast<float>(double(diff) / kMotionNormaliser);
    }
  }
  return motion;
}

// Keeps most of last frame's flow where the scene is still.
void blendTemporalPrior(cv::Mat& flow, const cv::Mat& previousFlow, const cv::Mat& motion) {
  for (int y = 0; y < flow.rows; ++y) {
    cv::Point2f* f = flow.ptr<cv::Point2f>(y);
    const cv::Point2f* p = previousFlow.ptr<cv::Point2f>(y);
    const float* m = motion.ptr<float>(y);
    for (int x = 0; x < flow.cols; ++x) {
      // Motion of 0.05 gives w = 0.5, an even mix. A still pixel is raised to 0.3 and so keeps 70
      // percent of the old flow, and from 0.1 upwards the old flow is dropped entirely.
      float w = kMotionGain * m[x];
      w = w < kMotionFloor ? kMotionFloor : std::min(w, kMotionCeiling);
      f[x] = w * f[x] + (1.0f - w) * p[x];
    }
  }
}

// The gradient maps the error function reads, of one pyramid level.
void gradients(const cv::Mat& I, cv::Mat& Ix, cv::Mat& Iy) {
  // Aperture 1 means the plain kernel -1, 0, 1 with no smoothing across it and no halving: a ramp
  // rising 0.1 per pixel gives 0.2. The replicated border makes the outermost columns and rows
  // one-sided differences.
  cv::Sobel(I, Ix, CV_32F, 1, 0, 1, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(I, Iy, CV_32F, 0, 1, 1, 1, 0, cv::BORDER_REPLICATE);
  cv::GaussianBlur(Ix, Ix, kGradientBlurKernel, kGradientBlurSigma);
  cv::GaussianBlur(Iy, Iy, kGradientBlurKernel, kGradientBlurSigma);
}

// What every error evaluation of one level reads, as plain pointers: a sweep
// evaluates the error five times per pixel, and through cv::Mat each call
// reloads every matrix's header.
struct ErrorTerms {
  // These pointers are borrowed: the matrices they come from have to outlive the struct and must
  // not be reallocated while it is in use.
  const float* i0x;
  const float* i0y;
  const float* i1x;
  const float* i1y;
  const cv::Point2f* blurred;
  size_t i0xStep, i0yStep, i1xStep, i1yStep, blurredStep;  // in elements
  float maxU, maxV;  // the last column and row a bilinear tap may start at
  float width;       // of I0
  float smoothnessWeight, verticalFlowWeight, horizontalFlowWeight;
};

ErrorTerms errorTermsOf(const cv::Mat& I0, const cv::Mat& I0x, const cv::Mat& I0y,
                        const cv::Mat& I1x, const cv::Mat& I1y, const cv::Mat& blurredFlow,
                        float smoothnessWeight, float verticalFlowWeight,
                        float horizontalFlowWeight) {
  ErrorTerms t;
  t.i0x = I0x.ptr<float>();
  t.i0y = I0y.ptr<float>();
  t.i1x = I1x.ptr<float>();
  t.i1y = I1y.ptr<float>();
  t.blurred = blurredFlow.ptr<cv::Point2f>();
  t.i0xStep = I0x.step1();
  t.i0yStep = I0y.step1();
  t.i1xStep = I1x.step1();
  t.i1yStep = I1y.step1();
  // step1 counts single floats and a flow vector has two, so an unpadded row of 100 vectors has a
  // step1 of 200 and a step of 100 here.
  t.blurredStep = blurredFlow.step1() / 2;
  // On a level 50 columns wide the start column is limited to 48, so that the right-hand tap at 49
  // still exists.
  t.maxU = float(I1x.cols - 2);
  t.maxV = float(I1x.rows - 2);
  t.width = float(I0.cols);
  t.smoothnessWeight = smoothnessWeight;
  t.verticalFlowWeight = verticalFlowWeight;
  t.horizontalFlowWeight = horizontalFlowWeight;
  return t;
}

// Error of displacement (fx, fy) at (x, y): gradient mismatch at the
// bilinear match point, distance from the blurred flow, and the cost of the
// displacement itself.
inline float levelError(const ErrorTerms& t, int x, int y, float fx, float fy) {
  // Only the sampling position is clamped. A displacement pointing outside the image still pays
  // its full smoothness and length cost below, which pulls it back although the gradient term no
  // longer changes.
  const float matchX = float(x) + fx;
  const float matchY = float(y) + fy;
  const float u = clampFloat(matchX, 0.0f, t.maxU);
  const float v = clampFloat(matchY, 0.0f, t.maxV);
  // The cast rounds towards zero, which equals rounding down because the clamp has made u and v
  // non-negative.
  const int x0 = static_cast<int>(u);
  const int y0 = static_cast<int>(v);
  const float fu = u - float(x0);
  const float fv = v - float(y0);

  auto sample = [&](const float* image, size_t step) {
    const float* top = image + size_t(y0) * step;
    const float* bottom = top + step;
    const float p00 = top[x0];
    const float p10 = top[x0 + 1];
    const float p01 = bottom[x0];
    const float p11 = bottom[x0 + 1];
    // Bilinear interpolation written with one product term: taps 1, 3 on top and 5, 7 below with
    // fu = 0.5 and fv = 0.25 give 1 + 1 + 1 + 0 = 3.
    return p00 + (p10 - p00) * fu + (p01 - p00) * fv + (p11 + p00 - p10 - p01) * fu * fv;
  };
  const float i1x = sample(t.i1x, t.i1xStep);
  const float i1y = sample(t.i1y, t.i1yStep);
  const float dx = t.i0x[size_t(y) * t.i0xStep + size_t(x)] - i1x;
  const float dy = t.i0y[size_t(y) * t.i0yStep + size_t(x)] - i1y;
  const float matchError = std::sqrt(dx * dx + dy * dy);

  const cv::Point2f& blurred = t.blurred[size_t(y) * t.blurredStep + size_t(x)];
  const float bx = fx - blurred.x;
  const float by = fy - blurred.y;
  const float smoothnessError = t.smoothnessWeight * std::sqrt(bx * bx + by * by);

  // Both length costs are relative to the level's width, so the same scene motion costs the same
  // at each scale: with a weight of 0.01, 10 pixels at width 100 and 5 pixels at width 50 both
  // cost 0.001.
  return (matchError + smoothnessError) + t.verticalFlowWeight * std::fabs(fy) / t.width +
         t.horizontalFlowWeight * std::fabs(fx) / t.width;
}

// Forward-difference gradient of the error at displacement `at`, whose error
// is `error`.
inline cv::Point2f levelErrorGradient(const ErrorTerms& t, int x, int y, cv::Point2f at,
                                      float error) {
  // The caller passes in the error at the starting point, which it already knows, so only two
  // further evaluations are needed.
  const float errorX = levelError(t, x, y, at.x + kGradientEpsilon, at.y);
  const float errorY = levelError(t, x, y, at.x, at.y + kGradientEpsilon);
  return cv::Point2f((errorX - error) / kGradientEpsilon, (errorY - error) / kGradientEpsilon);
}

// One pixel of a sweep: try the two already-visited neighbours' displacements,
// then take one descent step.
inline void refinePixel(const ErrorTerms& terms, float descentStep, cv::Mat& flow, int x, int y,
                        int neighbourX, int neighbourY) {
  // The flow is updated in place, so a neighbour's displacement may itself have been adopted a
  // moment ago. That is how a good match can travel across the whole image in a single sweep.
  cv::Point2f* row = flow.ptr<cv::Point2f>(y);
  cv::Point2f& current = row[x];
  float error = levelError(terms, x, y, current.x, current.y);
  // One range test serves both sweep directions: the neighbour is -1 at the first column going
  // forward and flow.cols at the last column going backward.
  if (neighbourX >= 0 && neighbourX < flow.cols) {
    const cv::Point2f candidate = row[neighbourX];
    const float candidateError = levelError(terms, x, y, candidate.x, candidate.y);
    // The strict comparison keeps the current vector on a tie and also turns down a candidate
    // whose error is NaN. The second neighbour then has to beat the winner of this test.
    if (candidateError < error) {
      current = candidate;
      error = candidateError;
    }
  }
  if (neighbourY >= 0 && neighbourY < flow.rows) {
    const cv::Point2f candidate = flow.ptr<cv::Point2f>(neighbourY)[x];
    const float candidateError = levelError(terms, x, y, candidate.x, candidate.y);
    if (candidateError < error) {
      current = candidate;
      error = candidateError;
    }
  }
  const cv::Point2f gradient = levelErrorGradient(terms, x, y, current, error);
  // The step is proportional to the slope: with a descentStep of 0.5 a slope of 0.4 moves the
  // vector by 0.2 pixels. The outcome is not evaluated again here.
  current.x -= descentStep * gradient.x;
  current.y -= descentStep * gradient.y;
}

#if defined(__SSE2__)
constexpr int kSeedLanes = 4;

// The patch errors of pixels x .. x + 3 of row y displaced by (dx, dy), all
// patches whole. Each lane sums its taps in the scalar order and ends with
// the same divide and multiply, so every lane has the scalar bits.
inline __m128 patchErrorLanes(const cv::Mat& i0, const cv::Mat& alpha0, const cv::Mat& i1,
                              const cv::Mat& alpha1, int x, int y, int dx, int dy) {
  // Clearing the sign bit of each lane gives the absolute value, the counterpart of std::fabs in
  // computePatchError.
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 difference = _mm_setzero_ps();
  __m128 weight = _mm_setzero_ps();
  for (int i = -kPatchRadius; i <= kPatchRadius; ++i) {
    // The row pointers are not bounds-checked, so the caller guarantees the range. For x = 10 and
    // dx = 0 the taps cover columns 8 to 15: two to the left, two to the right and three more for
    // the other lanes.
    const float* g0 = i0.ptr<float>(y + i) + x;
    const float* a0 = alpha0.ptr<float>(y + i) + x;
    const float* g1 = i1.ptr<float>(y + dy + i) + x + dx;
    const float* a1 = alpha1.ptr<float>(y + dy + i) + x + dx;
    for (int j = -kPatchRadius; j <= kPatchRadius; ++j) {
      const __m128 gap = _mm_sub_ps(_mm_loadu_ps(g0 + j), _mm_loadu_ps(g1 + j));
      difference = _mm_add_ps(difference, _mm_and_ps(magnitude, gap));
      weight = _mm_add_ps(weight, _mm_mul_ps(_mm_loadu_ps(a0 + j), _mm_loadu_ps(a1 + j)));
    }
  }
  const float distance = static_cast<float>(std::sqrt(double(dx * dx + dy * dy)));
  // Where the alphas do not overlap at all the weight is 0 and the lane becomes infinity or NaN;
  // neither passes the lower-than test in seedLanes.
  return _mm_mul_ps(_mm_set1_ps(distance / kPatchDistanceDivisor + 1.0f),
                    _mm_div_ps(difference, weight));
}

// Selects bit by bit, so each lane of the mask has to be all ones or all zeros, as the SSE
// comparisons produce.
inline __m128 choose(__m128 mask, __m128 ifSet, __m128 otherwise) {
  return _mm_or_ps(_mm_and_ps(mask, ifSet), _mm_andnot_ps(mask, otherwise));
}

// The seed search of pixels x .. x + 3 of row y, every candidate inside both
// images: the candidates in the scalar order, a lane taking one only when its
// error is lower, and only pixels through the alpha gate written.
void seedLanes(const cv::Mat& I0, const cv::Mat& alpha0, const cv::Mat& I1,
               const cv::Mat& alpha1, const cv::Rect& box, int x, int y, const float* gate,
               cv::Point2f* seeds) {
  // If staying put has an error of 0.10, the bar starts at 0.08 and a candidate at 0.09 is turned
  // down.
  __m128 bestError = _mm_mul_ps(_mm_set1_ps(kSearchAcceptance),
                                patchErrorLanes(I0, alpha0, I1, alpha1, x, y, 0, 0));
  __m128 bestX = _mm_setzero_ps();
  __m128 bestY = _mm_setzero_ps();
  // The search boxes contain the zero offset too, but it only reproduces the unscaled staying
  // error and so cannot get below the bar.
  for (int offsetY = box.y; offsetY < box.y + box.height; ++offsetY) {
    for (int offsetX = box.x; offsetX < box.x + box.width; ++offsetX) {
      const __m128 error = patchErrorLanes(I0, alpha0, I1, alpha1, x, y, offsetX, offsetY);
      const __m128 lower = _mm_cmplt_ps(error, bestError);
      bestError = choose(lower, error, bestError);
      bestX = choose(lower, _mm_set1_ps(float(offsetX)), bestX);
      bestY = choose(lower, _mm_set1_ps(float(offsetY)), bestY);
    }
  }
  float xs[kSeedLanes], ys[kSeedLanes];
  _mm_storeu_ps(xs, bestX);
  _mm_storeu_ps(ys, bestY);
  for (int k = 0; k < kSeedLanes; ++k) {
    // A lane that fails the gate keeps what the seed array already held, which is the zero
    // displacement set before the search.
    if (gate[k] > kSearchAlphaGate) seeds[k] = cv::Point2f(xs[k], ys[k]);
  }
}
#else
// A lane count of 1 makes the wholeRow test in adjustInitialFlow false, so the empty seedLanes
// below only has to compile and every pixel takes the scalar path.
constexpr int kSeedLanes = 1;

void seedLanes(const cv::Mat&, const cv::Mat&, const cv::Mat&, const cv::Mat&, const cv::Rect&,
               int, int, const float*, cv::Point2f*) {}
#endif

}  // namespace

// levelScale is the size ratio between neighbouring pyramid levels and workingScale the ratio of
// the matching size to the input; flow vectors are divided by the same factors on the way back up.
// Raising either means more pixels to sweep.
template <bool kReserved, int kInitialSearch>
PixelSearchFlow<kReserved, kInitialSearch>::PixelSearchFlow()
    : levelScale(0.9f),
      smoothnessWeight(0.001f),
      verticalFlowWeight(0.01f),
      horizontalFlowWeight(0.01f),
      descentStep(0.5f),
      workingScale(0.5f) {}

// Validates first, because the later steps index the images without checking. The previous images
// are prepared without pyramids, since only their small colour copies are compared, and at I0's
// working size, so that frames of another size can still be compared pixel by pixel. Without a
// previous flow the motion list stays empty and is not indexed.
template <bool kReserved, int kInitialSearch>
void PixelSearchFlow<kReserved, kInitialSearch>::computeOpticalFlow(
    const cv::Mat& I0BGRA, const cv::Mat& I1BGRA, const cv::Mat& previousFlow,
    const cv::Mat& previousI0BGRA, const cv::Mat& previousI1BGRA, cv::Mat& flow,
    DirectionHint hint) {
  checkInputs(I0BGRA, I1BGRA, previousFlow, previousI0BGRA, previousI1BGRA);
  const FlowImage image0 = prepareImage(I0BGRA);
  const FlowImage image1 = prepareImage(I1BGRA);
  std::vector<cv::Mat> motion;
  if (!previousFlow.empty()) {
    motion = motionPyramid(image0, prepareImage(previousI0BGRA, false, image0.small.size()),
                           image1, prepareImage(previousI1BGRA, false, image0.small.size()));
  }
  computeOpticalFlow(image0, image1, previousFlow, motion, flow, hint);
}

// The casts truncate, so 101 pixels at half scale become 50. checkInputs and prepareImage both use
// this function, which makes the size that is validated the size that is used.
template <bool kReserved, int kInitialSearch>
cv::Size PixelSearchFlow<kReserved, kInitialSearch>::workingSizeOf(const cv::Size& size) const {
  return cv::Size(static_cast<int>(float(size.width) * workingScale),
                  static_cast<int>(float(size.height) * workingScale));
}

template <bool kReserved, int kInitialSearch>
void PixelSearchFlow<kReserved, kInitialSearch>::checkInputs(const cv::Mat& I0BGRA,
                                                             const cv::Mat& I1BGRA,
                                                             const cv::Mat& previousFlow,
                                                             const cv::Mat& previousI0BGRA,
                                                             const cv::Mat& previousI1BGRA) const {
  validateInputs(I0BGRA, I1BGRA, previousFlow, previousI0BGRA, previousI1BGRA,
                 workingSizeOf(I0BGRA.size()));
}

// An empty workingSize means the size derived from the image itself. With matching false only size
// and small are filled, which is enough for motionPyramid but not for the level loop.
template <bool kReserved, int kInitialSearch>
FlowImage PixelSearchFlow<kReserved, kInitialSearch>::prepareImage(const cv::Mat& bgra,
                                                                   bool matching,
                                                                   cv::Size workingSize) const {
  FlowImage out;
  out.size = bgra.size();
  if (workingSize.empty()) workingSize = workingSizeOf(bgra.size());
  cv::resize(bgra, out.small, workingSize, 0, 0, cv::INTER_CUBIC);
  if (!matching) return out;
  cv::Mat grey, alpha;
  toGreyAndAlpha(out.small, grey, alpha);
  // Only grey is blurred; alpha stays as resized, so the gates and weights see unsmoothed
  // coverage.
  cv::GaussianBlur(grey, grey, kGreyBlurKernel, kGreyBlurSigma);
  // buildPyramid picks its sizes from the image dimensions alone, so grey and alpha get the same
  // number of levels with matching sizes, and index k means the same scale in both.
  out.grey = buildPyramid(grey);
  out.alpha = buildPyramid(alpha);
  out.gradX.resize(out.grey.size());
  out.gradY.resize(out.grey.size());
  for (size_t k = 0; k < out.grey.size(); ++k) gradients(out.grey[k], out.gradX[k], out.gradY[k]);
  return out;
}

template <bool kReserved, int kInitialSearch>
std::vector<cv::Mat> PixelSearchFlow<kReserved, kInitialSearch>::motionPyramid(
    const FlowImage& I0, const FlowImage& previousI0, const FlowImage& I1,
    const FlowImage& previousI1) const {
  // The map has the working size, so its levels line up with those of the grey pyramids and of the
  // resized previous flow.
  return buildPyramid(motionMap(I0.small, previousI0.small, I1.small, previousI1.small));
}

// Both prepared images need the same working size, because their levels are paired by index. When
// previousFlow is not empty, motion has to hold one map for each level.
template <bool kReserved, int kInitialSearch>
void PixelSearchFlow<kReserved, kInitialSearch>::computeOpticalFlow(
    const FlowImage& I0, const FlowImage& I1, const cv::Mat& previousFlow,
    const std::vector<cv::Mat>& motion, cv::Mat& flow, DirectionHint hint) const {
  const cv::Size workingSize = I0.small.size();
  const bool usePrior = !previousFlow.empty();
  std::vector<cv::Mat> pyramidPreviousFlow;
  if (usePrior) {
    cv::Mat previousFlowS;
    cv::resize(previousFlow, previousFlowS, workingSize, 0, 0, cv::INTER_CUBIC);
    // Resizing changes the grid but not the vectors, so they are scaled separately: from 1000 rows
    // to 500 a displacement of 8 becomes 4. The ratio of the rows is applied to both components.
    previousFlowS.convertTo(previousFlowS, -1, float(previousFlowS.rows) / float(previousFlow.rows));
    pyramidPreviousFlow = buildPyramid(previousFlowS);
    // Flow values are in pixels of their own level.
    for (cv::Mat& level : pyramidPreviousFlow) {
      // A vector of 4 on a level of 500 rows becomes 3.6 on the next one of 450 rows. Each factor
      // is taken against level 0, which itself is multiplied by 1.
      level.convertTo(level, -1, float(level.rows) / float(pyramidPreviousFlow[0].rows));
    }
  }

  cv::Mat levelFlow;
  // levelFlow is empty only on the first pass, so zero filling and the seed search happen at the
  // coarsest level alone; finer levels start from the enlarged result.
  for (int k = static_cast<int>(I0.grey.size()) - 1; k >= 0; --k) {
    patchMatchPropagationAndSearch(I0.grey[k], I1.grey[k], I0.alpha[k], I1.alpha[k],
                                   I0.gradX[k], I0.gradY[k], I1.gradX[k], I1.gradY[k],
                                   levelFlow, hint);
    // Blending comes before the enlargement, so the next finer level starts its sweeps from the
    // already steadied flow.
    if (usePrior) blendTemporalPrior(levelFlow, pyramidPreviousFlow[k], motion[k]);
    if (k > 0) {
      cv::Mat finer;
      // The size is read from the finer level instead of being computed, because the rounding in
      // buildPyramid cannot be undone by dividing. The vectors then grow by 1 / 0.9, so 9 becomes
      // 10.
      cv::resize(levelFlow, finer, I0.grey[k - 1].size(), 0, 0, cv::INTER_CUBIC);
      finer.convertTo(levelFlow, -1, 1.0f / levelScale);
    }
  }

  // A new matrix, so that earlier copies of `flow` keep their values.
  cv::Mat result;
  cv::resize(levelFlow, result, I0.size, 0, 0, cv::INTER_LINEAR);
  // A displacement of 3.5 at half size is 7 pixels at full size.
  result.convertTo(result, -1, 1.0f / workingScale);
  cv::GaussianBlur(result, result, kOutputBlurKernel, kOutputBlurSigma);
  // This is the only write to flow, after the last read of previousFlow, so a caller may pass the
  // same matrix as both.
  flow = result;
}

// Level 0 shares its pixel data with the argument, since copying a cv::Mat copies only the header.
// An image too small to shrink yields a single level, so the result is never empty.
template <bool kReserved, int kInitialSearch>
std::vector<cv::Mat> PixelSearchFlow<kReserved, kInitialSearch>::buildPyramid(
    const cv::Mat& image) const {
  std::vector<cv::Mat> pyramid;
  pyramid.push_back(image);
  while (pyramid.size() < kMaxLevels) {
    // This reference points into the vector and may dangle after push_back, so it is fetched anew
    // on each pass and not used after the push.
    const cv::Mat& previous = pyramid.back();
    // Adding 0.5 before the cast rounds to nearest: 100, 90, 81, 73. A width of 28 still gives a
    // level of 25, whose successor of 23 ends the pyramid.
    const int width = static_cast<int>(float(previous.cols) * levelScale + 0.5f);
    if (width < kMinLevelSize) break;
    const int height = static_cast<int>(float(previous.rows) * levelScale + 0.5f);
    if (height < kMinLevelSize) break;
    cv::Mat next;
    cv::resize(previous, next, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    pyramid.push_back(next);
  }
  return pyramid;
}

// Derives the gradient maps itself for callers that hold only grey and alpha, then hands over to
// the overload below.
template <bool kReserved, int kInitialSearch>
void PixelSearchFlow<kReserved, kInitialSearch>::patchMatchPropagationAndSearch(
    const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& alpha0, const cv::Mat& alpha1,
    cv::Mat& flow, DirectionHint hint) const {
  cv::Mat I0x, I0y, I1x, I1y;
  gradients(I0, I0x, I0y);
  gradients(I1, I1x, I1y);
  patchMatchPropagationAndSearch(I0, I1, alpha0, alpha1, I0x, I0y, I1x, I1y, flow, hint);
}

template <bool kReserved, int kInitialSearch>
void PixelSearchFlow<kReserved, kInitialSearch>::patchMatchPropagationAndSearch(
    const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& alpha0, const cv::Mat& alpha1,
    const cv::Mat& I0x, const cv::Mat& I0y, const cv::Mat& I1x, const cv::Mat& I1y,
    cv::Mat& flow, DirectionHint hint) const {
  // An unknown direction leaves the flow at zero, so the sweeps then start from no motion at all.
  if (flow.empty()) {
    flow = cv::Mat(I0.size(), CV_32FC2, cv::Scalar::all(0));
    if constexpr (kUsesInitialSearch) {
      if (hint != UNKNOWN) adjustInitialFlow(I0, I1, alpha0, alpha1, flow, hint);
    }
  }

  // The reference for the smoothness term stays fixed for the whole level.
  cv::Mat blurredFlow;
  cv::GaussianBlur(flow, blurredFlow, kFlowBlurKernel, kFlowBlurSigma);

  // The terms point at the gradient maps and at blurredFlow, not at flow, so the median filter may
  // rewrite flow between the sweeps without upsetting them.
  const ErrorTerms terms = errorTermsOf(I0, I0x, I0y, I1x, I1y, blurredFlow, smoothnessWeight,
                                        verticalFlowWeight, horizontalFlowWeight);
  auto passesGate = [&](int x, int y) {
    // I1's alpha is read at the same position as I0's, not at the displaced match point. Pixels
    // that fail are not refined, but neighbours may still copy their vectors.
    return alpha0.ptr<float>(y)[x] > kAlphaGate && alpha1.ptr<float>(y)[x] > kAlphaGate;
  };

  // Going right and down, the left and upper neighbours have already been refined, so matches
  // spread in that direction.
  for (int y = 0; y < I0.rows; ++y) {
    for (int x = 0; x < I0.cols; ++x) {
      if (passesGate(x, y)) refinePixel(terms, descentStep, flow, x, y, x - 1, y - 1);
    }
  }
  // Removes isolated outliers before the backward sweep can pass them on.
  medianBlurFlow(flow);

  // The reversed order lets matches spread left and up, which the first sweep cannot do.
  for (int y = I0.rows - 1; y >= 0; --y) {
    for (int x = I0.cols - 1; x >= 0; --x) {
      if (passesGate(x, y)) refinePixel(terms, descentStep, flow, x, y, x + 1, y + 1);
    }
  }
  medianBlurFlow(flow);

  lowAlphaFlowDiffusion(alpha0, alpha1, flow);
}

// Evaluates one displacement with the same formula as the sweeps. I0 contributes only its width;
// the match itself is judged on the gradient maps.
template <bool kReserved, int kInitialSearch>
float PixelSearchFlow<kReserved, kInitialSearch>::errorFunction(
    const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& alpha0, const cv::Mat& alpha1,
    const cv::Mat& I0x, const cv::Mat& I0y, const cv::Mat& I1x, const cv::Mat& I1y, int x,
    int y, const cv::Mat& flow, const cv::Mat& blurredFlow, const cv::Point2f& flowDir) const {
  const ErrorTerms terms = errorTermsOf(I0, I0x, I0y, I1x, I1y, blurredFlow, smoothnessWeight,
                                        verticalFlowWeight, horizontalFlowWeight);
  return levelError(terms, x, y, flowDir.x, flowDir.y);
}

// currErr has to be the error of the vector stored in flow at (x, y). The differences are divided
// by 0.001, so a value that is off by 0.001 shifts both components by 1.
template <bool kReserved, int kInitialSearch>
cv::Point2f PixelSearchFlow<kReserved, kInitialSearch>::errorGradient(
    const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& alpha0, const cv::Mat& alpha1,
    const cv::Mat& I0x, const cv::Mat& I0y, const cv::Mat& I1x, const cv::Mat& I1y, int x,
    int y, const cv::Mat& flow, const cv::Mat& blurredFlow, float currErr) const {
  const ErrorTerms terms = errorTermsOf(I0, I0x, I0y, I1x, I1y, blurredFlow, smoothnessWeight,
                                        verticalFlowWeight, horizontalFlowWeight);
  return levelErrorGradient(terms, x, y, flow.at<cv::Point2f>(y, x), currErr);
}

// Pixels that were weakly covered, and so skipped by the sweeps, take their flow from the
// surroundings. The blurred copy is made first, so the in-place writes do not feed back into it.
template <bool kReserved, int kInitialSearch>
void PixelSearchFlow<kReserved, kInitialSearch>::lowAlphaFlowDiffusion(const cv::Mat& alpha0,
                                                                       const cv::Mat& alpha1,
                                                                       cv::Mat& flow) const {
  cv::Mat blurred;
  cv::GaussianBlur(flow, blurred, kFlowBlurKernel, kFlowBlurSigma);
  for (int y = 0; y < flow.rows; ++y) {
    cv::Point2f* f = flow.ptr<cv::Point2f>(y);
    const cv::Point2f* b = blurred.ptr<cv::Point2f>(y);
    const float* a0 = alpha0.ptr<float>(y);
    const float* a1 = alpha1.ptr<float>(y);
    for (int x = 0; x < flow.cols; ++x) {
      // With both alphas at 1 the weight is 0 and the vector stays; with both at 0.5 it is 0.75,
      // three quarters of the blurred flow.
      const float w = 1.0f - a0[x] * a1[x];
      f[x] = f[x] * (1.0f - w) + b[x] * w;
    }
  }
}

template <bool kReserved, int kInitialSearch>
void PixelSearchFlow<kReserved, kInitialSearch>::adjustInitialFlow(
    const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& alpha0, const cv::Mat& alpha1,
    cv::Mat& flow, DirectionHint hint) const {
  // Match brightness of I1 to I0 over the pixels both can use.
  cv::Mat weighted0, weighted1;
  // Both sums carry the product of the two alphas, so they cover the same pixels with the same
  // weights and their ratio reflects brightness instead of coverage.
  cv::multiply(I0, alpha0, weighted0);
  cv::multiply(weighted0, alpha1, weighted0);
  cv::multiply(I1, alpha0, weighted1);
  cv::multiply(weighted1, alpha1, weighted1);
  const float sum0 = static_cast<float>(cv::sum(weighted0)[0]);
  const float sum1 = static_cast<float>(cv::sum(weighted1)[0]);
  // Sums of 600 and 500 give a factor of 1.2. If I1 is black wherever both alphas count, the
  // factor is infinite or NaN, as are the patch errors; no candidate then compares lower and the
  // seeds stay zero.
  const float brightnessRatio = sum0 / sum1;
  cv::Mat I1Adjusted;
  I1.convertTo(I1Adjusted, -1, brightnessRatio);

  const cv::Rect box = computeSearchBox(hint);
  // No candidates: every pixel would keep its zero displacement.
  if (box.width <= 0 || box.height <= 0) return;

  // The scalar search, used near the borders and wherever four lanes do not fit. Candidates
  // centred outside I1 are skipped, while patches that merely overhang an edge are left to
  // computePatchError.
  auto seedPixel = [&](int x, int y, cv::Point2f& seed) {
    const float stayError = computePatchError(I0, alpha0, x, y, I1Adjusted, alpha1, x, y);
    cv::Point best(x, y);
    float bestError = kSearchAcceptance * stayError;
    for (int offsetY = box.y; offsetY < box.y + box.height; ++offsetY) {
      const int targetY = y + offsetY;
      if (targetY < 0) continue;
      for (int offsetX = box.x; offsetX < box.x + box.width; ++offsetX) {
        const int targetX = x + offsetX;
        if (targetX < 0 || targetX >= I1.cols || targetY >= I1.rows) continue;
        const float error =
            computePatchError(I0, alpha0, x, y, I1Adjusted, alpha1, targetX, targetY);
        if (error < bestError) {
          best = cv::Point(targetX, targetY);
          bestError = error;
        }
      }
    }
    seed = cv::Point2f(float(best.x - x), float(best.y - y));
  };

  // Where the patches of a pixel and of all its candidates lie whole inside
  // both images, four neighbouring pixels are searched at once.
  const int cols = std::min(I0.cols, I1.cols);
  const int rows = std::min(I0.rows, I1.rows);
  // The reaches add the patch radius to the furthest offset on each side. For RIGHT they are 2
  // left, 7 right, 3 up and 3 down, so with 100 columns the last group of four may start at 89,
  // and its furthest tap is column 99.
  const int reachLeft = kPatchRadius - std::min(0, box.x);
  const int reachRight = kPatchRadius + std::max(0, box.x + box.width - 1);
  const int reachUp = kPatchRadius - std::min(0, box.y);
  const int reachDown = kPatchRadius + std::max(0, box.y + box.height - 1);
  for (int y = 0; y < I0.rows; ++y) {
    const float* a0 = alpha0.ptr<float>(y);
    cv::Point2f* f = flow.ptr<cv::Point2f>(y);
    const bool wholeRow = kSeedLanes > 1 && y >= reachUp && y + reachDown < rows;
    // The header has no increment because a pass advances by four pixels or by one. A row
    // therefore starts with single pixels, goes on in groups and ends with single pixels again.
    for (int x = 0; x < I0.cols;) {
      if (wholeRow && x >= reachLeft && x + kSeedLanes - 1 + reachRight < cols) {
        seedLanes(I0, alpha0, I1Adjusted, alpha1, box, x, y, a0 + x, f + x);
        x += kSeedLanes;
        continue;
      }
      if (a0[x] > kSearchAlphaGate) seedPixel(x, y, f[x]);
      ++x;
    }
  }
}

// The boxes hold offsets, with the far end exclusive: RIGHT covers dx 0 to 5 and dy -1 to 1, 18
// candidates. Any other hint yields an empty box, on which adjustInitialFlow returns early.
template <bool kReserved, int kInitialSearch>
cv::Rect PixelSearchFlow<kReserved, kInitialSearch>::computeSearchBox(DirectionHint hint) const {
  switch (hint) {
    case RIGHT:
      return cv::Rect(0, -1, 6, 3);
    case DOWN:
      return cv::Rect(-1, 0, 3, 6);
    case LEFT:
      return cv::Rect(-5, -1, 6, 3);
    case UP:
      return cv::Rect(-1, -5, 3, 6);
    default:
      LLOG(ERROR) << "unexpected direction " << static_cast<int>(hint);
      return cv::Rect(0, 0, 0, 0);
  }
}

// Sums the absolute grey differences over a 5 by 5 patch, divides by the summed alpha products and
// raises the result with distance. With 25 differences of 0.02 and full alpha that is 0.5 / 25 =
// 0.02; an offset of (3, 4) is 5 pixels long and doubles it to 0.04. Thin coverage makes the
// divisor smaller and the error larger.
template <bool kReserved, int kInitialSearch>
float PixelSearchFlow<kReserved, kInitialSearch>::computePatchError(
    const cv::Mat& i0, const cv::Mat& alpha0, int i0x, int i0y, const cv::Mat& i1,
    const cv::Mat& alpha1, int i1x, int i1y) const {
  float difference = 0.0f;
  float weight = 0.0f;
  const bool inside = i0x >= kPatchRadius && i0x + kPatchRadius < i0.cols &&
                      i0y >= kPatchRadius && i0y + kPatchRadius < i0.rows &&
                      i1x >= kPatchRadius && i1x + kPatchRadius < i1.cols &&
                      i1y >= kPatchRadius && i1y + kPatchRadius < i1.rows;
  if (inside) {
    // Both patches whole: the same sums without the edge checks.
    for (int i = -kPatchRadius; i <= kPatchRadius; ++i) {
      const float* g0 = i0.ptr<float>(i0y + i) + i0x;
      const float* a0 = alpha0.ptr<float>(i0y + i) + i0x;
      const float* g1 = i1.ptr<float>(i1y + i) + i1x;
      const float* a1 = alpha1.ptr<float>(i1y + i) + i1x;
      for (int j = -kPatchRadius; j <= kPatchRadius; ++j) {
        difference += std::fabs(g0[j] - g1[j]);
        weight += a0[j] * a1[j];
      }
    }
  }
  // Taps outside i0 drop out of both sums, while those outside i1 are moved to its nearest edge
  // pixel. At the corner (0, 0) of i0, 9 of the 25 taps remain.
  for (int i = -kPatchRadius; i <= kPatchRadius && !inside; ++i) {
    const int y0 = i0y + i;
    if (y0 < 0 || y0 >= i0.rows) continue;
    const int y1 = clampInt(i1y + i, 0, i1.rows - 1);
    const float* g0 = i0.ptr<float>(y0);
    const float* a0 = alpha0.ptr<float>(y0);
    const float* g1 = i1.ptr<float>(y1);
    const float* a1 = alpha1.ptr<float>(y1);
    for (int j = -kPatchRadius; j <= kPatchRadius; ++j) {
      const int x0 = i0x + j;
      if (x0 < 0 || x0 >= i0.cols) continue;
      const int x1 = clampInt(i1x + j, 0, i1.cols - 1);
      difference += std::fabs(g0[x0] - g1[x1]);
      weight += a0[x0] * a1[x1];
    }
  }
  const int dx = i1x - i0x;
  const int dy = i1y - i0y;
  const float distance = static_cast<float>(std::sqrt(double(dx * dx + dy * dy)));
  // patchErrorLanes repeats this arithmetic in the same order; a change to one has to be made in
  // the other, or results would depend on which path a pixel takes.
  return (distance / kPatchDistanceDivisor + 1.0f) * (difference / weight);
}

// The member definitions live in this source file, so only variants instantiated here can be
// linked from elsewhere. A new one needs a line here as well as a name in makeOpticalFlowByName.
template class PixelSearchFlow<false, 0>;
template class PixelSearchFlow<false, 20>;

}  // namespace optical_flow
}  // namespace vlq
