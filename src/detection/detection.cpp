#include "lumo/detection.hpp"

#include "lumo/model_session.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace lumo {

Detection::Detection(const std::string& model_path)
    : max_side(960),
      min_box_side(3),
      box_threshold(0.8f),
      pixel_threshold(0.8f),
      env(ORT_LOGGING_LEVEL_WARNING, "Detection"),
      session(runtime::open_session(env, model_path)),
      input_name(),
      mean{123.675f, 116.28f, 103.53f},
      inv_std{1.0f / 58.395f, 1.0f / 57.12f, 1.0f / 57.375f} {
    input_name = runtime::input_name(session, 0);
}

cv::Mat Detection::zero_pad(const cv::Mat& image) {
    cv::Mat padded = cv::Mat::zeros(std::max(image.rows, 32), std::max(image.cols, 32), image.type());
    image.copyTo(padded(cv::Rect(0, 0, image.cols, image.rows)));
    return padded;
}

cv::Mat Detection::resize(const cv::Mat& image) const {
    const int longer = std::max(image.rows, image.cols);
    float ratio = 1.0f;
    if (max_side < longer) {
        ratio = static_cast<float>(max_side) / static_cast<float>(longer);
    }
    const int width = std::max(32, static_cast<int>(std::round(image.cols * ratio / 32.0f)) * 32);
    const int height = std::max(32, static_cast<int>(std::round(image.rows * ratio / 32.0f)) * 32);
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    return resized;
}

std::vector<float> Detection::normalize(const cv::Mat& prepared) const {
    const size_t plane = static_cast<size_t>(prepared.rows) * prepared.cols;
    std::vector<float> buffer(3 * plane, 0.0f);
    for (int y = 0; y < prepared.rows; ++y) {
        const cv::Vec3b* row = prepared.ptr<cv::Vec3b>(y);
        const size_t offset = static_cast<size_t>(y) * prepared.cols;
        for (int x = 0; x < prepared.cols; ++x) {
            for (int c = 0; c < 3; ++c) {
                buffer[c * plane + offset + x] = (static_cast<float>(row[x][c]) - mean[c]) * inv_std[c];
            }
        }
    }
    return buffer;
}

std::vector<std::vector<cv::Point>> Detection::operator()(const cv::Mat& image) {
    const int input_rows = image.rows;
    const int input_cols = image.cols;

    cv::Mat prepared = image;
    if (input_rows + input_cols <= 63) {
        prepared = zero_pad(prepared);
    }
    prepared = resize(prepared);
    const int height = prepared.rows;
    const int width = prepared.cols;
    std::vector<float> buffer = normalize(prepared);

    const Ort::MemoryInfo memory = runtime::cpu_memory();
    const std::vector<int64_t> shape = {1, 3, height, width};
    Ort::Value input = runtime::tensor_over(memory, buffer, shape);
    Ort::Value output = runtime::run(session, input_name, input, "output");

    const runtime::FloatOutput out = runtime::float_output(output, "Detection", "output");
    if (out.shape.size() != 4 || out.shape[2] < 1 || out.shape[3] < 1 ||
        out.count < static_cast<size_t>(out.shape[2] * out.shape[3])) {
        runtime::throw_bad_output("Detection", "output", "[1, 1, H, W] holding H x W probabilities",
                                  out.shape);
    }
    const int map_rows = static_cast<int>(out.shape[2]);
    const int map_cols = static_cast<int>(out.shape[3]);
    const cv::Mat pred(map_rows, map_cols, CV_32F, out.data);

    cv::Mat bitmap;
    cv::threshold(pred, bitmap, pixel_threshold, 1.0, cv::THRESH_BINARY);
    bitmap.convertTo(bitmap, CV_8U, 255.0, 0.0);

    // Boxes are scaled onto the size the caller gave, also when it was padded.
    const auto boxes = boxes_from_bitmap(pred, bitmap, input_cols, input_rows);
    return filter_polygon(boxes, input_rows, input_cols);
}

}  // namespace lumo
