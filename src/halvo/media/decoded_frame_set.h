#pragma once
// The decoded frames of one shot, one per lens, as they travel from the frame
// synchroniser to the converters and blenders.

#include <memory>

#include "model/FisheyeOrigin.h"

struct AVFrame;

using DecodedFrame = std::shared_ptr<AVFrame>;
using DecodedFrameSet = FisheyeOrigin<DecodedFrame>;
