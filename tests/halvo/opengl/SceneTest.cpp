// The six-fisheye scene as the blender builds it: the grid plane's vertices,
// indices and per-camera attributes, and the weights of every eye.

#include <GL/glew.h>
#include <GLFW/glfw3.h>

#include <cmath>

#include "GlBlenderSupport.h"
#include "graphcut_builder.h"
#include "opengl/MultifisheyeStitchScene.h"
#include "opticalFlow/optical_flow/Alfamap.h"
#include "support/TestSupport.h"

namespace {

using gl_test::jobParam;

// A blender that drew once, so its planes hold their attributes.
struct DrawnScene {
  // Runs the whole sequence of init, set and blend, since the plane attributes are read back only
  // after a draw. When init fails, ok stays false and the image empty, so tests check ok before
  // they touch the scene.
  explicit DrawnScene(StitchParam param) : blender(param, false) {
    ok = blender.init();
    if (!ok) return;
    blender.setOrigin(gl_test::setOf(gl_test::flatCameras(param.input.lensCount)));
    blender.blend(pano);
  }
  OpenGLBlender blender;
  bool ok = false;
  cv::Mat pano;
};

TEST(MultifisheyePlane, GridOf1920x960HasItsVerticesIndicesAndCameraBlocks) {
  DrawnScene drawn(jobParam(1920, 960));
  ASSERT_TRUE(drawn.ok);
  ASSERT_FALSE(drawn.pano.empty());
  MultifisheyePlane* plane = drawn.blender.scene()->firstPlane();
  ASSERT_NE(plane, nullptr);
  EXPECT_EQ(drawn.blender.scene()->secondPlane(), nullptr);

  const std::vector<float> vertices = plane->vertices();
  // The grid has 100 by 50 cells and so 101 * 51 = 5151 vertices of three floats. Vertices run row
  // by row from one corner to the opposite one, in pixels around the centre, with y at 0.
  ASSERT_EQ(vertices.size(), 5151u * 3u);
  EXPECT_EQ(std::vector<float>(vertices.begin(), vertices.begin() + 3),
            (std::vector<float>{-960.0f, 0.0f, -480.0f}));
  EXPECT_EQ(std::vector<float>(vertices.end() - 3, vertices.end()),
            (std::vector<float>{960.0f, 0.0f, 480.0f}));
  const std::vector<uint32_t> indices = plane->indices();
  // Two triangles for each of the 5000 cells make 30000 indices. In the first cell, vertices 0 and
  // 1 lie on the first row and 101 and 102 below them; both triangles share the diagonal from 0 to
  // 102.
  ASSERT_EQ(indices.size(), 30000u);
  EXPECT_EQ(std::vector<uint32_t>(indices.begin(), indices.begin() + 6),
            (std::vector<uint32_t>{102, 0, 101, 1, 0, 102}));
  const std::vector<float> texcoords = plane->texcoords();
  ASSERT_EQ(texcoords.size(), 5151u * 2u);
  EXPECT_EQ(texcoords[0], 0.0f);
  EXPECT_EQ(texcoords[1], 0.0f);
  EXPECT_EQ(texcoords[2 * 5150], 1.0f);
  EXPECT_EQ(texcoords[2 * 5150 + 1], 1.0f);
  // Column 7 of 100 gives 0.07 and row 3 of 50 gives 0.06. An inner vertex is checked because the
  // corners would look the same with a wrong row length.
  EXPECT_FLOAT_EQ(texcoords[2 * (3 * 101 + 7)], 0.07f);  // row 3, column 7
  EXPECT_FLOAT_EQ(texcoords[2 * (3 * 101 + 7) + 1], 0.06f);

  // What the GPU holds: six blocks of 5151 UV pairs and of 5151 weights.
  EXPECT_EQ(plane->uvArray().size(), 2u * 5151u * 6u);
  EXPECT_EQ(plane->weightArray().size(), 5151u * 6u);
  ASSERT_NE(plane->uvBuffer(), 0u);
  ASSERT_NE(plane->weightBuffer(), 0u);
}

// UVs lie in 0..1 of a camera's image wherever it is weighted, and every
// vertex's weights sum to 1, for the panorama plane and for both eyes.
TEST(MultifisheyePlane, WeightsSumToOneAndWeightedUVsLieInTheImage) {
  struct Case {
    vlq::halvo::StitchingMode mode;
    std::vector<int> planeModes;  // of the first and second plane
  };
  for (const Case& c : {Case{vlq::halvo::kPano, {0}}, Case{vlq::halvo::kStereoTopLeft, {3, 4}},
                        Case{vlq::halvo::kStereoTopRight, {4, 3}}}) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    DrawnScene drawn(jobParam(1024, 512, c.mode));
    ASSERT_TRUE(drawn.ok);
    std::vector<MultifisheyePlane*> planes{drawn.blender.scene()->firstPlane()};
    if (c.planeModes.size() == 2) planes.push_back(drawn.blender.scene()->secondPlane());
    for (size_t p = 0; p < planes.size(); ++p) {
      ASSERT_NE(planes[p], nullptr);
      EXPECT_EQ(static_cast<int>(planes[p]->planeMode()), c.planeModes[p]);
      const int v = planes[p]->alphaLength();
      ASSERT_EQ(v, 5151);
      const std::vector<float>& weights = planes[p]->weightArray();
      const std::vector<float>& uvs = planes[p]->uvArray();
      // Failures are counted and reported once per plane; an expectation at each vertex could
      // print thousands of lines.
      int bad = 0;
      for (int k = 0; k < v; ++k) {
        float sum = 0.0f;
        for (int i = 0; i < 6; ++i) {
          // Weights are stored camera after camera, as are the UV pairs. Camera 2 at vertex 10 has
          // its weight at 2 * 5151 + 10 = 10312 and its UV at 2 * 10312 = 20624 and the entry
          // after it.
          const float weight = weights[static_cast<size_t>(i) * v + k];
          sum += weight;
          const float u = uvs[static_cast<size_t>(i) * 2 * v + 2 * k];
          const float t = uvs[static_cast<size_t>(i) * 2 * v + 2 * k + 1];
          // A camera with no weight at a vertex is not drawn there, so its UV may lie outside the
          // image.
          if (weight > 0 && (u <= 0 || u >= 1 || t <= 0 || t >= 1)) ++bad;
        }
        if (std::abs(sum - 1.0f) > 1e-5f) ++bad;
      }
      EXPECT_EQ(bad, 0) << "plane " << p;
    }
  }
}

// A graph-cut archive gives the weights (UVs still come from the lens maps);
// one that does not load is reported and the bands take over.
TEST(MultifisheyePlane, GraphCutArchiveGivesTheWeightsAndABrokenOneFallsBackToBands) {
  const std::vector<cv::Mat>& images = gl_test::testFisheyes();
  DrawnScene banded(jobParam());
  ASSERT_TRUE(banded.ok);
  const MultifisheyePlane* bands = banded.blender.scene()->firstPlane();

  std::unique_ptr<GraphCutMap> map(buildGraphCutMap(0, gl_test::rigOffset(), images, 1024, 512));
  ASSERT_NE(map, nullptr);
  ASSERT_NE(map->data, nullptr);
  StitchParam param = jobParam();
  // The job holds a plain pointer, so the map has to outlive the scene built from it.
  param.blend.offset.panoGraphCutMap = map.get();
  DrawnScene cut(param);
  ASSERT_TRUE(cut.ok);
  const MultifisheyePlane* plane = cut.blender.scene()->firstPlane();
  EXPECT_EQ(plane->uvArray(), bands->uvArray());
  vlq::Alfamap alfamap;
  // The test decodes the archive itself at the grid's 101 by 51 vertices, to have weights to
  // compare with that did not pass through the plane.
  ASSERT_EQ(alfamap.loadAlfaArchive(map->data, 101, 51, true, map->length), 0);
  for (int i = 0; i < 6; ++i) {
    float* data = nullptr;
    int cols = 0, rows = 0, step = 0;
    alfamap.getRefAlfamap(data, cols, rows, step, i);
    ASSERT_EQ(cols * rows, 5151);
    // The step is in bytes: 101 floats of 4 bytes with no padding. Only then can the map be
    // compared as one run of 5151 values.
    ASSERT_EQ(step, cols * 4);
    const auto block = plane->weightArray().begin() + i * 5151;
    EXPECT_TRUE(std::equal(data, data + 5151, block)) << "camera " << i;
  }
  // Guards against a false pass: were the cut equal to the bands, the test could not tell which of
  // them had been used.
  EXPECT_NE(plane->weightArray(), bands->weightArray());

  GraphCutMap broken;
  std::vector<uint8_t> junk(64, 7);
  broken.data = junk.data();
  broken.length = static_cast<int32_t>(junk.size());
  param.blend.offset.panoGraphCutMap = &broken;
  // Starts before the scene is made, because the constructor already runs init. Since init logs an
  // error of its own, only lines with the expected text are counted below.
  gl_test::CapturedLog log;
  DrawnScene fallback(param);
  const auto errors = halvo_test::logTexts(log.stop(), "ERROR");
  // The vector owns these bytes; the map only borrowed them while the scene was being made.
  broken.data = nullptr;
  ASSERT_TRUE(fallback.ok);
  EXPECT_EQ(fallback.blender.scene()->firstPlane()->weightArray(), bands->weightArray());
  EXPECT_EQ(cv::norm(fallback.pano, banded.pano, cv::NORM_INF), 0.0);
  int reported = 0;
  for (const auto& line : errors) reported += line.find("does not load") != std::string::npos;
  EXPECT_EQ(reported, 1);
  // The buffer is released separately from the map object, which the unique_ptr deletes. It must
  // stay valid until the archive has been loaded above.
  delete[] map->data;
}

// Stereo planes are half the height, the first (top) one at negative z.
TEST(MultiFisheyeStitchScene, StereoPlanesAreHalfHeightAndStacked) {
  // An odd height tells the two roundings apart. For 511 the planes are 255 high, by integer
  // division, while their centres sit at -127.75 and 127.75, a quarter of the full height; for 512
  // the values are 256 and 128.
  for (int height : {512, 511}) {
    DrawnScene drawn(jobParam(1024, height, vlq::halvo::kStereoTopLeft));
    ASSERT_TRUE(drawn.ok);
    MultifisheyePlane* first = drawn.blender.scene()->firstPlane();
    MultifisheyePlane* second = drawn.blender.scene()->secondPlane();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->height(), static_cast<float>(height / 2));
    EXPECT_EQ(second->height(), static_cast<float>(height / 2));
    EXPECT_FLOAT_EQ(first->modelMatrix()[3][2], -height * 0.25f);
    EXPECT_FLOAT_EQ(second->modelMatrix()[3][2], height * 0.25f);
  }
}

}  // namespace
