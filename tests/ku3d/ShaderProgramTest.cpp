/*
 * Compiles, links and binds small shader programs and checks what the wrappers report against what
 * OpenGL itself says. A program goes through create, addShader and link before its locations can
 * be looked up; until then lookups give -1 and calls on that location must be harmless. Adding a
 * shader again keeps the link, while binding an attribute location drops it until the next bind
 * links anew. Failures are read from standard error, and standard output has to stay empty.
 */
#include <cstdio>
#include <fstream>

#include "GlTestSupport.h"
#include "ku3d/opengl/OpenglBuffer.h"
#include "ku3d/opengl/OpenglShaderProgram.h"

namespace ku3d_test {
namespace {

using ku3d::OpenGLShader;
using ku3d::OpenGLShaderProgram;

// Uses a name that is declared nowhere, so compiling fails and the driver's message can be
// searched for that name.
const char* const kBrokenFragmentShader = R"(#version 330 core
out vec4 color;
void main() {
  color = vec4(undeclared_value, 1.0);
}
)";

class ShaderProgramTest : public GlTest {};

// A created program with the test's vertex and texture stages attached, not linked.
std::unique_ptr<OpenGLShaderProgram> unlinkedProgram() {
  auto program = std::make_unique<OpenGLShaderProgram>();
  program->create();
  auto vertex = std::make_shared<OpenGLShader>(GL_VERTEX_SHADER);
  auto fragment = std::make_shared<OpenGLShader>(GL_FRAGMENT_SHADER);
  vertex->compileSourceCode(kVertexShader);
  fragment->compileSourceCode(kTextureFragmentShader);
  program->addShader(vertex);
  program->addShader(fragment);
  return program;
}

// The stream is a temporary, so the file is flushed and closed before the path is returned. Empty
// text still creates a file of zero bytes.
std::string writeFile(const std::string& name, const std::string& text) {
  const std::string path = testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

struct LinkCase {
  const char* label;
  // The fragment stage: GLSL text, or a file holding it when from_file is set.
  std::string fragment;
  bool from_file;
  // The result expected of link(), isLinked() and bind() alike.
  bool links;
  // Texts that must each appear in standard error. When the list is empty, the word ERROR must not
  // appear there.
  std::vector<std::string> logged;
};

TEST_F(ShaderProgramTest, CompilesAndLinksOrLogsWhyNot) {
  const std::string empty_path = writeFile("ku3d_empty.frag", "");
  // This file is never written, so opening it has to fail. The empty file opens but yields no
  // source, and both must give the same kind of message.
  const std::string missing_path = testing::TempDir() + "ku3d_no_such.frag";
  const std::vector<LinkCase> cases = {
      {"valid pair", kTextureFragmentShader, false, true, {}},
      {"broken fragment", kBrokenFragmentShader, false, false,
       {"failed to compile shader", "undeclared_value", "failed to link shader:"}},
      {"empty file", empty_path, true, false, {"failed to load shader,filepath:" + empty_path}},
      {"missing file", missing_path, true, false,
       {"failed to load shader,filepath:" + missing_path}},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.label);
    OpenGLShaderProgram program;
    ASSERT_TRUE(program.create());
    auto vertex = std::make_shared<OpenGLShader>(GL_VERTEX_SHADER);
    auto fragment = std::make_shared<OpenGLShader>(GL_FRAGMENT_SHADER);
    // Capturing covers only compiling, linking and binding. It stops before the first expectation,
    // so that the test framework's own messages are not captured.
    CapturedOutput output;
    vertex->compileSourceCode(kVertexShader);
    if (c.from_file) {
      fragment->compileSourceFile(c.fragment);
    } else {
      fragment->compileSourceCode(c.fragment);
    }
    program.addShader(vertex);
    program.addShader(fragment);
    const bool linked = program.link();
    // Tried even after a failed link: bind() must then refuse and not make a broken program
    // current.
    const bool bound = program.bind();
    output.stop();
    EXPECT_EQ(linked, c.links);
    EXPECT_EQ(program.isLinked(), c.links);
    EXPECT_EQ(bound, c.links);
    // Standard output is the host's progress channel.
    EXPECT_EQ(output.out(), "");
    for (const std::string& text : c.logged) {
      EXPECT_NE(output.err().find(text), std::string::npos) << text << " not in:\n"
                                                             << output.err();
    }
    if (c.logged.empty()) {
      EXPECT_EQ(output.err().find("ERROR"), std::string::npos) << output.err();
    }
    if (c.from_file) {
      // An unreadable stage never reaches glShaderSource.
      GLint source_length = -1;
      // OpenGL reports 0 for a shader that was never given a source. The starting value -1 shows
      // that the query really wrote its answer.
      glGetShaderiv(fragment->shaderId(), GL_SHADER_SOURCE_LENGTH, &source_length);
      EXPECT_EQ(source_length, 0);
    }
    // OpenGL only marks a program for deletion while it is current, so it is released before it
    // goes out of scope at the end of the round.
    program.release();
  }
  std::remove(empty_path.c_str());
}

TEST_F(ShaderProgramTest, TheSameShaderIsAttachedOnce) {
  OpenGLShaderProgram program;
  ASSERT_TRUE(program.create());
  auto vertex = std::make_shared<OpenGLShader>(GL_VERTEX_SHADER);
  auto fragment = std::make_shared<OpenGLShader>(GL_FRAGMENT_SHADER);
  vertex->compileSourceCode(kVertexShader);
  fragment->compileSourceCode(kTextureFragmentShader);
  EXPECT_TRUE(program.addShader(vertex));
  EXPECT_TRUE(program.addShader(fragment));
  ASSERT_TRUE(program.link());
  // True here means that the shader is attached, not that it was newly added. Passing it on to
  // glAttachShader again would raise GL_INVALID_OPERATION, which the last check would find.
  EXPECT_TRUE(program.addShader(vertex));
  EXPECT_TRUE(program.isLinked()) << "a repeated add must not ask for a new link";
  GLint attached = 0;
  glGetProgramiv(program.programId(), GL_ATTACHED_SHADERS, &attached);
  EXPECT_EQ(attached, 2);
  EXPECT_EQ(program.shaders().size(), 2u);
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ShaderProgramTest, UnlinkedLookupsGiveMinusOneAndAttributeCallsSkipIt) {
  auto owned = unlinkedProgram();
  OpenGLShaderProgram& program = *owned;
  EXPECT_NE(program.programId(), 0u);
  // Both names exist in the vertex stage, as the lookups after link() show, so -1 here comes only
  // from the missing link.
  EXPECT_EQ(program.attributeLocation("ku_vertex"), -1);
  EXPECT_EQ(program.uniformLocation("modelviewprojectionMat"), -1);
  ku3d::OpenGLBuffer buffer(GL_ARRAY_BUFFER);
  buffer.create();
  // With a real buffer bound and a stride of 3 * 4 = 12 bytes, the location is the only unusual
  // argument in the calls below.
  buffer.bind();
  // glEnableVertexAttribArray(-1) would raise GL_INVALID_VALUE.
  program.setAttributeBuffer(-1, GL_FLOAT, 0, 3, 12);
  program.enableAttributeArray(-1);
  program.disableAttributeArray(-1);
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
  ASSERT_TRUE(program.link());
  EXPECT_NE(program.attributeLocation("ku_vertex"), -1);
  EXPECT_NE(program.uniformLocation("modelviewprojectionMat"), -1);
}

TEST_F(ShaderProgramTest, AProgramNeverCreatedDoesNothing) {
  OpenGLShaderProgram program;
  // Compared with the value after the calls: a refused bind() must not even reset the current
  // program to 0.
  GLint current_before = -1;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current_before);
  EXPECT_FALSE(program.bind());
  program.bindAttributeLocation("ku_vertex", 3);
  EXPECT_FALSE(program.link());
  GLint current_after = -1;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current_after);
  EXPECT_EQ(current_after, current_before);
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
  // A buffer never created ignores bind.
  ku3d::OpenGLBuffer buffer(GL_ARRAY_BUFFER);
  buffer.bind();
  EXPECT_EQ(takeGlError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ShaderProgramTest, ABoundAttributeLocationTakesEffectAtTheNextBind) {
  auto owned = unlinkedProgram();
  OpenGLShaderProgram& program = *owned;
  ASSERT_TRUE(program.link());
  const int before = program.attributeLocation("ku_vertex");
  // The new location must differ from the linker's own choice, or the test would pass without any
  // effect: 5 becomes 6, anything else becomes 5. OpenGL guarantees at least 16 locations, so both
  // are in range.
  const int wanted = before == 5 ? 6 : 5;
  program.bindAttributeLocation("ku_vertex", wanted);
  // glBindAttribLocation takes effect only at the next link, so the program counts as unlinked and
  // gives no location from the old link.
  EXPECT_FALSE(program.isLinked());
  EXPECT_EQ(program.attributeLocation("ku_vertex"), -1);
  // No link() is called here: bind() has to link again by itself before it makes the program
  // current.
  ASSERT_TRUE(program.bind());
  EXPECT_TRUE(program.isLinked());
  EXPECT_EQ(program.attributeLocation("ku_vertex"), wanted);
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(static_cast<GLuint>(current), program.programId());
  program.release();
}

TEST_F(ShaderProgramTest, DestroyedObjectsLeaveNoOpenGlNames) {
  GLuint program_id = 0;
  GLuint shader_id = 0;
  GLuint buffer_id = 0;
  {
    OpenGLShaderProgram program;
    ASSERT_TRUE(program.create());
    auto vertex = std::make_shared<OpenGLShader>(GL_VERTEX_SHADER);
    vertex->compileSourceCode(kVertexShader);
    program.addShader(vertex);
    program_id = program.programId();
    shader_id = vertex->shaderId();
    auto buffer = std::make_shared<ku3d::OpenGLBuffer>(GL_ARRAY_BUFFER);
    buffer->create();
    // glIsBuffer is false for a name that was generated but never bound, so without this bind the
    // check below would fail.
    buffer->bind();
    buffer_id = buffer->bufferId();
    EXPECT_TRUE(glIsProgram(program_id));
    EXPECT_TRUE(glIsShader(shader_id));
    EXPECT_TRUE(glIsBuffer(buffer_id));
  }
  // The names are checked after the whole block, because a deleted shader lives on in OpenGL while
  // a program still has it attached.
  EXPECT_FALSE(glIsProgram(program_id));
  EXPECT_FALSE(glIsShader(shader_id));
  EXPECT_FALSE(glIsBuffer(buffer_id));
}

}  // namespace
}  // namespace ku3d_test
