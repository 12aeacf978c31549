// Shared by the orientation classifier and the English recogniser: both feed
// strips in batches of up to six, in ascending order of aspect ratio, as
// 48-row planar float blocks normalised the same way.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace lumo {

constexpr size_t max_strips_per_batch = 6;

// Indices of `crops` sorted by ascending cols / rows (order of equal ratios unspecified).
std::vector<size_t> order_by_aspect_ratio(const std::vector<cv::Mat>& crops);

// The batches the stages run: strip indices in ascending aspect ratio, cut
// into consecutive groups of at most max_strips_per_batch.
std::vector<std::vector<size_t>> strip_batches(const std::vector<cv::Mat>& crops);

// Columns of a block that the strip covers: ceil(48 * cols / rows), capped to
// block_width and at least 1.
int block_columns(const cv::Mat& img, int block_width);

// 3 x 48 x block_width floats: the strip resized to height 48 and width
// ceil(48 * cols / rows), capped to block_width and at least 1, scaled to
// [0, 1], red channel shifted by -0.5, all divided by 0.5, planar in the
// strip's channel order, at the left edge; uncovered columns are 0.
std::vector<float> normalized_block(const cv::Mat& img, int block_width);

}  // namespace lumo
