/*
 * Sets up and draws the geometry and shaders that blend several camera images into one panorama on
 * the GPU. create() makes the texture set and the material first, then each plane and the mesh
 * that draws it, since a mesh is built from pointers to both. Afterwards setDataAt() uploads one
 * camera's image at a time and render() draws whichever meshes exist. Texture coordinates and
 * weights travel per vertex through the first shader stage, and the second sums up to six weighted
 * samples per pixel.
 */
#include "opengl/MultifisheyeStitchScene.h"

#include <stdexcept>

#include "llog.h"

namespace {

// Each plane gets this grid, a half-height one included. Coordinates are interpolated linearly
// between vertices, so a coarser grid follows a curved lens mapping less closely and a finer one
// costs more vertices.
constexpr unsigned kColumns = 100;
constexpr unsigned kRows = 50;

}  // namespace

// Passes one coordinate pair and one weight per camera slot through unchanged, so the rasteriser
// interpolates them across each grid cell. The out names here must match the in names of the
// fragment stage, or the program does not link; adding a camera slot means editing both stages.
const char* const MultiFisheyeStitchScene::kVertexShader = R"(#version 330 core
in highp vec3 ku_vertex;
in highp vec2 ku_texcoord;
in highp vec2 map0;
in highp vec2 map1;
in highp vec2 map2;
in highp vec2 map3;
in highp vec2 map4;
in highp vec2 map5;
in highp float v_alpha0;
in highp float v_alpha1;
in highp float v_alpha2;
in highp float v_alpha3;
in highp float v_alpha4;
in highp float v_alpha5;
uniform mediump mat4 modelviewprojectionMat;
out highp vec2 uv0;
out highp vec2 uv1;
out highp vec2 uv2;
out highp vec2 uv3;
out highp vec2 uv4;
out highp vec2 uv5;
out highp float alpha0;
out highp float alpha1;
out highp float alpha2;
out highp float alpha3;
out highp float alpha4;
out highp float alpha5;
void main() {
  gl_Position = modelviewprojectionMat * vec4(ku_vertex.x, ku_vertex.y, ku_vertex.z, 1.0);
  uv0 = map0;
  uv1 = map1;
  uv2 = map2;
  uv3 = map3;
  uv4 = map4;
  uv5 = map5;
  alpha0 = v_alpha0;
  alpha1 = v_alpha1;
  alpha2 = v_alpha2;
  alpha3 = v_alpha3;
  alpha4 = v_alpha4;
  alpha5 = v_alpha5;
}
)";

// Weights are not normalised: the bands of neighbouring cameras sum to 1.
// Cameras whose attributes are not enabled read weight 0 and add nothing.
const char* const MultiFisheyeStitchScene::kFragmentShader = R"(#version 330 core
uniform highp sampler2D sampler0;
uniform highp sampler2D sampler1;
uniform highp sampler2D sampler2;
uniform highp sampler2D sampler3;
uniform highp sampler2D sampler4;
uniform highp sampler2D sampler5;
in highp vec2 uv0;
in highp vec2 uv1;
in highp vec2 uv2;
in highp vec2 uv3;
in highp vec2 uv4;
in highp vec2 uv5;
in highp float alpha0;
in highp float alpha1;
in highp float alpha2;
in highp float alpha3;
in highp float alpha4;
in highp float alpha5;
out highp vec4 color;
void main() {
  color = vec4(0.0, 0.0, 0.0, 1.0);
  if (alpha0 > 0.0) color = color + alpha0 * texture(sampler0, uv0);
  if (alpha1 > 0.0) color = color + alpha1 * texture(sampler1, uv1);
  if (alpha2 > 0.0) color = color + alpha2 * texture(sampler2, uv2);
  if (alpha3 > 0.0) color = color + alpha3 * texture(sampler3, uv3);
  if (alpha4 > 0.0) color = color + alpha4 * texture(sampler4, uv4);
  if (alpha5 > 0.0) color = color + alpha5 * texture(sampler5, uv5);
  color.a = 1.0;
}
)";

// outputWidth and outputHeight are the size of the whole panorama, both eyes together in a stereo
// mode. The graph-cut maps must stay alive at least until create() has handed them to the planes.
MultiFisheyeStitchScene::MultiFisheyeStitchScene(const HalvoOffset& offset, int sourceWidth,
                                                 int sourceHeight, float outputWidth,
                                                 float outputHeight,
                                                 vlq::halvo::StitchingMode mode, int lensCount)
    : Scene(sourceWidth, sourceHeight),
      mode_(mode),
      panoOffset_(offset.pano),
      leftOffset_(offset.stereoLeft),
      rightOffset_(offset.stereoRight),
      useGraphCut_(offset.useGraphCut),
      leftMap_(offset.leftGraphCutMap),
      rightMap_(offset.rightGraphCutMap),
      panoMap_(offset.panoGraphCutMap),
      lensCount_(lensCount),
      outputWidth_(outputWidth),
      outputHeight_(outputHeight) {}

// Meshes hold raw pointers to the planes and the material, so they are released first and the
// material last.
MultiFisheyeStitchScene::~MultiFisheyeStitchScene() {
  secondMesh_.reset();
  firstMesh_.reset();
  secondPlane_.reset();
  firstPlane_.reset();
  material_.reset();
}

std::unique_ptr<MultifisheyePlane> MultiFisheyeStitchScene::createPlane(
    const std::string& offset, vlq::halvo::StitchingMode planeMode, int width, int height,
    GraphCutMap* map) {
  // The map pointer alone chooses the constructor; the remaining arguments are the same in both
  // cases.
  if (map != nullptr) {
    return std::make_unique<MultifisheyePlane>(offset, map, static_cast<float>(width),
                                               static_cast<float>(height), source_width_,
                                               source_height_, planeMode, lensCount_, kColumns,
                                               kRows);
  }
  return std::make_unique<MultifisheyePlane>(offset, static_cast<float>(width),
                                             static_cast<float>(height), source_width_,
                                             source_height_, planeMode, lensCount_, kColumns,
                                             kRows);
}

// Reads material_ as a raw pointer, so create() calls it only after the material has been built.
// The plane is made at half the output height and moved to `z` before its mesh is created.
void MultiFisheyeStitchScene::createSecondMesh(vlq::halvo::StitchingMode planeMode,
                                               const std::string& offset, GraphCutMap* map,
                                               float z) {
  secondPlane_ = createPlane(offset, planeMode, static_cast<int>(outputWidth_),
                             static_cast<int>(outputHeight_ * 0.5f), map);
  secondPlane_->setPosition(0.0f, 0.0f, z);
  secondMesh_ = std::make_unique<ku3d::Mesh>(material_.get(), secondPlane_.get());
  if (!secondMesh_->create()) LLOG(ERROR) << "create second mesh failed";
}

// Needs a current OpenGL context. After a material failure it returns early: no mesh exists,
// render() draws nothing, yet material_ stays set.
void MultiFisheyeStitchScene::create() {
  auto* textures = new ku3d::MultiTexture2D(lensCount_, source_width_, source_height_);
  // The base version is called by name: the override would hand the set to the material, which is
  // not built yet on the first call.
  Scene::setTexture(textures);
  material_ = std::make_unique<ku3d::MultiTextureMaterial>(kVertexShader, kFragmentShader, nullptr);
  if (!material_->create()) {
    LLOG(ERROR) << "create material failed";
    return;
  }
  material_->setTexture(textures);

  // Row 0 of the panorama is the plane's edge at z = -H/2: the first plane
  // (the top eye) goes to negative z.
  const float quarter = outputHeight_ * 0.25f;
  // For an output height of 2000 this is 1000 and quarter is 500: the first plane is centred at z
  // = -500 and covers -1000 to 0, the second is centred at 500 and covers 0 to 1000, so they meet
  // without overlap.
  const int halfHeight = static_cast<int>(outputHeight_ * 0.5f);
  const int width = static_cast<int>(outputWidth_);
  if (mode_ == vlq::halvo::kStereoTopLeft || mode_ == vlq::halvo::kStereoTopRight) {
    const bool leftOnTop = mode_ == vlq::halvo::kStereoTopLeft;
    const std::string& top = leftOnTop ? leftOffset_ : rightOffset_;
    const std::string& bottom = leftOnTop ? rightOffset_ : leftOffset_;
    // Each plane blends a single eye, so it gets a per-eye mode instead of the scene's stacked
    // one: 3 for the left eye, 4 for the right. These are the numbers StitchArgs::strToStereoMode
    // gives for "stereo_left" and "stereo_right". Offset, mode and map must be swapped together,
    // or an eye is drawn with the other's geometry.
    const auto topMode = static_cast<vlq::halvo::StitchingMode>(leftOnTop ? 3 : 4);
    const auto bottomMode = static_cast<vlq::halvo::StitchingMode>(leftOnTop ? 4 : 3);
    LLOG(INFO) << "topoffset" << top;
    LLOG(INFO) << "bottomoffset" << bottom;
    firstPlane_ = createPlane(top, topMode, width, halfHeight, leftOnTop ? leftMap_ : rightMap_);
    firstPlane_->setPosition(0.0f, 0.0f, -quarter);
    createSecondMesh(bottomMode, bottom, leftOnTop ? rightMap_ : leftMap_, quarter);
  } else {
    LLOG(INFO) << "pano offset" << panoOffset_;
    // Any mode other than the two stacked ones ends here, with one full-height plane left at its
    // default position and no second mesh.
    firstPlane_ = createPlane(panoOffset_, mode_, width, static_cast<int>(outputHeight_), panoMap_);
  }
  firstMesh_ = std::make_unique<ku3d::Mesh>(material_.get(), firstPlane_.get());
  if (!firstMesh_->create()) LLOG(ERROR) << "create mesh failed";
}

// Both checks are needed: a single-plane panorama has no second mesh, and before a successful
// create() there is neither.
void MultiFisheyeStitchScene::render(ku3d::Camera* camera) {
  if (firstMesh_) firstMesh_->render(camera);
  if (secondMesh_) secondMesh_->render(camera);
}

void MultiFisheyeStitchScene::setTexture(ku3d::AbstractTextureProxy* texture) {
  if (!material_) {
    Scene::setTexture(texture);
    return;
  }
  // The material is tried first and the scene is updated only if it accepts, so the two do not end
  // up with different textures after a refusal.
  try {
    material_->setTexture(texture);
  } catch (const std::exception& e) {
    LLOG(ERROR) << "set texture error" << e.what();
    return;
  }
  Scene::setTexture(texture);
}

// The cast yields null when no texture is set or when it is not a texture set; the image is then
// dropped without a log line.
void MultiFisheyeStitchScene::setDataAt(int camera, GLenum format, GLenum type, const void* data) {
  if (auto* textures = dynamic_cast<ku3d::MultiTexture2D*>(texture_)) {
    textures->setDataAt(camera, format, type, data);
  }
}
