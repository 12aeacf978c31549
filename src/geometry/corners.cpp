/*
 * Converts floating-point corners to whole pixels, keeping their order and number.
 */
#include "geometry/corners.hpp"

namespace lumo {

// The cast drops the fraction, so 2.7 becomes 2 and -2.7 becomes -2; coordinates must fit in an
// int.
std::vector<cv::Point> truncate_corners(const std::vector<cv::Point2f>& corners) {
    std::vector<cv::Point> truncated;
    truncated.reserve(corners.size());
    for (const cv::Point2f& p : corners) {
        truncated.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    }
    return truncated;
}

std::vector<cv::Point> round_corners(const std::vector<cv::Point2f>& corners) {
    std::vector<cv::Point> rounded;
    rounded.reserve(corners.size());
    for (const cv::Point2f& p : corners) {
        rounded.emplace_back(cvRound(p.x), cvRound(p.y));
    }
    return rounded;
}

}  // namespace lumo
