/*
 * Turns strips of differing widths into equally sized network input. Sorting by aspect ratio
 * brings strips of similar width together, and the batches are cut from that order as indices,
 * which lead back to the input positions. block_columns and normalized_block share one width
 * calculation, so the columns reported as covered are those the block fills.
 */
#include "batching/strip_batches.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace lumo {

namespace {

float aspect_ratio(const cv::Mat& img) {
    return static_cast<float>(img.cols) / static_cast<float>(img.rows);
}

}  // namespace

std::vector<size_t> order_by_aspect_ratio(const std::vector<cv::Mat>& crops) {
    std::vector<size_t> order(crops.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return aspect_ratio(crops[a]) < aspect_ratio(crops[b]); });
    return order;
}

std::vector<std::vector<size_t>> strip_batches(const std::vector<cv::Mat>& crops) {
    const std::vector<size_t> order = order_by_aspect_ratio(crops);
    std::vector<std::vector<size_t>> batches;
    // 14 crops give batches of 6, 6 and 2; no crops give no batch.
    for (size_t start = 0; start < order.size(); start += max_strips_per_batch) {
        const size_t end = std::min(order.size(), start + max_strips_per_batch);
        batches.emplace_back(order.begin() + start, order.begin() + end);
    }
    return batches;
}

int block_columns(const cv::Mat& img, int block_width) {
    // A strip of 100 x 40 covers 2.5 * 48 = 120 columns, or 96 when the block is 96 wide.
    const int width = static_cast<int>(std::ceil(aspect_ratio(img) * 48.0f));
    return width > block_width ? block_width : std::max(width, 1);
}

std::vector<float> normalized_block(const cv::Mat& img, int block_width) {
    constexpr int height = 48;
    const int width = block_columns(img, block_width);

    cv::Mat resized;
    cv::resize(img, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    cv::Mat scaled;
    resized.convertTo(scaled, CV_32FC3, 1.0 / 255.0, 0.0);
    // Only the first channel is centred: the networks made for this engine
    // were trained with exactly this input.
    cv::subtract(scaled, cv::Scalar(0.5, 0.0, 0.0, 0.0), scaled);
    // A value of 255 ends as 1 in the first channel and 2 in the others.
    scaled /= 0.5;

    std::vector<cv::Mat> planes;
    cv::split(scaled, planes);
    const size_t plane_size = static_cast<size_t>(height) * block_width;
    std::vector<float> block(3 * plane_size, 0.0f);
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < height; ++r) {
            const float* row = planes[c].ptr<float>(r);
            // Rows advance by block_width, not width, so the zeros stay at the right.
            std::copy(row, row + width, block.begin() + c * plane_size + static_cast<size_t>(r) * block_width);
        }
    }
    return block;
}

}  // namespace lumo
