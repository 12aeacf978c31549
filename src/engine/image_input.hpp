// From what a caller hands over (a file, the bytes of one, pixels in memory)
// to the image the pipeline reads: 8-bit, three channels, blue-green-red.
#pragma once

#include "lumo/ocr_engine.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace lumo {

// The whole content of a file; empty when it cannot be read.
std::vector<unsigned char> read_file(const std::string& path);

// Throws std::runtime_error "Image too large: ..." when `size` has more than
// max_pixels pixels; `source` (a path, or empty) is named in the message.
void check_pixel_limit(cv::Size size, int64_t max_pixels, const std::string& source);

// The decoded image; empty when the bytes are not an image OpenCV reads.
cv::Mat decode_image(const unsigned char* data, size_t size, int64_t max_pixels, const std::string& source);

// 8-bit three-channel blue-green-red from 1 (gray), 3 or 4 channels (colour
// in `order`, then alpha composited onto white).
cv::Mat to_bgr(const cv::Mat& pixels, ChannelOrder order);

}  // namespace lumo
