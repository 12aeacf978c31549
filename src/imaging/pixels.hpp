// Pixels as the pipeline takes them, wherever they come from (a file, a
// document's page, an array): the size limit every image is held to, and the
// conversion to 8-bit three-channel blue-green-red.
#pragma once

#include "lumo/channel_order.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>

namespace lumo {

// Throws ImageTooLarge "Image too large: ..." when width x height is
// more than max_pixels; `source` (a path, or empty) is named in the message.
void check_pixel_limit(uint64_t width, uint64_t height, int64_t max_pixels, const std::string& source);

// 8-bit three-channel blue-green-red from 1 (gray), 3 (colour in `order`),
// 2 or 4 channels (gray or colour, then alpha composited onto white) of any
// depth: 16-bit scaled to 8, floating point 0..1 to 0..255.
cv::Mat to_bgr(const cv::Mat& pixels, ChannelOrder order);

}  // namespace lumo
