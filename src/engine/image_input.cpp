#include "engine/image_input.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace lumo {

std::vector<unsigned char> read_file(const std::string& path) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        return {};
    }
    std::vector<unsigned char> data;
    unsigned char chunk[1 << 16];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0) {
        data.insert(data.end(), chunk, chunk + got);
    }
    // A directory opens but cannot be read: that is no image either.
    return std::ferror(file.get()) ? std::vector<unsigned char>() : data;
}

void check_pixel_limit(cv::Size size, int64_t max_pixels, const std::string& source) {
    const int64_t pixels = static_cast<int64_t>(size.width) * size.height;
    if (pixels > max_pixels) {
        throw std::runtime_error("Image too large: " + std::to_string(size.width) + " x " +
                                 std::to_string(size.height) + " pixels, more than max_pixels = " +
                                 std::to_string(max_pixels) + (source.empty() ? "" : ": " + source));
    }
}

cv::Mat decode_image(const unsigned char* data, size_t size, int64_t max_pixels, const std::string& source) {
    if (size == 0) {
        return {};
    }
    const cv::Mat encoded(1, static_cast<int>(size), CV_8U, const_cast<unsigned char*>(data));
    cv::Mat image = cv::imdecode(encoded, cv::IMREAD_COLOR);
    if (!image.empty()) {
        check_pixel_limit(image.size(), max_pixels, source);
    }
    return image;
}

namespace {

// Transparent pixels show the page behind them, which is taken to be white.
cv::Mat composite_on_white(const cv::Mat& bgra) {
    cv::Mat bgr(bgra.size(), CV_8UC3);
    for (int y = 0; y < bgra.rows; ++y) {
        const cv::Vec4b* in = bgra.ptr<cv::Vec4b>(y);
        cv::Vec3b* out = bgr.ptr<cv::Vec3b>(y);
        for (int x = 0; x < bgra.cols; ++x) {
            const int alpha = in[x][3];
            for (int c = 0; c < 3; ++c) {
                out[x][c] = static_cast<uchar>((in[x][c] * alpha + 255 * (255 - alpha) + 127) / 255);
            }
        }
    }
    return bgr;
}

}  // namespace

cv::Mat to_bgr(const cv::Mat& pixels, ChannelOrder order) {
    cv::Mat bgr;
    switch (pixels.channels()) {
    case 1:
        cv::cvtColor(pixels, bgr, cv::COLOR_GRAY2BGR);
        break;
    case 3:
        if (order == ChannelOrder::rgb) {
            cv::cvtColor(pixels, bgr, cv::COLOR_RGB2BGR);
        } else {
            bgr = pixels;
        }
        break;
    case 4: {
        cv::Mat bgra;
        if (order == ChannelOrder::rgb) {
            cv::cvtColor(pixels, bgra, cv::COLOR_RGBA2BGRA);
        } else {
            bgra = pixels;
        }
        bgr = composite_on_white(bgra);
        break;
    }
    default:
        throw std::invalid_argument("expected 1, 3 or 4 channels, got " + std::to_string(pixels.channels()));
    }
    return bgr;
}

}  // namespace lumo
