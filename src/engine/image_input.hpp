// From what a caller hands over (a file, the bytes of one, pixels in memory)
// to the image the pipeline reads: 8-bit, three channels, blue-green-red.
#pragma once

#include "imaging/pixels.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo {

// The whole content of a file; empty when it cannot be read.
std::vector<unsigned char> read_file(const std::string& path);

// What the first bytes of a PNG, JPEG, BMP, TIFF, WebP or Netpbm (PNM, PAM,
// PFM) file say of its size, without decoding it; none for other formats or
// a header cut short. has_alpha: the decoder gives an alpha channel.
struct ImageHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    bool has_alpha = false;
};
std::optional<ImageHeader> read_image_header(const unsigned char* data, size_t size);

// The decoded image at the depth and with the alpha channel it has (colour
// in blue-green-red order); empty when the bytes are not an image OpenCV
// reads. An image of more than max_pixels pixels is refused before it is
// decoded when its header says its size, else right after. A TIFF's first
// page is read by TiffDocument, whose errors (a damaged frame) pass through.
cv::Mat decode_image(const unsigned char* data, size_t size, int64_t max_pixels, const std::string& source);

}  // namespace lumo
