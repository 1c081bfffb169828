/*
 * Warps one image along a flow and blends two warped views, in a simple and a lazy variant. The
 * simple pair works by column: the warp ramps the flow across the width and the blend fades from
 * left to right in the middle half. The lazy blend instead weighs each pixel by the alphas and
 * flow magnitudes that renderLazySynthView produced. In both blends a zero alpha means that the
 * view has nothing at that pixel.
 */
#include "opticalFlow/optical_flow/SynthViewUtil.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace vlq {
namespace optical_flow {
namespace SynthViewUtil {

namespace {
// Views that agree in alpha at or below this (of 1) are left transparent.
constexpr float kLazyAlphaThreshold = 0.1f;
// The exponents it is used with are not negative, so their exponentials already sum to at least 2
// and this barely changes the result.
constexpr double kEpsilon = 0.00001;
}  // namespace

// Here t only picks the ramp's direction; the share of flow comes from the column. Up to 0.5 the
// left edge stays put and the right edge moves by the full flow; above 0.5 it is the reverse. The
// flow must have the image's size.
cv::Mat generateSynthViewSimpleCvRemap(const cv::Mat& image, const cv::Mat& flow, double t) {
  const int width = image.cols;
  const bool reversed = t > 0.5;
  cv::Mat warpMap(image.size(), CV_32FC2);
  for (int y = 0; y < image.rows; ++y) {
    const cv::Point2f* f = flow.ptr<cv::Point2f>(y);
    cv::Point2f* m = warpMap.ptr<cv::Point2f>(y);
    for (int x = 0; x < width; ++x) {
      const float ramp = float(x) / float(width - 1);
      const float applied = reversed ? 1.0f - ramp : ramp;
      m[x] = cv::Point2f(float(x) + applied * f[x].x, float(y) + applied * f[x].y);
    }
  }
  cv::Mat warped;
  // Samples from outside the image come back with zero alpha, which combineSynthViews treats as
  // absent.
  cv::remap(image, warped, warpMap, cv::noArray(), cv::INTER_CUBIC, cv::BORDER_CONSTANT,
            cv::Scalar(0, 0, 0, 0));
  return warped;
}

// Reads neither the weights nor the flows. Where both views have alpha but one is pure black, the
// other is taken outright, so black areas do not darken the mix.
cv::Mat combineSynthViews(const cv::Mat& imageL, float, const cv::Mat& imageR, float,
                          const cv::Mat& /*flowLtoR*/, const cv::Mat& /*flowRtoL*/) {
  const int width = imageL.cols;
  cv::Mat combined(imageL.size(), CV_8UC4);
  for (int y = 0; y < imageL.rows; ++y) {
    const cv::Vec4b* l = imageL.ptr<cv::Vec4b>(y);
    const cv::Vec4b* r = imageR.ptr<cv::Vec4b>(y);
    cv::Vec4b* out = combined.ptr<cv::Vec4b>(y);
    for (int x = 0; x < width; ++x) {
      const cv::Vec4b& cl = l[x];
      const cv::Vec4b& cr = r[x];
      const bool lBlack = cl[0] == 0 && cl[1] == 0 && cl[2] == 0;
      const bool rBlack = cr[0] == 0 && cr[1] == 0 && cr[2] == 0;
      if (cl[3] == 0 && cr[3] == 0) {
        out[x] = cv::Vec4b(0, 0, 0, 0);
      } else if (cl[3] != 0 && cr[3] == 0) {
        out[x] = cv::Vec4b(cl[0], cl[1], cl[2], 255);
      } else if (cr[3] != 0 && rBlack) {
        out[x] = cv::Vec4b(cl[0], cl[1], cl[2], 255);
      } else if (cl[3] == 0 || lBlack) {
        out[x] = cv::Vec4b(cr[0], cr[1], cr[2], 255);
      } else {
        // For a width of 400 the left weight is 1 up to column 100, 0.5 at 200 and 0 from 300 on.
        const float weightL = std::clamp(
            1.0f - float(x - width / 4) / float(width / 2), 0.0f, 1.0f);
        cv::Vec4b mixed;
        for (int c = 0; c < 3; ++c) {
          mixed[c] = static_cast<uchar>(
              static_cast<int>(float(cr[c]) * (1.0f - weightL) + float(cl[c]) * weightL));
        }
        mixed[3] = 255;
        out[x] = mixed;
      }
    }
  }
  return combined;
}

cv::Mat combineLazyViews(const cv::Mat& imageL, const cv::Mat& imageR, const cv::Mat& flowMagL,
                         const cv::Mat& flowMagR, int, int) {
  const int width = imageL.cols;
  cv::Mat combined(imageL.size(), CV_8UC4);
  for (int y = 0; y < imageL.rows; ++y) {
    const cv::Vec4b* l = imageL.ptr<cv::Vec4b>(y);
    const cv::Vec4b* r = imageR.ptr<cv::Vec4b>(y);
    const float* magL = flowMagL.ptr<float>(y);
    const float* magR = flowMagR.ptr<float>(y);
    cv::Vec4b* out = combined.ptr<cv::Vec4b>(y);
    for (int x = 0; x < width; ++x) {
      const cv::Vec4b& cl = l[x];
      const cv::Vec4b& cr = r[x];
      const int alphaL = cl[3];
      const int alphaR = cr[3];
      // Used only where at least one view is empty: a lone alpha of 26 (0.102) becomes opaque, 25
      // (0.098) transparent.
      const uchar alpha =
          float(std::max(alphaL, alphaR)) / 255.0f > kLazyAlphaThreshold ? 255 : 0;
      if (alphaL == 0) {
        out[x] = alphaR != 0 ? cv::Vec4b(cr[0], cr[1], cr[2], alpha) : cv::Vec4b(0, 0, 0, alpha);
        continue;
      }
      // With both one-sided cases gone, the alpha sum divided by below cannot be zero.
      if (alphaR == 0) {
        out[x] = cv::Vec4b(cl[0], cl[1], cl[2], alpha);
        continue;
      }
      const float pL = magL[x] / float(width);
      const float pR = magR[x] / float(width);
      const float weightL = float(alphaL) / float(alphaL + alphaR);
      const float weightR = float(alphaR) / float(alphaL + alphaR);
      const int colourDifference = std::abs(int(cl[0]) - int(cr[0])) +
                                   std::abs(int(cl[1]) - int(cr[1])) +
                                   std::abs(int(cl[2]) - int(cr[2]));
      // Equal colours give 0, a plain alpha mix; a summed difference of 51 gives tanh(2), about
      // 0.96, so the sharper exponential weights take over.
      const float disagreement = std::tanh(10.0f * float(colourDifference) / 255.0f);
      // Pushes the mix towards one view to limit ghosting: alphas 191 and 63 without flow give
      // exponents of about 7.5 and 2.5, hence over 99% left. A flow of 5% of the width doubles its
      // view's exponent.
      const double expL = std::exp(double((20.0f * pL + 1.0f) * 10.0f * weightL));
      const double expR = std::exp(double((20.0f * pR + 1.0f) * 10.0f * weightR));
      const double expSum = expL + expR + kEpsilon;
      const double factorL = (expL / expSum) * disagreement + weightL * (1.0f - disagreement);
      const double factorR = (expR / expSum) * disagreement + weightR * (1.0f - disagreement);
      cv::Vec4b mixed;
      for (int c = 0; c < 3; ++c) {
        mixed[c] = cv::saturate_cast<uchar>(
            static_cast<int>(double(cl[c]) * factorL + double(cr[c]) * factorR));
      }
      mixed[3] = 255;
      out[x] = mixed;
    }
  }
  return combined;
}

}  // namespace SynthViewUtil
}  // namespace optical_flow
}  // namespace vlq
