#pragma once

#include "ku3d/camera/camera.h"
#include "ku3d/material/material.h"
#include "ku3d/render/abstractgeometry.h"

namespace ku3d {

// One material drawn over one geometry; neither is owned.
class Mesh {
 public:
  Mesh(Material* material, AbstractGeometry* geometry)
      : material_(material), geometry_(geometry) {}
  virtual ~Mesh() = default;

  // The geometry's buffers and attribute locations; always true.
  virtual bool create();
  virtual void render(Camera* camera);

  Material* material() const { return material_; }
  AbstractGeometry* geometry() const { return geometry_; }

 private:
  Material* material_;
  AbstractGeometry* geometry_;
  int next_attribute_location_ = 0;
};

}  // namespace ku3d
