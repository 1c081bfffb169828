/*
 * Builds a flat grid and gives each vertex a texture coordinate and a blend weight for each
 * camera. initUV fills the CPU arrays from the lens maps and from either the graph-cut archive or
 * the band weights; updateUVs uploads them, and bindAttributeBuffers points the shader's
 * attributes into them. createBuffers has to run before updateUVs, which uses the buffers
 * unchecked. Both arrays hold one block per camera in vertex order, so the grid size and camera
 * count must agree between filling and binding.
 */
#include "opengl/MultifisheyePlane.h"

#include <algorithm>
#include <cstring>

#include "Dewarp.h"
#include "llog.h"
#include "opticalFlow/optical_flow/Alfamap.h"

namespace {

// Half the width of the linear ramps between neighbouring cameras' bands is
// two degrees on each side of the band edge.
constexpr float kRampDegrees = 4.0f;

}  // namespace

// A negative lens count becomes 0, since it sizes the vectors in initUV and would turn into a huge
// unsigned number there.
MultifisheyePlane::MultifisheyePlane(const std::string& offset, float width, float height,
                                     int sourceWidth, int sourceHeight,
                                     vlq::halvo::StitchingMode planeMode, int lensCount,
                                     unsigned columns, unsigned rows)
    : AbstractGeometry(columns, rows),
      planeMode_(planeMode),
      offset_(offset),
      width_(width),
      height_(height),
      lensCount_(std::max(0, lensCount)),
      sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight) {}

MultifisheyePlane::MultifisheyePlane(const std::string& offset, GraphCutMap* map, float width,
                                     float height, int sourceWidth, int sourceHeight,
                                     vlq::halvo::StitchingMode planeMode, int lensCount,
                                     unsigned columns, unsigned rows)
    : MultifisheyePlane(offset, width, height, sourceWidth, sourceHeight, planeMode, lensCount,
                        columns, rows) {
  // The pointer is kept, not the data, so the map has to outlive each initUV call.
  graphCutMap_ = map;
  hasGraphCutMap_ = map != nullptr;
}

MultifisheyePlane::~MultifisheyePlane() {
  weightBuffer_.reset();
  uvBuffer_.reset();
}

void MultifisheyePlane::initGeometry() {
  vertices_.clear();
  indices_.clear();
  const unsigned c = columns_;
  const unsigned r = rows_;
  // Both loops include their upper bound: 4 columns and 2 rows make 5 * 3 = 15 vertices. With
  // width 2, x runs from -1 at j = 0 to 1 at j = 4, which centres the plane on the origin.
  for (unsigned i = 0; i <= r; ++i) {
    for (unsigned j = 0; j <= c; ++j) {
      const float x = (static_cast<float>(j) / static_cast<float>(c) - 0.5f) * width_;
      const float z = (static_cast<float>(i) / static_cast<float>(r) - 0.5f) * height_;
      vertices_.insert(vertices_.end(), {x, 0.0f, z});
    }
  }
  // Wound to face away from the camera above the plane: the renderer culls
  // front faces.
  for (unsigned i = 0; i < r; ++i) {
    for (unsigned j = 0; j < c; ++j) {
      // k is the cell's first corner; the next row starts c + 1 vertices later. With c = 4, cell i
      // = 1, j = 2 has k = 7 and the corners 7, 8, 12 and 13, giving the triangles 13, 7, 12 and
      // 8, 7, 13.
      const uint32_t k = i * (c + 1) + j;
      indices_.insert(indices_.end(), {k + c + 2, k, k + c + 1, k + 1, k, k + c + 2});
    }
  }
}

void MultifisheyePlane::createBuffers(ku3d::OpenGLShaderProgram* program, int& next_location) {
  AbstractGeometry::createBuffers(program, next_location);
  for (auto* buffer : {&uvBuffer_, &weightBuffer_}) {
    // Buffers are created once and reused when this runs again; they stay empty until updateUVs
    // fills them.
    if (!*buffer) {
      *buffer = std::make_shared<ku3d::OpenGLBuffer>(GL_ARRAY_BUFFER);
      (*buffer)->create();
    }
    (*buffer)->bind();
    (*buffer)->allocate(nullptr, 0);
  }
  program->bind();
  // Six cameras take 12 locations, following those the base class has already claimed through
  // next_location.
  for (int i = 0; i < boundCameras(); ++i) {
    program->bindAttributeLocation(("map" + std::to_string(i)).c_str(), next_location++);
    program->bindAttributeLocation(("v_alpha" + std::to_string(i)).c_str(), next_location++);
  }
  // Attribute locations take effect only at a link, so this has to come after the bindings above.
  program->link();
}

bool MultifisheyePlane::weightsFromArchive() {
  if (graphCutMap_ == nullptr || graphCutMap_->data == nullptr) return false;
  vlq::Alfamap alfamap;
  if (alfamap.loadAlfaArchive(graphCutMap_->data, static_cast<int>(columns_ + 1),
                              static_cast<int>(rows_ + 1), true, graphCutMap_->length) != 0) {
    return false;
  }
  // Cameras beyond the archive's count keep the zero weights initUV has assigned.
  const int cameras = std::min(lensCount_, alfamap.getCameraCount());
  const int v = vertexCount();
  for (int i = 0; i < cameras; ++i) {
    float* data = nullptr;
    int cols = 0, rows = 0, step = 0;
    alfamap.getRefAlfamap(data, cols, rows, step, i);
    // The copy below writes exactly one grid's worth of floats per camera, so a map of another
    // size would spill into the next block or leave gaps.
    if (data == nullptr || cols != static_cast<int>(columns_ + 1) ||
        rows != static_cast<int>(rows_ + 1)) {
      return false;
    }
    for (int y = 0; y < rows; ++y) {
      // `step` is the distance between rows in bytes, hence the detour through char; rows may be
      // padded, while weights_ is packed.
      const auto* row = reinterpret_cast<const float*>(reinterpret_cast<const char*>(data) +
                                                       static_cast<size_t>(y) * step);
      std::copy(row, row + cols, weights_.begin() + static_cast<ptrdiff_t>(i) * v + y * cols);
    }
  }
  return true;
}

void MultifisheyePlane::initUV() {
  const int v = vertexCount();
  uvs_.assign(static_cast<size_t>(2) * v * lensCount_, 0.0f);
  weights_.assign(static_cast<size_t>(v) * lensCount_, 0.0f);

  vlq::Dewarp dewarp;
  dewarp.setOffset(offset_);
  // The maps are requested at the grid's vertex counts, not its cell counts, so that entry n of a
  // map belongs to vertex n and can be copied straight across.
  dewarp.init(std::vector<int>(lensCount_, sourceWidth_), std::vector<int>(lensCount_, sourceHeight_),
              static_cast<int>(columns_ + 1), static_cast<int>(rows_ + 1), 1);
  // Cameras the offset does not describe keep UV (0, 0) and weight 0.
  const int described = std::min(lensCount_, static_cast<int>(dewarp.lensParams().size()));
  for (int i = 0; i < described; ++i) {
    const float* map = dewarp.getMap(i, vlq::MAPTYPE_NORMALIZED, 0, 0.0f);
    std::copy(map, map + 2 * v, uvs_.begin() + static_cast<ptrdiff_t>(i) * 2 * v);
  }

  bool weighted = false;
  if (hasGraphCutMap_) {
    weighted = weightsFromArchive();
    if (!weighted) {
      LLOG(ERROR) << "the graph-cut alpha-map archive does not load; blending with band weights";
      // The archive may have failed at a later camera, after earlier blocks were written; clearing
      // them keeps its weights from mixing with band weights.
      std::fill(weights_.begin(), weights_.end(), 0.0f);
    }
  }
  // Loaded archive weights skip this loop altogether, as `weighted` is part of its condition.
  for (int i = 0; !weighted && i < described; ++i) {
    const float* alpha = nullptr;
    if (planeMode_ == 4) {
      alpha = dewarp.getAlphaRight(i, vlq::MAPTYPE_NORMALIZED, 0.0f, kRampDegrees);
    } else if (planeMode_ == 3) {
      alpha = dewarp.getAlphaLeft(i, vlq::MAPTYPE_NORMALIZED, 0.0f, kRampDegrees);
    } else {
      alpha = dewarp.getAlpha(i, 0, vlq::MAPTYPE_NORMALIZED, 0.0f, kRampDegrees);
    }
    std::copy(alpha, alpha + v, weights_.begin() + static_cast<ptrdiff_t>(i) * v);
  }

  // Emptied first, so that a repeated call does not append a second grid. The pairs follow the
  // vertex order of initGeometry.
  texcoords_.clear();
  for (unsigned i = 0; i <= rows_; ++i) {
    for (unsigned j = 0; j <= columns_; ++j) {
      texcoords_.push_back(static_cast<float>(j) / static_cast<float>(columns_));
      texcoords_.push_back(static_cast<float>(i) / static_cast<float>(rows_));
    }
  }
}

void MultifisheyePlane::updateUVs() {
  AbstractGeometry::updateUVs();
  uvBuffer_->bind();
  uvBuffer_->allocate(uvs_.data(), static_cast<int>(uvs_.size() * sizeof(float)));
  weightBuffer_->bind();
  weightBuffer_->allocate(weights_.data(), static_cast<int>(weights_.size() * sizeof(float)));
}

void MultifisheyePlane::bindAttributeBuffers(ku3d::OpenGLShaderProgram* program) {
  AbstractGeometry::bindAttributeBuffers(program);
  const int v = vertexCount();
  // setAttributeBuffer is not told which buffer to use, so the right one has to be bound before
  // each loop.
  uvBuffer_->bind();
  for (int i = 0; i < boundCameras(); ++i) {
    const int location = program->attributeLocation(("map" + std::to_string(i)).c_str());
    // The offset is in bytes: two floats, 8 bytes, per vertex. With 15 vertices, camera 2 starts
    // at 2 * 8 * 15 = 240; its weights, at 4 bytes each, start at 120.
    program->setAttributeBuffer(location, GL_FLOAT, i * 8 * v, 2, 0);
    program->enableAttributeArray(location);
  }
  weightBuffer_->bind();
  for (int i = 0; i < boundCameras(); ++i) {
    const int location = program->attributeLocation(("v_alpha" + std::to_string(i)).c_str());
    program->setAttributeBuffer(location, GL_FLOAT, i * 4 * v, 1, 0);
    program->enableAttributeArray(location);
  }
}

void MultifisheyePlane::disableAttributeBuffers(ku3d::OpenGLShaderProgram* program) {
  AbstractGeometry::disableAttributeBuffers(program);
  // Uses the same camera limit as the binding, so exactly the arrays enabled there are switched
  // off.
  for (int i = 0; i < boundCameras(); ++i) {
    program->disableAttributeArray(program->attributeLocation(("map" + std::to_string(i)).c_str()));
    program->disableAttributeArray(
        program->attributeLocation(("v_alpha" + std::to_string(i)).c_str()));
  }
}

void MultifisheyePlane::setOffset(const std::string& offset) {
  offset_ = offset;
  // Only what initUV derives depends on the offset; the grid's vertices and indices come from the
  // size and the cell counts and stay valid.
  invalidateUV();
}
