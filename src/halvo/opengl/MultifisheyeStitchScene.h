#pragma once
// What the OpenGL blender draws: one texture per camera, one grid plane per
// eye and the program that adds the weighted camera colours per pixel. A
// panorama gets one plane; a stereo panorama two half-height planes stacked
// along z, the first one on top.

#include <memory>
#include <string>

#include "ku3d/material/multiTextureMaterial.h"
#include "ku3d/render/mesh.h"
#include "ku3d/render/scene.h"
#include "model/BlendParam.h"
#include "opengl/MultifisheyePlane.h"

class MultiFisheyeStitchScene : public ku3d::Scene {
 public:
  // No OpenGL call. The offsets and map pointers are copied; the maps are not
  // owned.
  MultiFisheyeStitchScene(const HalvoOffset& offset, int sourceWidth, int sourceHeight,
                          float outputWidth, float outputHeight, vlq::halvo::StitchingMode mode,
                          int lensCount);
  // The context must be current: planes, meshes and the material are OpenGL
  // objects.
  ~MultiFisheyeStitchScene() override;

  void render(ku3d::Camera* camera) override;
  // Texture set, material, planes and meshes. A material that does not build
  // is logged and leaves the scene without planes (isReady() false).
  void create() override;
  // The material refuses anything but a texture set: logged, the scene keeps
  // its texture.
  void setTexture(ku3d::AbstractTextureProxy* texture) override;
  // Uploads camera `camera`'s image; an index outside the set uploads nothing.
  void setDataAt(int camera, GLenum format, GLenum type, const void* data);

  // True once create made the material and the planes.
  bool isReady() const { return firstMesh_ != nullptr; }
  MultifisheyePlane* firstPlane() const { return firstPlane_.get(); }
  MultifisheyePlane* secondPlane() const { return secondPlane_.get(); }
  ku3d::MultiTextureMaterial* material() const { return material_.get(); }

  // The two GLSL 330 stages (six camera slots).
  static const char* const kVertexShader;
  static const char* const kFragmentShader;

 private:
  std::unique_ptr<MultifisheyePlane> createPlane(const std::string& offset,
                                                 vlq::halvo::StitchingMode planeMode, int width,
                                                 int height, GraphCutMap* map);
  void createSecondMesh(vlq::halvo::StitchingMode planeMode, const std::string& offset,
                        GraphCutMap* map, float z);

  vlq::halvo::StitchingMode mode_;
  std::string panoOffset_;
  std::string leftOffset_;
  std::string rightOffset_;
  int useGraphCut_;
  GraphCutMap* leftMap_;
  GraphCutMap* rightMap_;
  GraphCutMap* panoMap_;
  int lensCount_;
  float outputWidth_;
  float outputHeight_;
  std::unique_ptr<ku3d::MultiTextureMaterial> material_;
  // Meshes go before the planes they draw.
  std::unique_ptr<MultifisheyePlane> firstPlane_;
  std::unique_ptr<MultifisheyePlane> secondPlane_;
  std::unique_ptr<ku3d::Mesh> firstMesh_;
  std::unique_ptr<ku3d::Mesh> secondMesh_;
};
