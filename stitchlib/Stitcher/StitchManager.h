#pragma once
// The lens calibration's door to the auto-calibration: one manager per offset
// string makes a MultiCamAutoCalib from six lens circles, runs it on each
// image set and hands out its offset string. Beside it, operations on offset
// strings: two parsers, a transform between a 4000 x 3000 frame and the
// 3840 x 2160 frame centred in it, and a splitter. Apart from the
// calibration, it collects matched fisheye points between pairs of lenses
// through rectilinear views of their overlap.

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "AutoCalib/IAutoCalib.h"
#include "Dewarp.h"
#include "Lens.h"
#include "SeamlessBlender/BlenderTypes.h"
#include "Stitcher/CalculateParams.h"

namespace cv {
namespace cuda {
class GpuMat;
}  // namespace cuda
}  // namespace cv

namespace vlq {

// Where frame planes handed to the GPU live: 0 host memory, 3 device memory
// of a hardware frame.
enum PLATFORM : int {
  PLATFORM_HOST = 0,
  PLATFORM_HW_FRAME = 3,
};

// Calibration environments; only the strict one changes the calibration.
enum CALIB_ENVIRONMENT : int {
  CALIB_ENV_NORMAL = 0,
  CALIB_ENV_OUTDOOR = 1,
  CALIB_ENV_STRICT = 2,
};

class StitchManager {
 public:
  StitchManager();
  ~StitchManager();
  StitchManager(const StitchManager&) = delete;
  StitchManager& operator=(const StitchManager&) = delete;

  // Makes a fresh calibrator when exactly six centres are given (else keeps
  // what there was). The platform is not passed on.
  void initParams(std::vector<float>& cx, std::vector<float>& cy, std::vector<float>& radius,
                  std::vector<int>& widths, std::vector<int>& heights, std::vector<int>& lensTypes,
                  Lens::LENSVER version, PANOTYPE panoType, PLATFORM platform);
  // Strict match verification for CALIB_ENV_STRICT; nothing without a calibrator.
  void setEnvironment(CALIB_ENVIRONMENT environment);
  // One calibration run on the set; nothing without a calibrator.
  void addImage(std::vector<cv::Mat>& images);
  // The calibrator's string and status (100 for a successful run); without a
  // calibrator 0 and `out` unchanged. The type is not passed on.
  int getOffset(std::string& out, OFFSETTYPE type);
  // The calibrator's string parsed into the six lists (all empty without one).
  void getOffset(std::vector<float>& cx, std::vector<float>& cy, std::vector<float>& radius,
                 std::vector<float>& roll, std::vector<float>& pitch, std::vector<float>& yaw);

  // Random draws of the calibrators made from now on follow `seed` instead
  // of their matches.
  void setRandomSeed(unsigned int seed);
  bool hasCalibrator() const { return static_cast<bool>(calibrator); }
  // What the calibrator's last run saw; null without a calibrator.
  const CalibrationReport* report() const { return calibrator ? calibrator->report() : nullptr; }

  // An offset string into per-lens lists. A short string (fewer tokens than
  // its count needs) or a negative count gives empty lists. Count 2 reads the
  // two-circle layout and leaves the int lists alone.
  static void parse(std::string& offset, std::vector<float>& cx, std::vector<float>& cy,
                    std::vector<float>& radius, std::vector<float>& roll,
                    std::vector<float>& pitch, std::vector<float>& yaw,
                    std::vector<int>& widths, std::vector<int>& heights,
                    std::vector<int>& lensTypes, int);
  static void parse(std::string& offset, std::vector<float>& cx, std::vector<float>& cy,
                    std::vector<float>& radius, std::vector<float>& roll,
                    std::vector<float>& pitch, std::vector<float>& yaw);
  // Direction 0: from a 4000-wide frame (scaled first when it is another
  // width) to the 3840 x 2160 middle of it; 1: back; other: rewritten
  // unchanged. `out` is left alone for a short string, a negative count or
  // a width of 0.
  static void transformOffset(std::string& in, std::string& out, int direction);

  // Stereo eyes against the panorama: renders the six images through the
  // panorama string and through each eye's string (that eye's weights), cuts
  // the renders into 256 x 256 cube faces, matches the faces and fits one
  // rotation per eye that is composed into every lens of that eye's string.
  // `pano` and `images` never change. Other than six colour images of one
  // size: an ERROR and nothing changes. A failure while rendering, matching
  // or fitting leaves that eye's string as it was, with an ERROR.
  static void alignOffset(std::vector<cv::Mat>& images, std::string& pano, std::string& left,
                          std::string& right);
  // The six images blended into a height x width equirectangular image
  // through `offset` with the weights of `type` (left eye, right eye, else
  // mono). Empty, after an ERROR, for images as alignOffset refuses them or
  // a string that does not describe six usable lenses.
  static cv::Mat getImage(std::string& offset, std::vector<cv::Mat>& images, int width,
                          int height, PANOTYPE type);
  // Directions (on the cube of half-width 1, not normalised) of points of a
  // size x size face; zero vectors for a face outside 0..5.
  static std::vector<cv::Point3f> cubePoints2SpherePoints(std::vector<cv::Point2f>& points,
                                                          int size, CUBETYPE face);
  // The right-eye cube faces of `offset` (size x size each, faces 0 1 2 over
  // 3 4 5) written to "test/cubeImageRight.jpg" under the working folder.
  void getCubeImage(std::string& offset, std::vector<cv::Mat>& images, int size);

  // --- Matched points through rectilinear views onto lens overlaps.
  // The lens records, their rotations and the views, indexed by lens (the
  // views' lens indices point into the first two lists). Earlier maps and
  // matched points are dropped.
  void setOverlapViews(std::vector<_LenParam> lenses, std::vector<_Euler> rotations,
                       std::vector<_MatchCamera> views);
  // Builds both lookup maps of every view; a view naming a lens without a
  // record gets none (logged).
  void initMaps();
  // Renders every view from both lenses' images (8-bit single-channel, in
  // lens order, each of its record's size), matches the renders and appends
  // the pairs, as fisheye pixels of each lens, to the view's entries. A view
  // that cannot be rendered is logged and adds nothing.
  void getMatchPoints(std::vector<cv::Mat> images);
  void clearMatchPoints();
  const std::vector<_MatchCamera>& overlapViews() const { return matchCameras; }
  const std::vector<std::vector<cv::Point2f>>& matchedPointsA() const { return matchPointsA; }
  const std::vector<std::vector<cv::Point2f>>& matchedPointsB() const { return matchPointsB; }

  // No GPU calibration in this build: these do nothing.
  void cudaInitParams(std::vector<float>& cx, std::vector<float>& cy, std::vector<float>& radius,
                      std::vector<int>& widths, std::vector<int>& heights,
                      std::vector<int>& lensTypes, Lens::LENSVER version, PANOTYPE panoType);
  void cudaAddImage(std::vector<cv::cuda::GpuMat>& images);
  void cudaGetOffset(std::string& out, OFFSETTYPE type);
  void cudaAlignOffset(std::vector<cv::cuda::GpuMat>& images, std::string& pano,
                       std::string& left, std::string& right);

 private:
  std::vector<_LenParam> lensParams;
  std::vector<_Euler> lensEulers;
  std::vector<_MatchCamera> matchCameras;
  std::vector<std::vector<cv::Point2f>> matchPointsA;
  std::vector<std::vector<cv::Point2f>> matchPointsB;
  std::shared_ptr<IAutoCalib> calibrator;
  bool seeded = false;
  unsigned int seed = 0;
};

// Appends the pieces of `text` cut at every character of `delimiters` to
// `pieces`, empty pieces included; the text after the last delimiter is
// always the last piece.
void split(std::string& text, std::string& delimiters, std::vector<std::string>* pieces);

}  // namespace vlq
