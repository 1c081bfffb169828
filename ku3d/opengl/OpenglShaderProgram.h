#pragma once
// Thin owners of OpenGL shader and program objects. Every call needs the
// context to be current on the calling thread.

#include <GL/glew.h>

#include <memory>
#include <string>
#include <vector>

namespace ku3d {

// One shader stage. The OpenGL object is made at construction and deleted with
// the last shared reference.
class OpenGLShader {
 public:
  explicit OpenGLShader(GLenum type);
  ~OpenGLShader();
  OpenGLShader(const OpenGLShader&) = delete;
  OpenGLShader& operator=(const OpenGLShader&) = delete;

  bool create();
  // A stage that fails to compile is logged here and shows up at link time.
  void compileSourceCode(const std::string& source);
  void compileSourceFile(const std::string& path);

  GLenum shaderType() const { return shader_type_; }
  GLuint shaderId() const { return shader_id_; }

 private:
  GLenum shader_type_;
  GLuint shader_id_ = 0;
};

class OpenGLShaderProgram {
 public:
  OpenGLShaderProgram() = default;
  ~OpenGLShaderProgram();
  OpenGLShaderProgram(const OpenGLShaderProgram&) = delete;
  OpenGLShaderProgram& operator=(const OpenGLShaderProgram&) = delete;

  bool create();
  // The same shader object is attached once; always true.
  bool addShader(const std::shared_ptr<OpenGLShader>& shader);
  void removeShader(const std::shared_ptr<OpenGLShader>& shader);
  bool link();
  // Links first when a change asked for it; false without a program or link.
  bool bind();
  void release();

  // Takes effect at the next link, so the program is marked unlinked.
  void bindAttributeLocation(const char* name, int location);
  // -1 while unlinked, even for names the shaders declare.
  int attributeLocation(const char* name) const;
  int uniformLocation(const char* name) const;
  // Location -1 is skipped by the three calls below.
  void setAttributeBuffer(int location, GLenum type, int offset, int tuple_size, int stride);
  void enableAttributeArray(int location);
  void disableAttributeArray(int location);

  GLuint programId() const { return program_id_; }
  bool isLinked() const { return linked_; }
  const std::vector<std::shared_ptr<OpenGLShader>>& shaders() const { return shaders_; }

 private:
  std::vector<std::shared_ptr<OpenGLShader>> shaders_;
  GLuint program_id_ = 0;
  bool linked_ = false;
};

}  // namespace ku3d
