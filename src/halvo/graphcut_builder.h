#pragma once
// The calibration's graph-cut step: seam alpha maps built from the calibration
// images and kept as alpha-map archives in GraphCutMap records, which the
// OpenGL blender reads.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "model/GraphCutMap.h"

class StitchParam;

// One archive for a panorama type (a vlq::PANOTYPE) and its offset string, from
// one 8-bit three-channel image per lens (all of one size), composed for a
// width x height panorama. A new record (the caller owns it and its data), or
// null with an ERROR when the images or the offset do not allow a build.
GraphCutMap* buildGraphCutMap(int panoType, const std::string& offset,
                              const std::vector<cv::Mat>& images, int width, int height);

// When blend.offset.useGraphCut is 1: mode 0 builds the pano map from the pano
// offset, modes 1 and 2 the left and right eye maps (types 1 and 2) from the
// eye offsets; other modes build nothing. A record already in a slot is freed
// before it is replaced; a failed build leaves the slot empty.
void buildGraphCutMaps(StitchParam& param, const std::vector<cv::Mat>& images);

// Frees the three records and their data and empties the slots.
void deleteGraphCutMaps(StitchParam& param);
