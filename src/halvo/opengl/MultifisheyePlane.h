#pragma once
// The panorama as a flat grid in the x-z plane. Every vertex carries, per
// camera, where that camera sees the vertex's direction (texture coordinates
// into its image) and the camera's blend weight there; the GPU interpolates
// both across each cell.

#include <memory>
#include <string>
#include <vector>

#include "ku3d/opengl/OpenglBuffer.h"
#include "ku3d/render/abstractgeometry.h"
#include "model/BlendParam.h"

class MultifisheyePlane : public ku3d::AbstractGeometry {
 public:
  // Cameras the stitch shaders read; attributes of later cameras are not bound
  // (a core context has 16 attribute locations).
  static constexpr int kCameraSlots = 6;

  // planeMode 3: left-eye weight bands, 4: right-eye bands, anything else the
  // panorama bands. No OpenGL call.
  MultifisheyePlane(const std::string& offset, float width, float height, int sourceWidth,
                    int sourceHeight, vlq::halvo::StitchingMode planeMode, int lensCount,
                    unsigned columns, unsigned rows);
  // Weights from a graph-cut alpha-map archive (not owned) instead of the bands.
  MultifisheyePlane(const std::string& offset, GraphCutMap* map, float width, float height,
                    int sourceWidth, int sourceHeight, vlq::halvo::StitchingMode planeMode,
                    int lensCount, unsigned columns, unsigned rows);
  ~MultifisheyePlane() override;

  void initGeometry() override;
  // Base buffers, then the per-camera UV and weight buffers; "map<i>" and
  // "v_alpha<i>" take the next locations, camera by camera.
  void createBuffers(ku3d::OpenGLShaderProgram* program, int& next_location) override;
  // Per-camera UVs from the lens maps on the grid itself, and weights.
  void initUV() override;
  void updateUVs() override;
  void bindAttributeBuffers(ku3d::OpenGLShaderProgram* program) override;
  void disableAttributeBuffers(ku3d::OpenGLShaderProgram* program) override;

  void setOffset(const std::string& offset);
  std::string offset() const { return offset_; }
  // Values per camera in the UV and weight arrays.
  int mapLength() const { return 2 * vertexCount(); }
  int alphaLength() const { return vertexCount(); }
  int vertexCount() const { return static_cast<int>((columns_ + 1) * (rows_ + 1)); }
  vlq::halvo::StitchingMode planeMode() const { return planeMode_; }
  float width() const { return width_; }
  float height() const { return height_; }
  // Camera i's block starts at i * mapLength() and i * alphaLength().
  const std::vector<float>& uvArray() const { return uvs_; }
  const std::vector<float>& weightArray() const { return weights_; }
  GLuint uvBuffer() const { return uvBuffer_ ? uvBuffer_->bufferId() : 0; }
  GLuint weightBuffer() const { return weightBuffer_ ? weightBuffer_->bufferId() : 0; }

 private:
  // Fills block i of the weight array from the graph-cut archive; false when
  // it does not load.
  bool weightsFromArchive();
  // Cameras whose attributes are bound and enabled.
  int boundCameras() const { return lensCount_ < kCameraSlots ? lensCount_ : kCameraSlots; }

  vlq::halvo::StitchingMode planeMode_;
  std::string offset_;
  float width_;
  float height_;
  int lensCount_;
  int sourceWidth_;
  int sourceHeight_;
  bool hasGraphCutMap_ = false;
  std::shared_ptr<ku3d::OpenGLBuffer> uvBuffer_;
  std::shared_ptr<ku3d::OpenGLBuffer> weightBuffer_;
  std::vector<float> uvs_;
  std::vector<float> weights_;
  GraphCutMap* graphCutMap_ = nullptr;
};
