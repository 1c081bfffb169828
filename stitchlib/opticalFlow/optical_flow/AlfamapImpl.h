#pragma once
// What vlq::Alfamap forwards to. Conventions: n cameras, W x H panorama; seam k
// lies between camera k - 1 and camera k (modulo n); camera i's patch runs from
// seam i to seam i + 1; panorama column W/2 + a W/360 holds longitude a.

#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Lens.h"

namespace vlq {

class alfamap_impl {
 public:
  alfamap_impl();
  ~alfamap_impl();
  alfamap_impl(const alfamap_impl&) = delete;
  alfamap_impl& operator=(const alfamap_impl&) = delete;

  int init(const std::string& offset, int panoWidth, int panoHeight, float angle, int inWidth,
           int inHeight, int panoType, bool grid);
  int feed(const cv::Mat& image, int camera);
  int commit();

  // No index check: the facade checks.
  cv::Mat& getRefAlfamap(int camera) { return finalAlfa[camera]; }
  void getCopyofAlfamap(cv::Mat& out, int camera);
  void getVersion(int& major, int& minor) const {
    major = versionMajor;
    minor = versionMinor;
  }
  // Camera i's alpha without dilation and grid step: seam i rising, seam i + 1
  // falling. -1 for a bad index or before any seam mask exists.
  int composeAlfa(cv::Mat& out, int camera);

  int createAlfaArchive(void*& block, int& length);
  static int releaseAlfaArchive(void*& block);
  int loadAlfaArchive(const void* block, int panoWidth, int panoHeight, bool grid,
                      int64_t length);

  // Seam k's panorama column minus the overlap, relative to the centre column
  // (offsets), and its longitude (angles), from the nominal yaws. Type 1 moves
  // every seam by -30 degrees, type 2 by +30. `unused` is not read.
  static void get_stitching_patch_offset(const std::vector<float>& yaws,
                                         std::vector<int>& offsets, std::vector<float>& angles,
                                         int panoWidth, int unused, int overlap, int panoType);

  int cameraCount() const { return initialised || !seamMasks.empty() ? n : 0; }
  int overlap() const { return overlap_; }
  int stripWidth() const { return stripWidth_; }
  float scale() const { return scale_; }
  const std::vector<float>& nominalYaws() const { return yaws; }
  const std::vector<int>& patchOffsets() const { return patchOffsets_; }
  const std::vector<int>& patchWidths() const { return patchWidths_; }
  const std::vector<cv::Mat>& masks() const { return seamMasks; }
  const std::vector<cv::Mat>& finalAlfas() const { return finalAlfa; }

 private:
  // Patch offsets, seam angles and patch widths from the yaws and the overlap.
  void layoutPatches();
  void buildStripMaps(int camera);
  void image_warp(const cv::Mat& image, int camera, int side);
  void compose_final_alfa(std::vector<cv::Mat>& out);
  // Seam k's full-size ramp: 0 where the cut gave the strip to camera k - 1,
  // 1 where it gave it to camera k.
  cv::Mat seamRamp(int seam, bool dilate) const;
  cv::Mat patch(int camera, const cv::Mat& leftRamp, const cv::Mat& rightRamp) const;
  void joinFeeds();

  int n = 6;
  int overlap_ = 0;
  int stripWidth_ = 0;
  int inWidth = 0, inHeight = 0;
  int panoWidth = 4096, panoHeight = 2048;
  bool grid = false;
  int panoType = 0;
  float scale_ = 0.2f;
  std::vector<cv::Mat> seamMasks;
  float rampFactor = 0.1f;
  int dilationSize = 11;
  float angle = 10.0f;
  std::vector<float> yaws;
  std::vector<int> patchOffsets_;
  std::vector<float> seamAngles;
  std::vector<int> patchWidths_;
  std::vector<cv::Mat> warpedStrips;
  std::vector<float> cx, cy, radius;
  std::vector<int> calibWidth, calibHeight;
  std::vector<Lens::LENSTYPE> lensTypes;
  std::vector<cv::Matx33f> rotations;
  std::vector<std::pair<cv::Mat, cv::Mat>> stripMaps;
  std::vector<std::thread> feedThreads;
  std::vector<bool> fed;
  std::vector<cv::Mat> finalAlfa;
  int versionMajor = 1, versionMinor = 0;
  bool initialised = false;
};

// Copies src into dst starting at column `start` (taken modulo dst.cols),
// wrapping past the right edge to column 0. Rows from 0; at most dst.cols
// columns of src are copied.
void hcirclshift_copy(const cv::Mat& src, cv::Mat& dst, int start);

}  // namespace vlq
