/*
 * Compiles shader stages, attaches them to a program and links that program on demand. The linked_
 * flag ties the steps together: changing the stages or an attribute location clears it, and the
 * next bind links again. Location lookups answer -1 until then, and the attribute calls ignore -1,
 * so a lookup result can be passed straight on. Compile and link failures are reported through the
 * log, not by exceptions.
 */
#include "ku3d/opengl/OpenglShaderProgram.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "llog.h"

namespace ku3d {

namespace {

// Drivers end their info logs with a line break; the log line adds its own.
std::string trimmedLog(const std::vector<char>& info) {
  // Reads up to the first zero byte, so callers size the buffer one past the log length and fill
  // it with zeros.
  std::string text(info.data());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

OpenGLShader::OpenGLShader(GLenum type) : shader_type_(type) {
  shader_id_ = glCreateShader(type);
}

OpenGLShader::~OpenGLShader() {
  // OpenGL only flags a shader that is still attached to a program; it disappears once it is
  // detached or the program is deleted.
  if (shader_id_ != 0) glDeleteShader(shader_id_);
}

bool OpenGLShader::create() {
  // The replacement is an empty shader object under a new name, so source has to be compiled into
  // it again.
  if (shader_id_ != 0) glDeleteShader(shader_id_);
  shader_id_ = glCreateShader(shader_type_);
  return shader_id_ != 0;
}

void OpenGLShader::compileSourceCode(const std::string& source) {
  const char* text = source.c_str();
  // The null length array tells OpenGL that the string ends at its zero byte.
  glShaderSource(shader_id_, 1, &text, nullptr);
  glCompileShader(shader_id_);
  GLint status = GL_FALSE;
  GLint log_length = 0;
  glGetShaderiv(shader_id_, GL_COMPILE_STATUS, &status);
  glGetShaderiv(shader_id_, GL_INFO_LOG_LENGTH, &log_length);
  if (status == GL_FALSE && log_length > 0) {
    std::vector<char> info(static_cast<size_t>(log_length) + 1, '\0');
    glGetShaderInfoLog(shader_id_, log_length, nullptr, info.data());
    // Standard output is the host's progress channel: the compiler's text goes
    // to the log only.
    LLOG(ERROR) << "failed to compile shader " << trimmedLog(info);
    LLOG(INFO) << source;
  }
}

void OpenGLShader::compileSourceFile(const std::string& path) {
  LLOG(INFO) << "compile source file:" << path;
  std::ifstream in(path);
  std::stringstream text;
  // A file that cannot be opened leaves the stream empty, so missing and empty files both take the
  // error path below and nothing is compiled.
  if (in) text << in.rdbuf();
  const std::string source = text.str();
  if (source.empty()) {
    LLOG(ERROR) << "failed to load shader,filepath:" << path;
    return;
  }
  compileSourceCode(source);
}

OpenGLShaderProgram::~OpenGLShaderProgram() {
  // A program in use would only be flagged for deletion, so it is taken out of use first. This
  // clears the current program even if it is a different one.
  glUseProgram(0);
  if (program_id_ != 0) glDeleteProgram(program_id_);
  shaders_.clear();
}

bool OpenGLShaderProgram::create() {
  if (program_id_ == 0) program_id_ = glCreateProgram();
  return program_id_ != 0;
}

bool OpenGLShaderProgram::addShader(const std::shared_ptr<OpenGLShader>& shader) {
  if (!shader) return true;
  // Returning early for a stage already in the list also keeps linked_ as it was, so adding it
  // again does not cause another link.
  if (std::find(shaders_.begin(), shaders_.end(), shader) != shaders_.end()) return true;
  if (program_id_ != 0) glAttachShader(program_id_, shader->shaderId());
  linked_ = false;
  shaders_.push_back(shader);
  return true;
}

void OpenGLShaderProgram::removeShader(const std::shared_ptr<OpenGLShader>& shader) {
  if (!shader) return;
  auto it = std::find(shaders_.begin(), shaders_.end(), shader);
  if (it == shaders_.end()) return;
  if (program_id_ != 0) glDetachShader(program_id_, shader->shaderId());
  linked_ = false;
  // Dropping the shared reference comes after the detach, which still needs the shader's id.
  shaders_.erase(it);
}

bool OpenGLShaderProgram::link() {
  if (program_id_ == 0) return false;
  // Linking resets the program's uniforms to their initial values and may move locations, so both
  // must be set or looked up again afterwards.
  glLinkProgram(program_id_);
  GLint status = GL_FALSE;
  GLint log_length = 0;
  glGetProgramiv(program_id_, GL_LINK_STATUS, &status);
  glGetProgramiv(program_id_, GL_INFO_LOG_LENGTH, &log_length);
  if (status == GL_TRUE) {
    linked_ = true;
    return true;
  }
  if (log_length > 0) {
    std::vector<char> info(static_cast<size_t>(log_length) + 1, '\0');
    glGetProgramInfoLog(program_id_, log_length, nullptr, info.data());
    LLOG(ERROR) << "failed to link shader:" << trimmedLog(info);
  }
  linked_ = false;
  return false;
}

bool OpenGLShaderProgram::bind() {
  if (program_id_ == 0) return false;
  // After a successful link, repeated binds skip this step; addShader or bindAttributeLocation
  // brings it back. A failing link is tried, and logged, again on every bind.
  if (!linked_ && !link()) return false;
  glUseProgram(program_id_);
  return true;
}

void OpenGLShaderProgram::release() { glUseProgram(0); }

void OpenGLShaderProgram::bindAttributeLocation(const char* name, int location) {
  if (program_id_ == 0) return;
  glBindAttribLocation(program_id_, static_cast<GLuint>(location), name);
  // OpenGL applies the binding only when linking, so the locations of the previous link must not
  // be handed out any more.
  linked_ = false;
}

int OpenGLShaderProgram::attributeLocation(const char* name) const {
  return linked_ ? glGetAttribLocation(program_id_, name) : -1;
}

int OpenGLShaderProgram::uniformLocation(const char* name) const {
  return linked_ ? glGetUniformLocation(program_id_, name) : -1;
}

void OpenGLShaderProgram::setAttributeBuffer(int location, GLenum type, int offset,
                                             int tuple_size, int stride) {
  if (location == -1) return;
  // The offset is in bytes into the buffer bound to GL_ARRAY_BUFFER at this moment, passed as a
  // pointer because the OpenGL signature asks for one. The right buffer must therefore be bound
  // before this call. Integer data is converted to float without normalization.
  glVertexAttribPointer(static_cast<GLuint>(location), tuple_size, type, GL_FALSE, stride,
                        reinterpret_cast<const void*>(static_cast<intptr_t>(offset)));
}

void OpenGLShaderProgram::enableAttributeArray(int location) {
  if (location == -1) return;
  glEnableVertexAttribArray(static_cast<GLuint>(location));
}

void OpenGLShaderProgram::disableAttributeArray(int location) {
  if (location == -1) return;
  glDisableVertexAttribArray(static_cast<GLuint>(location));
}

}  // namespace ku3d
