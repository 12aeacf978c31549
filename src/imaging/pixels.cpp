/*
 * Enforces the pixel limit and brings images of differing depth and channel count to 8-bit
 * blue-green-red. Depth is reduced first, then alpha is blended away, and only then are the colour
 * channels arranged, so each step can rely on the format left by the one before.
 */
#include "imaging/pixels.hpp"

#include "lumo/errors.hpp"

#include <opencv2/imgproc.hpp>

#include <stdexcept>
#include <string>

namespace lumo {

void check_pixel_limit(uint64_t width, uint64_t height, int64_t max_pixels, const std::string& source) {
    // An image of exactly max_pixels is accepted.
    if (width * height > static_cast<uint64_t>(max_pixels)) {
        throw ImageTooLarge("Image too large: " + std::to_string(width) + " x " + std::to_string(height) +
                            " pixels, more than max_pixels = " + std::to_string(max_pixels) +
                            (source.empty() ? "" : ": " + source));
    }
}

namespace {

// 8 bits per channel: 16-bit values scaled by 255 / 65535, floating point
// values 0..1 by 255 (outside that range saturated).
cv::Mat to_8bit(const cv::Mat& pixels) {
    cv::Mat out;
    switch (pixels.depth()) {
    case CV_8U:
        return pixels;
    case CV_16U:
        // 65535 / 257 is exactly 255, so full scale maps to full scale.
        pixels.convertTo(out, CV_8U, 1.0 / 257.0);
        return out;
    case CV_32F:
    case CV_64F:
        pixels.convertTo(out, CV_8U, 255.0);
        return out;
    default:
        // Other depths are not scaled, only saturated: 300 becomes 255 and -5 becomes 0.
        pixels.convertTo(out, CV_8U);
        return out;
    }
}

// The last channel is alpha: transparent pixels show the page behind them,
// which is taken to be white.
cv::Mat composite_on_white(const cv::Mat& pixels) {
    const int colours = pixels.channels() - 1;
    cv::Mat out(pixels.size(), CV_8UC(colours));
    for (int y = 0; y < pixels.rows; ++y) {
        const uchar* in = pixels.ptr<uchar>(y);
        uchar* row = out.ptr<uchar>(y);
        for (int x = 0; x < pixels.cols; ++x, in += colours + 1, row += colours) {
            const int alpha = in[colours];
            for (int c = 0; c < colours; ++c) {
                // Adding 127 rounds the division to nearest. Black at alpha 128 gives (255 * 127 +
                // 127) / 255 = 127.
                row[c] = static_cast<uchar>((in[c] * alpha + 255 * (255 - alpha) + 127) / 255);
            }
        }
    }
    return out;
}

}  // namespace

cv::Mat to_bgr(const cv::Mat& pixels, ChannelOrder order) {
    cv::Mat image = to_8bit(pixels);
    if (image.channels() == 2 || image.channels() == 4) {
        image = composite_on_white(image);
    }
    cv::Mat bgr;
    if (image.channels() == 1) {
        cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
    } else if (image.channels() == 3 && order == ChannelOrder::rgb) {
        cv::cvtColor(image, bgr, cv::COLOR_RGB2BGR);
    } else if (image.channels() == 3) {
        // No copy is made: for 8-bit input already in this order the result shares the caller's
        // pixels, so writing to one changes the other.
        bgr = image;
    } else {
        throw std::invalid_argument("expected 1 to 4 channels, got " + std::to_string(pixels.channels()));
    }
    return bgr;
}

}  // namespace lumo
