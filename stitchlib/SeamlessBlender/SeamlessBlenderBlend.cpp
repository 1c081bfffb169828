// The per-image half of the CPU seamless blender: seam lines, optical flow
// across every seam, flow-corrected band maps and the weighted blend.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "Dewarp.h"
#include "RowBands.h"
#include "SeamlessBlender/BlendInputs.h"
#include "SeamlessBlender/PerIndexThreads.h"
#include "SeamlessBlender/SeamlessBlenderImpl.h"
#include "Transform.h"
#include "llog.h"
#include "opticalFlow/optical_flow/SynthViewGeneratorAsymmetricFlow.h"

namespace vlq {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

void SeamlessBlenderImpl::setRotation(cv::InputArray rot) {
  blend_inputs::takeRotation(rot, rotation, "seamless blender");
}

bool SeamlessBlenderImpl::checkBlendInputs(cv::InputArray images,
                                           std::vector<cv::Mat>& lensImages) const {
  if (sphereRects.empty() || static_cast<int>(sphereRects.size()) != circleNum) {
    LLOG(ERROR) << "seamless blender: blend before a successful init";
    return false;
  }
  return blend_inputs::collectLensImages(images, circleNum, inWidth, inHeight, true,
                                         "seamless blender", lensImages);
}

bool SeamlessBlenderImpl::prepareOutput(cv::InputOutputArray output, cv::Mat& region) {
  return blend_inputs::prepareRegion(output, outROI, outWidth, outHeight, "seamless blender",
                                     region);
}

void SeamlessBlenderImpl::makeLineImages(int s, const std::vector<cv::Mat>& images) {
  const int l = s, r = (s + 1) % circleNum;
  cv::Mat leftLine = leftLineImage(lineRects[s]);
  cv::Mat rightLine = rightLineImage(lineRects[s]);
  cv::Mat leftMap = rightFisheye2LineMap(lineRects[l]);
  cv::Mat rightMap = leftFisheye2LineMap(lineRects[r]);
  Dewarp::getImage(images[l].data, leftLine.data, leftMap.ptr<float>(), inWidth[l],
                   inHeight[l], lineWidth, lineHeight, images[l].channels(), 4);
  Dewarp::getImage(images[r].data, rightLine.data, rightMap.ptr<float>(), inWidth[r],
                   inHeight[r], lineWidth, lineHeight, images[r].channels(), 4);
}

void SeamlessBlenderImpl::rebuildBandMaps(int s) {
  const int l = s, r = (s + 1) % circleNum;
  cv::Mat lMap = rightSphereMap(sphereRects[l]);
  getLineSphereMap(rightFisheye2LineMap(lineRects[l]), flowRtoL(lineRects[s]),
                   rightSphereAlpha(sphereRects[l]), rightLine2SphereMap, lMap, 0, 2);
  cv::Mat rMap = leftSphereMap(sphereRects[r]);
  getLineSphereMap(leftFisheye2LineMap(lineRects[r]), flowLtoR(lineRects[s]),
                   leftSphereAlpha(sphereRects[r]), leftLine2SphereMap, rMap, 0, 2);
}

void SeamlessBlenderImpl::seamStep(int s, const std::vector<cv::Mat>& images) {
  makeLineImages(s, images);
  cv::Mat leftLine = leftLineImage(lineRects[s]);
  cv::Mat rightLine = rightLineImage(lineRects[s]);
  cv::Mat ltor = flowLtoR(lineRects[s]);
  cv::Mat rtol = flowRtoL(lineRects[s]);
  getOpticalFlow(leftLine, rightLine, ltor, rtol);
  rebuildBandMaps(s);
}

void SeamlessBlenderImpl::frameSeamStep(int s, const std::vector<cv::Mat>& images) {
  cv::Mat prevLeft = leftLineImage(lineRects[s]).clone();
  cv::Mat prevRight = rightLineImage(lineRects[s]).clone();
  makeLineImages(s, images);
  cv::Mat prevFlowLtoR = flowLtoR(lineRects[s]).clone();
  cv::Mat prevFlowRtoL = flowRtoL(lineRects[s]).clone();
  cv::Mat leftLine = leftLineImage(lineRects[s]);
  cv::Mat rightLine = rightLineImage(lineRects[s]);
  cv::Mat ltor = flowLtoR(lineRects[s]);
  cv::Mat rtol = flowRtoL(lineRects[s]);
  getOpticalFlow(leftLine, rightLine, ltor, rtol, prevLeft, prevRight, prevFlowLtoR,
                 prevFlowRtoL);
  rebuildBandMaps(s);
}

namespace {

void toBgra(cv::Mat& image) {
  if (image.type() == CV_8UC3) cv::cvtColor(image, image, cv::COLOR_BGR2BGRA);
}

}  // namespace

void SeamlessBlenderImpl::getOpticalFlow(cv::Mat& left, cv::Mat& right, cv::Mat& outLtoR,
                                         cv::Mat& outRtoL) {
  auto generator =
      std::make_unique<optical_flow::SynthViewGeneratorAsymmetricFlow>("pixel_search_20");
  toBgra(left);
  toBgra(right);
  generator->prepare(left, right);
  generator->getFlowLtoR().copyTo(outLtoR);
  generator->getFlowRtoL().copyTo(outRtoL);
}

void SeamlessBlenderImpl::getOpticalFlow(cv::Mat& left, cv::Mat& right, cv::Mat& outLtoR,
                                         cv::Mat& outRtoL, cv::Mat& prevLeft,
                                         cv::Mat& prevRight, cv::Mat& prevFlowLtoR,
                                         cv::Mat& prevFlowRtoL) {
  auto generator =
      std::make_unique<optical_flow::SynthViewGeneratorAsymmetricFlow>("pixel_search_20");
  toBgra(left);
  toBgra(right);
  toBgra(prevLeft);
  toBgra(prevRight);
  generator->prepare(left, right, prevFlowLtoR, prevFlowRtoL, prevLeft, prevRight);
  generator->getFlowLtoR().copyTo(outLtoR);
  generator->getFlowRtoL().copyTo(outRtoL);
}

void SeamlessBlenderImpl::getLineSphereMap(const cv::Mat& fisheye2Line, const cv::Mat& flow,
                                           const cv::Mat& alpha, const cv::Mat& line2Sphere,
                                           cv::Mat& finalMap, int, int threads) {
  const int lw = lineWidth, lh = lineHeight;
  const float maxX = static_cast<float>(lw - 1), maxY = static_cast<float>(lh - 1);
  const float* flowData = flow.ptr<float>();
  const float* lineMap = fisheye2Line.ptr<float>();
  runRowBands(mapHeight, threads, [&](int begin, int end) {
    for (int i = begin; i < end; ++i) {
      const float* a = alpha.ptr<float>(i);
      const float* pos = line2Sphere.ptr<float>(i);
      float* o = finalMap.ptr<float>(i);
      for (int j = 0; j < mapWidth; ++j) {
        const float w = a[j];
        if (!(w > 0.0f && w < 1.0f)) continue;
        const float x = pos[2 * j], y = pos[2 * j + 1];
        float f[2];
        Transform::slerpFloat(flowData, x, y, f, lw, lh, 2);
        float xs = x + (1.0f - w) * f[0];
        float ys = y + (1.0f - w) * f[1];
        if (!(xs >= 0.0f)) xs = 0.0f;
        if (xs > maxX) xs = maxX;
        if (!(ys >= 0.0f)) ys = 0.0f;
        if (ys > maxY) ys = maxY;
        Transform::slerpFloat(lineMap, xs, ys, o + 2 * j, lw, lh, 2);
      }
    }
  });
}

bool SeamlessBlenderImpl::alphaBlend(const std::vector<cv::Mat>& images, cv::Mat& region,
                                     int threads) {
  const int n = circleNum;
  const int mw = mapWidth, mh = mapHeight;
  const float sx = static_cast<float>(mapWidth) / static_cast<float>(outWidth);
  const float sy = static_cast<float>(mapHeight) / static_cast<float>(outHeight);
  std::vector<const float*> la(n), ra(n), lm(n), rm(n);
  std::vector<const uchar*> support(n);
  for (int k = 0; k < n; ++k) {
    support[k] = lensSupport.ptr<uchar>(k * mh);
    la[k] = leftSphereAlpha.ptr<float>(k * mh);
    ra[k] = rightSphereAlpha.ptr<float>(k * mh);
    lm[k] = leftSphereMap.ptr<float>(k * mh);
    rm[k] = rightSphereMap.ptr<float>(k * mh);
  }
  const float* dirs = sphereMap.ptr<float>();
  const bool rotate = rotation.data != nullptr && !rotation.empty();

  runRowBands(outHeight, threads, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      uchar* out = region.ptr<uchar>(r);
      for (int c = 0; c < outWidth; ++c) {
        float x = c * sx, y = r * sy;
        if (rotate) {
          float p[3];
          Transform::slerpFloat(dirs, x, y, p, mw, mh, 3);
          const float len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
          p[0] /= len;
          p[1] /= len;
          p[2] /= len;
          float q[3];
          for (int row = 0; row < 3; ++row) {
            const float* m = rotation.ptr<float>(row);
            q[row] = m[0] * p[0] + m[1] * p[1] + m[2] * p[2];
          }
          // A float rotation can push |q2| a rounding step past 1 at the poles.
          const float theta = std::acos(std::clamp(q[2], -1.0f, 1.0f));
          const float phi = std::fmod(std::atan2(q[1], q[0]) + kTwoPi, kTwoPi);
          x = mw * (kTwoPi - phi) / kTwoPi;
          y = static_cast<float>(static_cast<double>(mh * theta) / kPi);
        }
        float weight = 0.0f;
        float sum[3] = {0.0f, 0.0f, 0.0f};
        // Nearest map pixel, only to look up the lens support.
        int jx = static_cast<int>(x + 0.5f);
        jx = jx >= mw ? jx % mw : (jx < 0 ? 0 : jx);
        int iy = static_cast<int>(y + 0.5f);
        iy = iy >= mh ? mh - 1 : (iy < 0 ? 0 : iy);
        const size_t at = static_cast<size_t>(iy) * mw + jx;
        for (int k = 0; k < n; ++k) {
          if (!support[k][at]) continue;
          const cv::Mat& img = images[k];
          float aL = 0.0f, aR = 0.0f, colour[3];
          Transform::slerpFloat(la[k], x, y, &aL, mw, mh, 1);
          Transform::slerpFloat(ra[k], x, y, &aR, mw, mh, 1);
          if (aL > 0.0f) {
            Transform::slerpColor(img.data, lm[k], x, y, colour, img.cols, img.rows, mw, mh, 3,
                                  MAPTYPE(0));
            sum[0] += aL * colour[0];
            sum[1] += aL * colour[1];
            sum[2] += aL * colour[2];
            weight += aL;
          }
          if (aR > 0.0f) {
            Transform::slerpColor(img.data, rm[k], x, y, colour, img.cols, img.rows, mw, mh, 3,
                                  MAPTYPE(0));
            sum[0] += aR * colour[0];
            sum[1] += aR * colour[1];
            sum[2] += aR * colour[2];
            weight += aR;
          }
        }
        if (weight > 0.0f) {
          for (int ch = 0; ch < 3; ++ch) {
            const int v = static_cast<int>(sum[ch] / weight + 0.5f);
            out[3 * c + ch] = static_cast<uchar>(v > 255 ? 255 : v);
          }
        }
      }
    }
  });

  if (outHeight >= 2) {
    const size_t bytes = static_cast<size_t>(outWidth) * 3;
    std::memcpy(region.ptr<uchar>(0), region.ptr<uchar>(1), bytes);
    std::memcpy(region.ptr<uchar>(outHeight - 2), region.ptr<uchar>(outHeight - 1), bytes);
  }
  return true;
}

bool SeamlessBlenderImpl::blend(cv::InputArray images, cv::InputOutputArray output,
                                bool withPrior) {
  std::vector<cv::Mat> lensImages;
  if (!checkBlendInputs(images, lensImages)) return false;
  cv::Mat region;
  if (!prepareOutput(output, region)) return false;
  // A seam that throws (the flow rejects its strips) fails the blend instead of
  // ending the process from its thread.
  std::atomic<bool> seamsOk{true};
  runPerIndex(circleNum, [&](int seam) {
    try {
      if (withPrior) {
        frameSeamStep(seam, lensImages);
      } else {
        seamStep(seam, lensImages);
      }
    } catch (const std::exception& e) {
      LLOG(ERROR) << "seamless blender: seam " << seam << " failed: " << e.what();
      seamsOk = false;
    } catch (...) {
      LLOG(ERROR) << "seamless blender: seam " << seam << " failed";
      seamsOk = false;
    }
  });
  if (!seamsOk) return false;
  return alphaBlend(lensImages, region, 6);
}

bool SeamlessBlenderImpl::blendImage(cv::InputArray images, cv::InputOutputArray output) {
  return blend(images, output, false);
}

bool SeamlessBlenderImpl::blendFrame(cv::InputArray images, cv::InputOutputArray output) {
  if (firstFrame) {
    firstFrame = false;
    return blendImage(images, output);
  }
  return blend(images, output, true);
}

}  // namespace vlq
