// Box corners between the floating-point geometry of detection and ordering
// and the whole pixels of results and drawings. Used by detection and by the
// engine, so it depends on neither.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace lumo {

// Corners truncated toward zero to whole pixels (OpenCV's own conversion rounds).
std::vector<cv::Point> truncate_corners(const std::vector<cv::Point2f>& corners);

// Corners rounded to the nearest whole pixels.
std::vector<cv::Point> round_corners(const std::vector<cv::Point2f>& corners);

}  // namespace lumo
