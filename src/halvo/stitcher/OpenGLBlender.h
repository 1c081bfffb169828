#pragma once
// The OpenGL back-end: renders the panorama in a hidden GLFW window's 3.3 core
// context through the six-fisheye stitch scene, into an offscreen target of the
// output size, and reads it back as 8-bit BGR. It neither levels nor
// stabilises: rotations are ignored.
//
// Needs an X display (xvfb-run -a when headless). Every operation makes the
// context current on the calling thread and releases it before returning, so
// init on one thread and blends on another work; two calls must never overlap.

#include <memory>
#include <vector>

#include "stitcher/MultifisheyeBlender.h"

struct GLFWwindow;
class MultiFisheyeStitchScene;
class ScalerPool;
namespace ku3d {
class OffscreenRenderer;
class OrthographicCamera;
class Renderable;
}  // namespace ku3d

class OpenGLBlender : public MultifisheyeBlender {
 public:
  // Makes the hidden window of the output size (on the main thread: GLFW asks
  // for it). `frames` is accepted and not used.
  OpenGLBlender(StitchParam& param, bool frames);
  ~OpenGLBlender() override;

  // Context, GLEW, render target, scene and camera. False, after an ERROR,
  // when any of them cannot be made or an offset in use is not usable.
  bool init() override;
  // Uploads image i into camera i's texture. A set of another size uploads
  // nothing; an image that is not w x h 8-bit BGR leaves its texture as it was.
  void setOrigin(std::shared_ptr<FisheyeOrigin<cv::Mat>> origin) override;
  void setOrigin(std::shared_ptr<FisheyeOrigin<std::shared_ptr<AVFrame>>> origin) override;
  // Leaves `pano` empty, after an ERROR, before a good init or while a camera's
  // texture never received an image.
  void blend(cv::Mat& pano) override;
  // Replaces `frame` by the panorama in the frame's size and pixel format;
  // empties it when no panorama can be made.
  void blend(std::shared_ptr<AVFrame>& frame, vlq::MediaContext* context) override;
  // Applies nothing; the first rotation that is not the identity is warned about.
  void setRotation(cv::Mat& rotation) override;

  MultiFisheyeStitchScene* scene() const { return scene_.get(); }

 private:
  void initGlfw();
  bool initializeGL();
  bool initKu3D();
  // A BGR image of a decoded frame; empty when it cannot be converted.
  cv::Mat avframe2Mat(const std::shared_ptr<AVFrame>& frame);
  // The window, and this blender's hold on GLFW.
  void releaseWindow();

  std::unique_ptr<ku3d::OffscreenRenderer> renderer_;
  std::shared_ptr<ku3d::Renderable> renderable_;
  GLFWwindow* window_ = nullptr;
  std::shared_ptr<ScalerPool> scalerPool_;
  std::unique_ptr<MultiFisheyeStitchScene> scene_;
  std::unique_ptr<ku3d::OrthographicCamera> camera_;
  bool holdsGlfw_ = false;
  bool ready_ = false;
  unsigned vertexArray_ = 0;
  // Per camera: its texture holds an image.
  std::vector<bool> uploaded_;
  bool rotationWarned_ = false;
};
