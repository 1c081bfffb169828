/*
 * Forwards a build or an archive load to one owned implementation object, which holds all state,
 * and translates between raw buffers and OpenCV matrices. Image pointers are wrapped as matrix
 * headers that borrow the caller's memory, so feed checks the shape before it builds one. The two
 * alpha getters check the camera index here because the implementation indexes its vector
 * unchecked. Final maps exist only after a commit or a load, and a new init drops them.
 */
#include "Alfamap.h"

#include "AlfamapImpl.h"
#include "llog.h"

namespace vlq {

Alfamap::Alfamap() : impl(new alfamap_impl()) {}

Alfamap::~Alfamap() { delete impl; }

int Alfamap::init(const std::string& offset, int panoWidth, int panoHeight, float angle,
                  int inWidth, int inHeight, int panoType, bool grid) {
  return impl->init(offset, panoWidth, panoHeight, angle, inWidth, inHeight, panoType, grid);
}

int Alfamap::feed(unsigned char* data, int width, int height, int channels, int step,
                  int camera) {
  if (!data || width < 1 || height < 1 || channels < 1 || channels > CV_CN_MAX ||
      step < width * channels) {
    LLOG(ERROR) << "alpha maps: camera " << camera << " image of " << width << " x " << height
                << " x " << channels << " with row step " << step << " cannot be read";
    return -1;
  }
  const cv::Mat image(height, width, CV_8UC(channels), data, static_cast<size_t>(step));
  return impl->feed(image, camera);
}

int Alfamap::commit() { return impl->commit(); }

void Alfamap::getRefAlfamap(float*& data, int& cols, int& rows, int& step, int camera) {
  // The vector is empty until commit or load has composed the maps, so before that even camera 0
  // ends here.
  if (camera < 0 || camera >= static_cast<int>(impl->finalAlfas().size())) {
    LLOG(ERROR) << "alpha maps: no final alpha for camera " << camera;
    data = nullptr;
    cols = rows = step = 0;
    return;
  }
  cv::Mat& alfa = impl->getRefAlfamap(camera);
  data = alfa.ptr<float>();
  cols = alfa.cols;
  rows = alfa.rows;
  step = static_cast<int>(alfa.step[0]);
}

void Alfamap::getCopyOfAlfamap(float* data, int cols, int rows, int step, int camera) {
  if (camera < 0 || camera >= static_cast<int>(impl->finalAlfas().size())) {
    LLOG(ERROR) << "alpha maps: no final alpha for camera " << camera;
    return;
  }
  // The header borrows the caller's buffer. The implementation compares size and type before
  // copying, since copyTo into a header of another size would allocate new memory and leave the
  // caller's buffer unwritten.
  cv::Mat out(rows, cols, CV_32FC1, data, static_cast<size_t>(step));
  impl->getCopyofAlfamap(out, camera);
}

void Alfamap::getVersion(int& major, int& minor) { impl->getVersion(major, minor); }

int Alfamap::getCameraCount() const { return impl->cameraCount(); }

int Alfamap::createAlfaArchive(void*& block, int& length) {
  return impl->createAlfaArchive(block, length);
}

int Alfamap::releaseAlfaArchive(void*& block) { return alfamap_impl::releaseAlfaArchive(block); }

int Alfamap::loadAlfaArchive(const void* block, int panoWidth, int panoHeight, bool grid,
                             int64_t length) {
  return impl->loadAlfaArchive(block, panoWidth, panoHeight, grid, length);
}

}  // namespace vlq
