#pragma once
// A linked shader program built from two GLSL texts, the texture it samples and
// the uniforms set before each draw.

#include <map>
#include <memory>
#include <string>

#include <glm/glm.hpp>

#include "ku3d/opengl/OpenglShaderProgram.h"
#include "ku3d/opengl/texture2d.h"

namespace ku3d {

class Material {
 public:
  // From two shader files.
  Material(const std::string& vertex_path, const std::string& fragment_path);
  // From two GLSL sources; the texture is not owned.
  Material(const std::string& vertex_source, const std::string& fragment_source,
           AbstractTextureProxy* texture);
  virtual ~Material();
  Material(const Material&) = delete;
  Material& operator=(const Material&) = delete;

  virtual void setTexture(AbstractTextureProxy* texture);
  // Compiles both stages and links; false when the program cannot be made.
  virtual bool create();
  virtual void setShaderUniformValue(const char* name, float value);
  virtual void setShaderUniformValue(const char* name, const glm::mat4& value);
  virtual void setShaderUniformValue(const char* name, const glm::vec3& value);
  // Binds the program and sets "ku_texture" and the stored uniforms that the
  // shaders declare.
  virtual void applyShaderUniformValue();
  bool uniformNameExists(const char* name) const;

  AbstractTextureProxy* texture() const { return texture_; }
  OpenGLShaderProgram* program() const { return program_.get(); }

 protected:
  AbstractTextureProxy* texture_ = nullptr;
  std::unique_ptr<OpenGLShaderProgram> program_;
  bool from_files_;
  std::string vertex_shader_;
  std::string fragment_shader_;
  // Keyed by the name's characters, so any copy of a name reaches its uniform.
  std::map<std::string, float> float_uniforms_;
  std::map<std::string, glm::mat4> matrix_uniforms_;
  std::map<std::string, glm::vec3> vector_uniforms_;
};

}  // namespace ku3d
