/*
 * Builds a shader program from files or source text and keeps uniform values by name until they
 * are applied. Setting a value makes no OpenGL call, so it can happen before the program is
 * created; applying binds the program and uploads every stored value its shaders use. Creating and
 * applying need a current OpenGL context.
 */
#include "ku3d/material/material.h"

#include <glm/gtc/type_ptr.hpp>

#include "llog.h"

namespace ku3d {

Material::Material(const std::string& vertex_path, const std::string& fragment_path)
    : program_(std::make_unique<OpenGLShaderProgram>()),
      from_files_(true),
      vertex_shader_(vertex_path),
      fragment_shader_(fragment_path) {}

Material::Material(const std::string& vertex_source, const std::string& fragment_source,
                   AbstractTextureProxy* texture)
    : texture_(texture),
      program_(std::make_unique<OpenGLShaderProgram>()),
      from_files_(false),
      vertex_shader_(vertex_source),
      fragment_shader_(fragment_source) {}

Material::~Material() = default;

// Keeps only the pointer, so the texture must outlive its use here.
void Material::setTexture(AbstractTextureProxy* texture) { texture_ = texture; }

bool Material::create() {
  if (!program_->create()) {
    LLOG(ERROR) << "failed to create shaderprogram";
    return false;
  }
  auto vertex = std::make_shared<OpenGLShader>(GL_VERTEX_SHADER);
  auto fragment = std::make_shared<OpenGLShader>(GL_FRAGMENT_SHADER);
  if (from_files_) {
    vertex->compileSourceFile(vertex_shader_);
    fragment->compileSourceFile(fragment_shader_);
  } else {
    vertex->compileSourceCode(vertex_shader_);
    fragment->compileSourceCode(fragment_shader_);
  }
  program_->addShader(vertex);
  program_->addShader(fragment);
  // The result is that of the link step, after both stages have been added.
  return program_->link();
}

void Material::setShaderUniformValue(const char* name, float value) {
  float_uniforms_[name] = value;
}

void Material::setShaderUniformValue(const char* name, const glm::mat4& value) {
  matrix_uniforms_[name] = value;
}

void Material::setShaderUniformValue(const char* name, const glm::vec3& value) {
  vector_uniforms_[name] = value;
}

// Looks at the stored values, not at what the shaders declare.
bool Material::uniformNameExists(const char* name) const {
  return float_uniforms_.count(name) > 0 || vector_uniforms_.count(name) > 0 ||
         matrix_uniforms_.count(name) > 0;
}

void Material::applyShaderUniformValue() {
  // The glUniform calls act on the bound program, so binding comes first.
  program_->bind();
  const int texture_location = program_->uniformLocation("ku_texture");
  // The sampler reads texture unit 0. The texture itself isn't bound here, so the drawing code
  // must bind it to that unit.
  if (texture_location != -1) glUniform1i(texture_location, 0);
  for (const auto& [name, value] : float_uniforms_) {
    const int location = program_->uniformLocation(name.c_str());
    if (location != -1) glUniform1fv(location, 1, &value);
  }
  for (const auto& [name, value] : matrix_uniforms_) {
    const int location = program_->uniformLocation(name.c_str());
    // No transpose, because glm stores matrices by column as OpenGL expects.
    if (location != -1) glUniformMatrix4fv(location, 1, GL_FALSE, glm::value_ptr(value));
  }
  // A name stored under several types is uploaded from each map in turn, vectors last.
  for (const auto& [name, value] : vector_uniforms_) {
    const int location = program_->uniformLocation(name.c_str());
    if (location != -1) glUniform3fv(location, 1, glm::value_ptr(value));
  }
}

}  // namespace ku3d
