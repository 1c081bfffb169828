/*
 * Turns an exact algorithm name into a newly allocated PixelSearchFlow; the two names differ only
 * in the template's second argument, 0 or 20.
 */
#include "opticalFlow/optical_flow/OpticalFlowInterface.h"
#include "opticalFlow/optical_flow/PixelSearchFlow.h"

namespace vlq {
namespace optical_flow {

OpticalFlowInterface* makeOpticalFlowByName(const std::string& flowAlgName) {
  if (flowAlgName == "pixel_search_low") return new PixelSearchFlow<false, 0>();
  if (flowAlgName == "pixel_search_20") return new PixelSearchFlow<false, 20>();
  throw std::string("unrecognized flow algorithm name: ") + flowAlgName;
}

}  // namespace optical_flow
}  // namespace vlq
