#include "lumo/detection.hpp"

#include "runtime/model_session.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace lumo {

namespace {

// The network's strides divide its input sides; window positions are kept on
// the same grid so that maps of a coarser resolution join without rounding.
constexpr int grid = 32;

int round_up_to_grid(int64_t value) {
    return static_cast<int>((value + grid - 1) / grid * grid);
}

}  // namespace

Detection::Detection(const std::string& model_path, int threads)
    : max_side(960),
      // 960 / 540 is 16:9: screens and pages up to that aspect are scaled as before.
      min_short_side(540),
      // One-line validation pages cut 2-10 pixels from their ink: 6.8% CER
      // in English and 2.5% in Vietnamese without the border, 0.55% and 0.77%
      // with it (24 to 48 pixels did about as well). Given to every small
      // image, it made lines with room around them read worse (0.65% ->
      // 0.77%), so only those cut close get it; pages never do.
      small_side(256),
      border(grid),
      // 64 pixels of context on each side of a join, about two lines of page text.
      window_overlap(128),
      min_box_side(3),
      box_threshold(0.8f),
      pixel_threshold(0.8f),
      env(ORT_LOGGING_LEVEL_WARNING, "Detection"),
      session(runtime::open_session(env, model_path, threads)),
      input_name(),
      mean{123.675f, 116.28f, 103.53f},
      inv_std{1.0f / 58.395f, 1.0f / 57.12f, 1.0f / 57.375f} {
    input_name = runtime::input_name(session, 0);
}

bool Detection::Window::operator==(const Window& other) const {
    return start == other.start && end == other.end && core_start == other.core_start &&
           core_end == other.core_end;
}

cv::Mat Detection::resize(const cv::Mat& image) const {
    const double fit = static_cast<double>(max_side) / std::max(image.rows, image.cols);
    const double readable = static_cast<double>(min_short_side) / std::min(image.rows, image.cols);
    const double ratio = std::min(1.0, std::max(fit, readable));
    if (ratio == 1.0) {
        return image;
    }
    const cv::Size size(std::max(1, static_cast<int>(std::lround(image.cols * ratio))),
                        std::max(1, static_cast<int>(std::lround(image.rows * ratio))));
    cv::Mat resized;
    cv::resize(image, resized, size, 0, 0, cv::INTER_LINEAR);
    return resized;
}

std::vector<Detection::Window> Detection::windows(int length) const {
    if (length <= max_side) {
        return {{0, length, 0, length}};
    }
    // Starts spread evenly from 0 to the window that ends at the image's end
    // (k * span / (count - 1)), each rounded up onto the grid: neighbours stay
    // at most `gap` apart.
    const int64_t span = length - max_side;
    const int64_t gap = max_side - window_overlap;
    const int64_t count = 1 + (span + gap - 1) / gap;
    std::vector<Window> result;
    for (int64_t k = 0; k < count; ++k) {
        const int start = round_up_to_grid((k * span + count - 2) / (count - 1));
        result.push_back({start, std::min(length, start + max_side), 0, length});
    }
    for (size_t k = 0; k + 1 < result.size(); ++k) {
        const int join = (result[k + 1].start + result[k].end) / 2 / grid * grid;
        result[k].core_end = join;
        result[k + 1].core_start = join;
    }
    return result;
}

cv::Size Detection::input_size(cv::Size window) {
    return {std::max(grid, round_up_to_grid(window.width)), std::max(grid, round_up_to_grid(window.height))};
}

std::vector<float> Detection::normalize(const cv::Mat& window) const {
    const cv::Size input = input_size(window.size());
    const size_t plane = static_cast<size_t>(input.area());
    std::vector<float> buffer(3 * plane, 0.0f);
    for (int y = 0; y < window.rows; ++y) {
        const cv::Vec3b* row = window.ptr<cv::Vec3b>(y);
        const size_t offset = static_cast<size_t>(y) * input.width;
        for (int x = 0; x < window.cols; ++x) {
            for (int c = 0; c < 3; ++c) {
                buffer[c * plane + offset + x] = (static_cast<float>(row[x][c]) - mean[c]) * inv_std[c];
            }
        }
    }
    return buffer;
}

cv::Mat Detection::window_map(const cv::Mat& window) {
    const cv::Size input = input_size(window.size());
    std::vector<float> buffer = normalize(window);

    const Ort::MemoryInfo memory = runtime::cpu_memory();
    const std::vector<int64_t> shape = {1, 3, input.height, input.width};
    Ort::Value tensor = runtime::tensor_over(memory, buffer, shape);
    Ort::Value output = runtime::run(session, input_name, tensor, "output");

    const runtime::FloatOutput out = runtime::float_output(output, "Detection", "output");
    if (out.shape.size() != 4 || out.shape[2] < 1 || out.shape[3] < 1 ||
        out.count < static_cast<size_t>(out.shape[2] * out.shape[3])) {
        runtime::throw_bad_output("Detection", "output", "[1, 1, H, W] holding H x W probabilities",
                                  out.shape);
    }
    const int map_rows = static_cast<int>(out.shape[2]);
    const int map_cols = static_cast<int>(out.shape[3]);
    const cv::Mat pred(map_rows, map_cols, CV_32F, out.data);
    const int rows = static_cast<int>(std::lround(static_cast<double>(window.rows) * map_rows / input.height));
    const int cols = static_cast<int>(std::lround(static_cast<double>(window.cols) * map_cols / input.width));
    return pred(cv::Rect(0, 0, std::clamp(cols, 1, map_cols), std::clamp(rows, 1, map_rows))).clone();
}

cv::Mat Detection::probability_map(const cv::Mat& scaled) {
    const bool along_rows = scaled.rows > scaled.cols;
    const int length = along_rows ? scaled.rows : scaled.cols;
    const std::vector<Window> parts = windows(length);
    if (parts.size() == 1) {
        return window_map(scaled);
    }

    cv::Mat map;
    double map_scale = 0.0;  // map pixels per image pixel along the windows
    for (const Window& part : parts) {
        const cv::Mat window = along_rows ? scaled.rowRange(part.start, part.end) : scaled.colRange(part.start, part.end);
        cv::Mat piece = window_map(window);
        if (!along_rows) {
            piece = piece.t();
        }
        if (map.empty()) {
            map_scale = static_cast<double>(piece.rows) / (part.end - part.start);
            map = cv::Mat::zeros(static_cast<int>(std::lround(length * map_scale)), piece.cols, CV_32F);
        }
        if (piece.cols != map.cols) {
            throw std::runtime_error("Detection model: windows of one image gave maps of different widths: " +
                                     std::to_string(piece.cols) + " and " + std::to_string(map.cols));
        }
        const auto on_map = [&](int position) { return static_cast<int>(std::lround(position * map_scale)); };
        const int first = on_map(part.core_start);
        const int offset = first - on_map(part.start);
        const int rows = std::min({on_map(part.core_end) - first, piece.rows - offset, map.rows - first});
        if (rows > 0) {
            piece.rowRange(offset, offset + rows).copyTo(map.rowRange(first, first + rows));
        }
    }
    return along_rows ? map : cv::Mat(map.t());
}

bool Detection::cut_close(const cv::Mat& image) {
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);
    cv::Mat ink;
    cv::threshold(grey, ink, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    if (2 * static_cast<size_t>(cv::countNonZero(ink)) > ink.total()) {
        cv::bitwise_not(ink, ink);  // the ink is the minority, dark on light or light on dark
    }
    const cv::Rect bounds = cv::boundingRect(ink);
    if (bounds.empty()) {
        return false;
    }
    const int room = bounds.height / 2;
    return bounds.x < room || bounds.y < room || image.cols - bounds.br().x < room || image.rows - bounds.br().y < room;
}

std::vector<std::vector<cv::Point>> Detection::operator()(const cv::Mat& image) {
    const cv::Mat scaled = resize(image);
    cv::Mat pred;
    if (std::min(scaled.rows, scaled.cols) < small_side && cut_close(scaled)) {
        cv::Mat framed;
        cv::copyMakeBorder(scaled, framed, border, border, border, border, cv::BORDER_REPLICATE);
        const cv::Mat framed_map = probability_map(framed);
        // The map of the image itself, without the border.
        const double sx = static_cast<double>(framed_map.cols) / framed.cols;
        const double sy = static_cast<double>(framed_map.rows) / framed.rows;
        const int x0 = static_cast<int>(std::lround(border * sx));
        const int y0 = static_cast<int>(std::lround(border * sy));
        const cv::Rect inner = cv::Rect(x0, y0, std::max(1, static_cast<int>(std::lround(scaled.cols * sx))),
                                        std::max(1, static_cast<int>(std::lround(scaled.rows * sy)))) &
                               cv::Rect(0, 0, framed_map.cols, framed_map.rows);
        // A map too coarse to hold the border is taken whole.
        pred = inner.empty() ? framed_map : framed_map(inner).clone();
    } else {
        pred = probability_map(scaled);
    }

    cv::Mat bitmap;
    cv::threshold(pred, bitmap, pixel_threshold, 1.0, cv::THRESH_BINARY);
    bitmap.convertTo(bitmap, CV_8U, 255.0, 0.0);

    // The map covers the scaled image without its padding, so scaling from the
    // map onto the input undoes the one ratio.
    const auto boxes = boxes_from_bitmap(pred, bitmap, image.cols, image.rows);
    return filter_polygon(boxes, image.rows, image.cols);
}

}  // namespace lumo
