// The stereo eyes' alignment to the panorama string: the images rendered
// through both strings, cut into cube faces, matched face by face, and one
// rotation per eye fitted to the matched directions.

#include <array>
#include <exception>
#include <memory>
#include <opencv2/imgcodecs.hpp>

#include "Offset.h"
#include "Stitcher/AlphaBlend.h"
#include "Stitcher/EulerAlign.h"
#include "Stitcher/FaceTasks.h"
#include "Stitcher/MarkerMatcher.h"
#include "Stitcher/StitchManager.h"
#include "llog.h"

namespace vlq {

namespace {

constexpr int kAlignLenses = 6;
constexpr int kRenderWidth = 1024;
constexpr int kRenderHeight = 512;
// A quarter of the render's width, as a cube face spans 90 of the 360 degrees that the 1024 pixels
// cover.
constexpr int kFaceSize = 256;
// Face numbers 0..5 are cast straight to CUBETYPE, so the loops rely on that enum's numbering.
constexpr int kFaces = 6;
constexpr int kFeatureType = 1;  // AKAZE only
constexpr float kFeather = 4.0f;  // degrees

// Why the images cannot be rendered, or "" when they can: every lens is
// sampled with lens 0's size, so all six must share it.
std::string imagesProblem(const std::vector<cv::Mat>& images) {
  // Comes first because the loop below indexes six images, and callers read images[0] once this
  // function has returned "".
  if (images.size() != static_cast<size_t>(kAlignLenses)) {
    return std::to_string(images.size()) + " images, " + std::to_string(kAlignLenses) + " needed";
  }
  for (int i = 0; i < kAlignLenses; ++i) {
    const cv::Mat& image = images[i];
    if (image.empty() || image.type() != CV_8UC3) {
      return "image " + std::to_string(i) + " is not an 8-bit colour image";
    }
    if (image.size() != images[0].size()) {
      return "image " + std::to_string(i) + " is " + std::to_string(image.cols) + "x" +
             std::to_string(image.rows) + ", image 0 is " + std::to_string(images[0].cols) +
             "x" + std::to_string(images[0].rows);
    }
  }
  return "";
}

// A Dewarp with the lenses of `offset`, each sampling an image of images[0]'s
// size, output width x height; false (with an ERROR naming `what`) when the
// string does not describe six usable lenses.
bool prepare(Dewarp& dewarp, const std::string& offset, const std::vector<cv::Mat>& images,
             int width, int height, const char* what) {
  int lens = -1;
  std::string problem = Offset::problem(offset, lens);
  if (problem.empty()) {
    dewarp.setOffset(offset);
    // A string can pass the check above and still yield too few lenses. More than six are
    // accepted, and the callers then use the first six.
    if (dewarp.lensParams().size() < static_cast<size_t>(kAlignLenses)) {
      problem = std::to_string(dewarp.lensParams().size()) + " lenses";
    }
  }
  if (!problem.empty()) {
    LLOG(ERROR) << what << ": offset not usable (" << problem << "): " << offset;
    return false;
  }
  // Gives all six lenses image 0's size, which is right only after imagesProblem has found the
  // sizes equal; callers have to run it first.
  const std::vector<int> widths(kAlignLenses, images[0].cols);
  const std::vector<int> heights(kAlignLenses, images[0].rows);
  dewarp.init(widths, heights, width, height, 1);
  return true;
}

// Remaps lens i's image through `map` into a new outWidth x outHeight image.
cv::Mat remapLens(const cv::Mat& image, const float* map, int outWidth, int outHeight,
                  MAPTYPE type) {
  // The remap gets a bare pointer with width and height but no row stride, so an image with gaps
  // between its rows, such as a cut-out of a larger one, is first copied into a packed one.
  const cv::Mat source = image.isContinuous() ? image : image.clone();
  cv::Mat out(outHeight, outWidth, CV_8UC3);
  Dewarp::getImage(source.data, out.data, map, source.cols, source.rows, outWidth, outHeight, 3,
                   type);
  return out;
}

// One render's face: the remap owns its pixels, the view only points at them.
struct Face {
  // Resetting this leaves any Mat from view() pointing at freed memory, so a face is released only
  // after its matching has ended.
  std::unique_ptr<unsigned char[]> pixels;
  cv::Mat view() { return cv::Mat(kFaceSize, kFaceSize, CV_8UC3, pixels.get()); }
};

// The values index the array of renders in alignOffset, whose initialisers must keep this order;
// kRenders is the count. The panorama appears twice so that each eye is compared with a render
// blended with the same eye's weights.
enum Render { kPanoLeft, kPanoRight, kLeft, kRight, kRenders };
using FaceSets = std::array<std::array<Face, kRenders>, kFaces>;  // [face][render]

struct Pairs {
  // Entry i here, from the panorama, and entry i of target, from the eye, are one matched pair of
  // directions.
  std::vector<cv::Point3f> source;
  std::vector<cv::Point3f> target;
};

// Wave 1: every render cut into the six faces.
bool cutFaces(std::array<cv::Mat, kRenders>& renders, FaceSets& faces) {
  // Each task reads the shared renders but writes only its own faces[f], so no lock is needed.
  // Nothing is freed per face, since other tasks may still be reading the same renders.
  return runFaceTasks(
      "cutting", kFaces,
      [&](int f) {
        // One map serves all four renders, as they share one size. The pointer owns the array, so
        // it is also freed when a remap throws.
        std::unique_ptr<float[]> map(Dewarp::getMapCube(kRenderWidth, kRenderHeight, kFaceSize,
                                                        static_cast<CUBETYPE>(f),
                                                        MAPTYPE_NORMALIZED, nullptr));
        for (int r = 0; r < kRenders; ++r) {
          faces[f][r].pixels.reset(Dewarp::getImage(renders[r].data, map.get(), kRenderWidth,
                                                    kRenderHeight, kFaceSize, kFaceSize, 3));
        }
      },
      [](int) {});
}

// Waves 2 and 3: the panorama's faces against one eye's, face by face; each
// face's pixels are freed once its matching is done. False when a task failed.
bool matchEye(FaceSets& faces, Render pano, Render eye, Pairs& pairs) {
  // One slot per task, so the threads share no list. The slots are joined on the calling thread in
  // face order, which keeps the order of the pairs independent of which task ends first.
  std::array<Pairs, kFaces> perFace;
  return runFaceTasks(
      "matching", kFaces,
      [&](int f) {
        Pairs& own = perFace[f];
        own.source.clear();
        own.target.clear();
        cv::Mat a = faces[f][pano].view();
        cv::Mat b = faces[f][eye].view();
        std::vector<cv::Point2f> pointsA, pointsB;
        // One matcher per task, because an instance may not be used by two threads at once.
        MarkerMatcher matcher;
        // An OpenCV error in here ends in empty lists, not in a failed task: the face then adds no
        // pairs and the other faces still count.
        matcher.match(a, b, pointsA, pointsB, kFeatureType);
        const CUBETYPE face = static_cast<CUBETYPE>(f);
        own.source = StitchManager::cubePoints2SpherePoints(pointsA, kFaceSize, face);
        own.target = StitchManager::cubePoints2SpherePoints(pointsB, kFaceSize, face);
      },
      [&](int f) {
        // The two eyes use different renders, so freeing these leaves the other eye's faces
        // intact.
        faces[f][pano].pixels.reset();
        faces[f][eye].pixels.reset();
        pairs.source.insert(pairs.source.end(), perFace[f].source.begin(), perFace[f].source.end());
        pairs.target.insert(pairs.target.end(), perFace[f].target.begin(), perFace[f].target.end());
      });
}

// The eye's string is replaced only when the whole fit went through.
void updateEye(std::string& offset, Pairs& pairs, const char* name) {
  try {
    // The fit works on a copy, so an exception halfway cannot leave a partly rotated string
    // behind.
    std::string aligned = offset;
    EulerAlign::update(aligned, pairs.source, pairs.target);
    offset = aligned;
  } catch (const std::exception& error) {
    LLOG(ERROR) << "align offset: the " << name << " fit failed, its offset kept: "
                << error.what();
  }
}

}  // namespace

void StitchManager::alignOffset(std::vector<cv::Mat>& images, std::string& pano,
                                std::string& left, std::string& right) {
  const std::string problem = imagesProblem(images);
  if (!problem.empty()) {
    LLOG(ERROR) << "align offset: " << problem << "; the eye offsets are left unchanged";
    return;
  }
  try {
    FaceSets faces;
    {
      // The inner block frees the four full renders before matching starts; from there on only the
      // cut faces are needed.
      std::array<cv::Mat, kRenders> renders = {
          getImage(pano, images, kRenderWidth, kRenderHeight, PANO_LEFT_EYE),
          getImage(pano, images, kRenderWidth, kRenderHeight, PANO_RIGHT_EYE),
          getImage(left, images, kRenderWidth, kRenderHeight, PANO_LEFT_EYE),
          getImage(right, images, kRenderWidth, kRenderHeight, PANO_RIGHT_EYE)};
      for (const cv::Mat& render : renders) {
        // getImage returns an empty image for a string it refuses, so one bad string stops both
        // eyes.
        if (render.empty()) {
          LLOG(ERROR) << "align offset: a render failed; the eye offsets are left unchanged";
          return;
        }
      }
      if (!cutFaces(renders, faces)) {
        LLOG(ERROR) << "align offset: the eye offsets are left unchanged";
        return;
      }
    }
    Pairs leftPairs, rightPairs;
    const bool leftMatched = matchEye(faces, kPanoLeft, kLeft, leftPairs);
    // Runs even when the left eye's matching failed: from here on each eye succeeds or keeps its
    // string on its own.
    const bool rightMatched = matchEye(faces, kPanoRight, kRight, rightPairs);
    if (leftMatched) {
      updateEye(left, leftPairs, "left");
    } else {
      LLOG(ERROR) << "align offset: the left offset is left unchanged";
    }
    if (rightMatched) {
      updateEye(right, rightPairs, "right");
    } else {
      LLOG(ERROR) << "align offset: the right offset is left unchanged";
    }
  } catch (const std::exception& error) {
    LLOG(ERROR) << "align offset failed: " << error.what();
  }
}

cv::Mat StitchManager::getImage(std::string& offset, std::vector<cv::Mat>& images, int width,
                                int height, PANOTYPE type) {
  const std::string problem = imagesProblem(images);
  if (!problem.empty() || width < 1 || height < 1) {
    LLOG(ERROR) << "render: " << (problem.empty() ? "no output size" : problem);
    return cv::Mat();
  }
  Dewarp dewarp;
  if (!prepare(dewarp, offset, images, width, height, "render")) return cv::Mat();
  std::vector<cv::Mat> remapped, weights;
  for (int i = 0; i < kAlignLenses; ++i) {
    const float* map = dewarp.getMap(i, MAPTYPE_NORMALIZED, 0, 0.0f);
    // Any type other than the two eyes gets the mono weights.
    float* alpha = type == PANO_LEFT_EYE
                       ? dewarp.getAlphaLeft(i, MAPTYPE_NORMALIZED, 0.0f, kFeather)
                   : type == PANO_RIGHT_EYE
                       ? dewarp.getAlphaRight(i, MAPTYPE_NORMALIZED, 0.0f, kFeather)
                       : dewarp.getAlpha(i, 0, MAPTYPE_NORMALIZED, 0.0f, kFeather);
    remapped.push_back(remapLens(images[i], map, width, height, MAPTYPE_NORMALIZED));
    // Wraps alpha without copying it, so the buffer, and the `dewarp` it came from, must last
    // until alphaBlend has returned.
    weights.emplace_back(height, width, CV_32FC1, alpha);
  }
  return alphaBlend(remapped, weights);
}

std::vector<cv::Point3f> StitchManager::cubePoints2SpherePoints(std::vector<cv::Point2f>& points,
                                                                int size, CUBETYPE face) {
  std::vector<cv::Point3f> out;
  out.reserve(points.size());
  const double d = size;
  for (const cv::Point2f& p : points) {
    // Maps 0..size to -1..1: with size 256, x = 0 gives -1, 128 gives 0 and 192 gives 0.5. The row
    // is flipped below, so y = 64 gives 0.5. The size must not be 0.
    const float u = static_cast<float>((2.0 * p.x - d) / d);  // rising to the right
    const float v = static_cast<float>((d - 2.0 * p.y) / d);  // rising to the top
    switch (face) {
      // Each face fixes one axis at 1 or -1 and spreads u and v over the others, with signs that
      // make neighbouring faces meet: the middle of the top edge (u = 0, v = 1) is (1, 0, 1) on
      // both CUBE_POS_Z and CUBE_POS_X.
      case CUBE_POS_Y: out.emplace_back(u, 1.0f, v); break;
      case CUBE_NEG_Y: out.emplace_back(-u, -1.0f, v); break;
      case CUBE_POS_Z: out.emplace_back(v, u, 1.0f); break;
      case CUBE_NEG_Z: out.emplace_back(-v, u, -1.0f); break;
      case CUBE_NEG_X: out.emplace_back(-1.0f, u, v); break;
      case CUBE_POS_X: out.emplace_back(1.0f, -u, v); break;
      // Still adds an entry, so the output stays index for index with the input points.
      default: out.emplace_back(0.0f, 0.0f, 0.0f); break;
    }
  }
  return out;
}

void StitchManager::getCubeImage(std::string& offset, std::vector<cv::Mat>& images, int size) {
  const std::string path = "test/cubeImageRight.jpg";
  const std::string problem = imagesProblem(images);
  if (!problem.empty() || size < 1) {
    LLOG(ERROR) << path << ": " << (problem.empty() ? "no face size" : problem);
    return;
  }
  Dewarp dewarp;
  if (!prepare(dewarp, offset, images, size, size, path.c_str())) return;
  std::vector<cv::Mat> faces;
  for (int f = 0; f < kFaces; ++f) {
    const CUBETYPE face = static_cast<CUBETYPE>(f);
    std::vector<cv::Mat> remapped, weights;
    for (int i = 0; i < kAlignLenses; ++i) {
      // The map, the weights and the remap below must all name the same map type, here pixel
      // coordinates.
      const float* map = dewarp.getCubeMap(i, face, MAPTYPE_PIXEL, 0);
      float* alpha = dewarp.getCubeAlphaRight(i, face, MAPTYPE_PIXEL);
      remapped.push_back(remapLens(images[i], map, size, size, MAPTYPE_PIXEL));
      weights.emplace_back(size, size, CV_32FC1, alpha);
    }
    faces.push_back(alphaBlend(remapped, weights));
    // Has to follow the blend, because `weights` still points at buffers obtained from `dewarp`.
    // The next face asks for its own maps.
    dewarp.clear();
  }
  cv::Mat top, bottom, layout;
  // Three faces side by side over three more: size 256 gives a 768 x 512 picture.
  cv::hconcat(std::vector<cv::Mat>(faces.begin(), faces.begin() + 3), top);
  cv::hconcat(std::vector<cv::Mat>(faces.begin() + 3, faces.end()), bottom);
  cv::vconcat(top, bottom, layout);
  bool written = false;
  try {
    // A failed write can show as an exception or as false, so both are logged. imwrite does not
    // create the "test" folder; it has to exist.
    written = cv::imwrite(path, layout);
  } catch (const cv::Exception& error) {
    LLOG(ERROR) << path << ": " << error.what();
    return;
  }
  if (!written) LLOG(ERROR) << path << ": cannot write the file";
}

}  // namespace vlq
