/*
 * Renders six-camera panoramas with OpenGL in a hidden window and reads them back to main memory.
 * The constructor takes a hold on GLFW and makes the window, `init` builds the GL state, scene and
 * camera, `setOrigin` fills the camera textures and `blend` draws them. `ready_` gates uploads and
 * blends, and `uploaded_` makes a blend wait until every camera has had an image. Decoded frames
 * pass through the cv::Mat overloads in both directions. GL calls need the window's context, which
 * `CurrentContext` holds for one scope at a time.
 */
#include "stitcher/OpenGLBlender.h"

#include <GL/glew.h>
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "Offset.h"
#include "av_toolbox/frame_util.h"
#include "ku3d/camera/orthographicCamera.h"
#include "ku3d/render/offscreenRenderer.h"
#include "ku3d/render/renderable.h"
#include "llog.h"
#include "media/scaler_pool.h"
#include "opengl/MultifisheyeStitchScene.h"

namespace {

void glfwErrorCallback(int code, const char* description) {
  LLOG(ERROR) << "glfw error\tcode:" << code << ";" << description;
}

// GLFW is one library per process: the first blender initialises it and the
// last one to go terminates it, so blenders may follow or overlap each other.
std::mutex glfwUsersMutex;
// Number of blenders holding GLFW; read and changed only under `glfwUsersMutex`.
int glfwUsers = 0;

// Under Xvfb, opening the display again soon after GLFW closed it fails now
// and then (about one time in five); a few tries a little apart get through.
constexpr int kInitAttempts = 5;

// Takes one hold, starting GLFW if there is none yet. The lock is kept through the retries, at
// most four waits of 20 ms, so a second blender waits for the outcome instead of starting GLFW
// too. A failure leaves the count at 0, and a later blender tries afresh.
bool holdGlfw() {
  std::lock_guard<std::mutex> lock(glfwUsersMutex);
  if (glfwUsers == 0) {
    bool initialised = false;
    for (int attempt = 1; attempt <= kInitAttempts && !initialised; ++attempt) {
      if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Only the last try reports why it failed (no display, ...).
      glfwSetErrorCallback(attempt == kInitAttempts ? glfwErrorCallback : nullptr);
      initialised = glfwInit() == GLFW_TRUE;
    }
    // A success before the fifth try leaves the callback null, so it is installed here for later
    // errors such as a failed window creation.
    glfwSetErrorCallback(glfwErrorCallback);
    if (!initialised) return false;
  }
  ++glfwUsers;
  return true;
}

// Call once for each `holdGlfw` that returned true. With two blenders the first drop takes the
// count from 2 to 1 and GLFW stays up; the second reaches 0 and terminates it.
void dropGlfw() {
  std::lock_guard<std::mutex> lock(glfwUsersMutex);
  if (--glfwUsers == 0) glfwTerminate();
}

// The blender's context is current on the calling thread while this lives.
class CurrentContext {
 public:
  explicit CurrentContext(GLFWwindow* window) { glfwMakeContextCurrent(window); }
  // Leaves no context current instead of restoring an earlier one, so scopes must not be nested:
  // the inner one's end would leave the outer one without a context.
  ~CurrentContext() { glfwMakeContextCurrent(nullptr); }
  CurrentContext(const CurrentContext&) = delete;
  CurrentContext& operator=(const CurrentContext&) = delete;
};

constexpr int kGlLensCount = 6;

// Why an eye's offset cannot be drawn with, or "" when it can.
std::string offsetProblem(const std::string& offset, int lensCount) {
  if (offset.empty()) return "it is empty";
  // Stays -1 when the problem concerns no particular lens; the message then names none.
  int lens = -1;
  const std::string why = vlq::Offset::problem(offset, lens);
  if (!why.empty()) return lens < 0 ? why : "lens " + std::to_string(lens) + ": " + why;
  // The first field is read as the lens count only after `problem` has accepted the string. More
  // lenses than the job has are accepted: for a job of 6, a count of 8 passes and 4 is reported.
  const int count = vlq::Offset::toInt(vlq::Offset::split(offset)[0]);
  if (count < lensCount) {
    return "it describes " + std::to_string(count) + " lens(es), the job has " +
           std::to_string(lensCount);
  }
  return "";
}

}  // namespace

OpenGLBlender::OpenGLBlender(StitchParam& param, bool)
    : MultifisheyeBlender(param), scalerPool_(std::make_shared<ScalerPool>(5)) {
  // A constructor cannot return a failure, so a missing GLFW or window shows only as a null
  // `window_`, which `init` turns into false.
  initGlfw();
}

OpenGLBlender::~OpenGLBlender() {
  // Without a window there are no GL objects to free, since `init` builds none before it has one.
  // With a window, its context must be current while they are deleted.
  if (window_ != nullptr) {
    CurrentContext current(window_);
    // The renderer holds the renderable; the renderable refers to the scene
    // and the camera.
    renderer_.reset();
    renderable_.reset();
    scene_.reset();
    camera_.reset();
    if (vertexArray_ != 0) glDeleteVertexArrays(1, &vertexArray_);
  }
  // Runs after the scope above has released the context, so the window is not destroyed while
  // current.
  releaseWindow();
}

// May be called repeatedly: the null pointer and the cleared flag make a second call do nothing,
// as when the destructor follows a failed window creation. The window goes before the hold,
// because the last hold dropped terminates GLFW.
void OpenGLBlender::releaseWindow() {
  if (window_ != nullptr) {
    glfwDestroyWindow(window_);
    window_ = nullptr;
  }
  if (holdsGlfw_) {
    holdsGlfw_ = false;
    dropGlfw();
  }
}

void OpenGLBlender::initGlfw() {
  if (!holdGlfw()) {
    LLOG(ERROR) << "init glfw failed";
    return;
  }
  holdsGlfw_ = true;
  // Window hints belong to the whole GLFW library and apply to the next window created, so they
  // are all set before the call below.
  glfwWindowHint(GLFW_SAMPLES, 4);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  window_ = glfwCreateWindow(param.output.width, param.output.height, "offscreen window", nullptr,
                             nullptr);
  if (window_ == nullptr) {
    LLOG(ERROR) << "create window failed ";
    releaseWindow();
  }
}

bool OpenGLBlender::init() {
  // A repeated call after success keeps the scene and its uploaded textures.
  if (ready_) return true;
  // The scene's shaders and band weights cover a ring of six cameras; other
  // rigs would leave part of the panorama black.
  if (param.input.lensCount != kGlLensCount) {
    LLOG(ERROR) << "the OpenGL blender: lensCount is " << param.input.lensCount
                << "; this blender serves exactly " << kGlLensCount;
    return false;
  }
  if (window_ == nullptr) {
    LLOG(ERROR) << "the OpenGL blender has no window (is there an X display? xvfb-run -a when "
                   "headless)";
    return false;
  }
  // Opens and closes its own context scope, because on failure it destroys the window. The scope
  // for the scene can therefore start only after it succeeds.
  if (!initializeGL()) return false;
  CurrentContext current(window_);
  ready_ = initKu3D();
  // A partly built scene is taken down here, while the context is still current and in the
  // destructor's order.
  if (!ready_) {
    renderer_.reset();
    renderable_.reset();
    scene_.reset();
    camera_.reset();
  }
  return ready_;
}

bool OpenGLBlender::initializeGL() {
  // Declared outside the inner block so that the result outlives the context scope;
  // `releaseWindow` below then runs with the context already released.
  GLenum glew = GLEW_OK;
  {
    CurrentContext current(window_);
    // Makes GLEW load every entry point it can find instead of trusting the extension string,
    // which a core profile does not offer in the old form. Without it, functions such as
    // glGenVertexArrays could stay null.
    glewExperimental = GL_TRUE;
    glew = glewInit();
    if (glew == GLEW_OK) {
      // A core profile draws nothing without a bound vertex array.
      glGenVertexArrays(1, &vertexArray_);
      // Bound once and left bound: the binding and the pixel store settings are context state, so
      // they are still in force when a later call makes the context current again.
      glBindVertexArray(vertexArray_);
      // Rows of exactly 3 x width bytes, as continuous BGR images hold them.
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      // At the default alignment of 4, a row of 1001 pixels would be taken as 3004 bytes instead
      // of 3003 and each following row would shift.
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    }
  }
  if (glew != GLEW_OK) {
    LLOG(ERROR) << "failed to init glew" << glew;
    releaseWindow();
    return false;
  }
  return true;
}

bool OpenGLBlender::initKu3D() {
  if (param.input.groups.empty() || !param.input.groups[0]) {
    LLOG(ERROR) << "no source";
    return false;
  }
  const int w = param.input.groups[0]->width;
  const int h = param.input.groups[0]->height;
  const int n = param.input.lensCount;
  const int outWidth = param.output.width;
  const int outHeight = param.output.height;
  if (n < 1 || w < 1 || h < 1) {
    LLOG(ERROR) << "cannot blend " << n << " lens image(s) of " << w << "x" << h;
    return false;
  }

  // A stereo job may give only the pano offset: both eyes then use it.
  HalvoOffset offsets = param.blend.offset;
  const auto mode = param.blend.mode;
  const bool stereo = mode == vlq::halvo::kStereoTopLeft || mode == vlq::halvo::kStereoTopRight;
  // Works on the local copy, so `param.blend.offset` keeps the job's own values.
  if (stereo) {
    if (offsets.stereoLeft.empty()) offsets.stereoLeft = offsets.pano;
    if (offsets.stereoRight.empty()) offsets.stereoRight = offsets.pano;
  }
  const std::vector<std::pair<const char*, const std::string*>> used =
      stereo ? std::vector<std::pair<const char*, const std::string*>>{{"stereoLeft", &offsets.stereoLeft},
                                                                        {"stereoRight", &offsets.stereoRight}}
             : std::vector<std::pair<const char*, const std::string*>>{{"pano", &offsets.pano}};
  // Only the offsets this mode draws with are checked, so a bad stereo offset does not stop a mono
  // job.
  for (const auto& [name, offset] : used) {
    const std::string why = offsetProblem(*offset, n);
    if (!why.empty()) {
      LLOG(ERROR) << "unusable " << name << " offset: " << why;
      return false;
    }
  }

  renderer_ = std::make_unique<ku3d::OffscreenRenderer>(window_, outWidth, outHeight, true);
  renderer_->create();
  renderer_->setViewport(ku3d::Viewport{0.0f, 0.0f, static_cast<float>(outWidth),
                                        static_cast<float>(outHeight)});
  // The core profile refuses one of the renderer's hints (1280); logged as is.
  LLOG(ERROR) << glGetError();
  if (!renderer_->isTargetValid()) {
    LLOG(ERROR) << "no OpenGL render target of " << outWidth << "x" << outHeight;
    return false;
  }
  renderable_ = std::make_shared<ku3d::Renderable>();
  renderer_->addRenderable(renderable_);

  scene_ = std::make_unique<MultiFisheyeStitchScene>(offsets, w, h, static_cast<float>(outWidth),
                                                     static_cast<float>(outHeight), mode, n);
  scene_->create();
  if (!scene_->isReady()) return false;
  // The renderable gets bare pointers to the scene and, below, the camera. `scene_` and `camera_`
  // keep the ownership and must outlive its use of them.
  renderable_->setScene(scene_.get());

  camera_ = std::make_unique<ku3d::OrthographicCamera>(500.0f, 2.0f, 0.1f, 1000.0f);
  // The view volume is centred on zero and as large as the output in pixels: 3840 x 1920 gives
  // -1920 to 1920 and 960 to -960, one unit per pixel.
  camera_->setProjection(-outWidth / 2.0f, outWidth / 2.0f, outHeight / 2.0f, -outHeight / 2.0f);
  camera_->setPosition(glm::vec3(0.0f, 10.0f, 0.0f));
  camera_->setViewCenter(glm::vec3(0.0f, 0.0f, 0.0f));
  // The camera looks straight down the y axis, so up must lie across it; an up vector along y
  // would leave the view undefined.
  camera_->setUpVector(glm::vec3(0.0f, 0.0f, -1.0f));
  renderable_->setCamera(camera_.get());
  renderable_->setViewport(renderer_->viewport());
  // A new scene has received no images yet, so every camera starts as not uploaded.
  uploaded_.assign(static_cast<size_t>(n), false);
  return true;
}

void OpenGLBlender::setOrigin(std::shared_ptr<FisheyeOrigin<cv::Mat>> origin) {
  if (!ready_) return;
  const int n = param.input.lensCount;
  const int count = origin ? static_cast<int>(origin->frames.size()) : 0;
  if (count != n) {
    LLOG(ERROR) << "a set of " << count << " image(s) for the " << n
                << " cameras of the stitch scene: nothing uploaded";
    return;
  }
  // The texture size comes from the scene, and each image must match it exactly; nothing is
  // resized here.
  const int w = scene_->sourceWidth();
  const int h = scene_->sourceHeight();
  CurrentContext current(window_);
  for (int i = 0; i < n; ++i) {
    cv::Mat image = origin->getFrameAt(i);
    if (image.cols != w || image.rows != h || image.type() != CV_8UC3) {
      LLOG(ERROR) << "camera " << i << ": "
                  << (image.empty() ? std::string("no image")
                                    : "a " + std::to_string(image.cols) + "x" +
                                          std::to_string(image.rows) + " image of type " +
                                          std::to_string(image.type()))
                  << " where " << w << "x" << h << " 8-bit BGR is needed; its texture is kept";
      // Skips this camera only. If it had an image before, the next blend draws with that one; if
      // not, its flag stays false and `blend` refuses.
      continue;
    }
    // `setDataAt` receives a bare pointer without a row stride, so an image cut out of a wider one
    // must first be packed.
    if (!image.isContinuous()) image = image.clone();
    scene_->setDataAt(i, GL_BGR, GL_UNSIGNED_BYTE, image.data);
    uploaded_[static_cast<size_t>(i)] = true;
  }
}

void OpenGLBlender::blend(cv::Mat& pano) {
  if (!ready_) {
    LLOG(ERROR) << "OpenGL blend before a successful init";
    pano.release();
    return;
  }
  for (size_t i = 0; i < uploaded_.size(); ++i) {
    if (!uploaded_[i]) {
      LLOG(ERROR) << "camera " << i << " has not received an image: no panorama";
      pano.release();
      return;
    }
  }
  const int width = param.output.width;
  const int height = param.output.height;
  // A fitting buffer is reused from call to call. Any other is replaced by a continuous one, since
  // the renderer writes packed rows from `pano.data` on.
  if (pano.rows != height || pano.cols != width || pano.type() != CV_8UC3 || !pano.isContinuous()) {
    pano = cv::Mat(height, width, CV_8UC3);
  }
  CurrentContext current(window_);
  if (!renderer_->render(pano.data, GL_BGR)) {
    LLOG(ERROR) << "the OpenGL render target is not usable: no panorama";
    pano.release();
  }
}

// Copies packed 24-bit frames directly. Other formats are first turned into a simpler frame and
// passed to this function again; the scaler's BGR24 result takes the direct branch, which ends the
// recursion.
cv::Mat OpenGLBlender::avframe2Mat(const std::shared_ptr<AVFrame>& frame) {
  if (!frame || frame->width < 1 || frame->height < 1) return cv::Mat();
  const auto format = static_cast<AVPixelFormat>(frame->format);
  if (format == AV_PIX_FMT_BGR24 || format == AV_PIX_FMT_RGB24) {
    cv::Mat image(frame->height, frame->width, CV_8UC3);
    const size_t rowBytes = static_cast<size_t>(frame->width) * 3;
    for (int y = 0; y < frame->height; ++y) {
      // `linesize` may include padding, so rows are copied singly. The offset is computed as a
      // signed value because FFmpeg allows negative line sizes for images stored bottom up.
      std::memcpy(image.ptr(y), frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0],
                  rowBytes);
    }
    if (format == AV_PIX_FMT_RGB24) cv::cvtColor(image, image, cv::COLOR_RGB2BGR);
    return image;
  }
  if (format == AV_PIX_FMT_VIDEOTOOLBOX) {
    const std::shared_ptr<AVFrame> copy =
        vlq::CopyCVPixelBufferToFrame(reinterpret_cast<CVPixelBufferRef>(frame->data[3]));
    return copy ? avframe2Mat(copy) : cv::Mat();
  }
  std::shared_ptr<AVFrame> source = frame;
  std::shared_ptr<vlq::Scaler> scaler =
      scalerPool_->getScaler(source, frame->width, frame->height, AV_PIX_FMT_BGR24);
  std::shared_ptr<AVFrame> bgr;
  if (!scaler || scaler->ScaleFrame(frame, bgr) < 0 || !bgr) return cv::Mat();
  return avframe2Mat(bgr);
}

void OpenGLBlender::setOrigin(std::shared_ptr<FisheyeOrigin<std::shared_ptr<AVFrame>>> origin) {
  const int count = origin ? static_cast<int>(origin->frames.size()) : 0;
  // A null or empty set ends here without an error, and the textures keep their images.
  if (count == 0) return;
  auto images = std::make_shared<FisheyeOrigin<cv::Mat>>(count);
  for (int i = 0; i < count; ++i) {
    const std::shared_ptr<AVFrame> frame = origin->getFrameAt(i);
    // An unconvertible frame is added as an empty image, which keeps the count right. The cv::Mat
    // overload then reports that camera and keeps its texture.
    images->addFrameAt(i, avframe2Mat(frame));
    LLOG(ERROR) << "transform format:" << (frame ? frame->format : -1);
  }
  setOrigin(images);
}

void OpenGLBlender::blend(std::shared_ptr<AVFrame>& frame, vlq::MediaContext*) {
  if (!frame) {
    LLOG(ERROR) << "blend into an empty output frame";
    return;
  }
  cv::Mat pano;
  blend(pano);
  if (pano.empty()) {
    frame.reset();
    return;
  }
  // The panorama has the output size; the scaler brings it to the frame's.
  std::shared_ptr<AVFrame> bgr = vlq::NewAVFrame(pano.cols, pano.rows, AV_PIX_FMT_BGR24, 32);
  // Carries over timestamps and other properties, but not size or pixel format, because `frame`
  // itself is replaced at the end.
  av_frame_copy_props(bgr.get(), frame.get());
  const size_t rowBytes = static_cast<size_t>(pano.cols) * 3;
  for (int y = 0; y < pano.rows; ++y) {
    std::memcpy(bgr->data[0] + static_cast<ptrdiff_t>(y) * bgr->linesize[0], pano.ptr(y), rowBytes);
  }
  // A CUDA frame's pixels are in device memory, so NV12 is made in main memory instead and the
  // caller gets back a frame of that format.
  const AVPixelFormat target = frame->format == AV_PIX_FMT_CUDA
                                   ? AV_PIX_FMT_NV12
                                   : static_cast<AVPixelFormat>(frame->format);
  std::shared_ptr<vlq::Scaler> scaler =
      scalerPool_->getScaler(bgr, frame->width, frame->height, target);
  std::shared_ptr<AVFrame> out;
  if (!scaler || scaler->ScaleFrame(bgr, out) < 0) {
    LLOG(ERROR) << "cannot convert the panorama to the output frame's format " << frame->format;
    out.reset();
  }
  // Null after a failed conversion, so the caller never mistakes its old frame for a panorama.
  frame = out;
}

void OpenGLBlender::setRotation(cv::Mat& rotation) {
  // After the first warning every call ends here; a matrix that is not 3 x 3 is passed over
  // silently.
  if (rotationWarned_ || rotation.rows != 3 || rotation.cols != 3) return;
  cv::Mat r;
  rotation.convertTo(r, CV_64F);
  // NORM_INF is the largest difference of any element. A turn of 0.001 rad about one axis differs
  // by about 0.001 in its sine terms and is warned about, while rounding below 1e-6 still counts
  // as the identity.
  if (cv::norm(r, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF) > 1e-6) {
    LLOG(WARNING) << "the OpenGL blender neither levels nor stabilises: the rotation is ignored";
    rotationWarned_ = true;
  }
}
