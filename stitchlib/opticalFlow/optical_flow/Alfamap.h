#pragma once
// Per-lens alpha maps over the whole equirectangular panorama, with the seams
// between neighbouring lenses placed by a graph cut on their overlapping strips.
// Each map is 1 inside its lens's patch, 0 outside, and ramps across the seam
// strips at the patch's edges; neighbouring maps add up to 1.
//
// A build: init -> feed once per camera -> commit -> read the maps or write an
// archive. Or: loadAlfaArchive -> read the maps. Calls come from one thread.

#include <cstdint>
#include <string>

namespace vlq {

class alfamap_impl;

class Alfamap {
 public:
  Alfamap();
  ~Alfamap();
  Alfamap(const Alfamap&) = delete;
  Alfamap& operator=(const Alfamap&) = delete;

  // Geometry and each lens's two strip lookup maps. angle: half the seam strip
  // in degrees; inWidth x inHeight: the lens images feed will get; panoType: a
  // vlq::PANOTYPE; grid: maps for a vertex grid (last row and column repeat the
  // first). 0, or -1 with an ERROR for an offset the lens model refuses or
  // unusable sizes.
  int init(const std::string& offset, int panoWidth, int panoHeight, float angle, int inWidth,
           int inHeight, int panoType, bool grid);
  // Warps one lens image into its two strips on a background thread. The
  // pixels are not copied: they must stay valid until commit returns. -1 with
  // an ERROR for a camera outside [0, n), one already fed, or an image that is
  // not 8-bit three-channel of init's input size.
  int feed(unsigned char* data, int width, int height, int channels, int step, int camera);
  // Waits for the feeds, cuts every seam and composes the final alphas. -1 with
  // an ERROR when a camera was not fed.
  int commit();

  // Camera `camera`'s final alpha (float, owned by this object, valid until the
  // next commit or load). A bad index gives null and zero sizes.
  void getRefAlfamap(float*& data, int& cols, int& rows, int& step, int camera);
  // Copies camera `camera`'s final alpha into the caller's buffer, which must
  // have its size (cv::Exception otherwise, nothing copied).
  void getCopyOfAlfamap(float* data, int cols, int rows, int step, int camera);
  void getVersion(int& major, int& minor);
  // Cameras of the build or the loaded archive (0 before either).
  int getCameraCount() const;

  // The seam masks and what is needed to recompose the maps at any size, as
  // one block of bytes. 0, or -1 with a null block when there is nothing to
  // write or the block cannot be allocated.
  int createAlfaArchive(void*& block, int& length);
  // Frees a block made by createAlfaArchive (null is fine) and nulls it.
  int releaseAlfaArchive(void*& block);
  // Reads an archive and composes the final maps at panoWidth x panoHeight. -1
  // and the object unchanged for a wrong magic, a header that cannot be right,
  // or (when length >= 0) a block shorter than its header says.
  int loadAlfaArchive(const void* block, int panoWidth, int panoHeight, bool grid,
                      int64_t length = -1);

 private:
  alfamap_impl* impl;
};

}  // namespace vlq
