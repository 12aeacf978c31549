#include "geometry/corners.hpp"

#include <algorithm>

namespace lumo {

std::vector<cv::Point> truncate_corners(const std::vector<cv::Point2f>& corners) {
    std::vector<cv::Point> truncated;
    truncated.reserve(corners.size());
    for (const cv::Point2f& p : corners) {
        truncated.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    }
    return truncated;
}

std::vector<cv::Point2f> box_corner_order(std::vector<cv::Point2f> corners) {
    std::stable_sort(corners.begin(), corners.end(),
                     [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
    const bool left_in_order = corners[1].y > corners[0].y;
    const cv::Point2f& top_left = left_in_order ? corners[0] : corners[1];
    const cv::Point2f& bottom_left = left_in_order ? corners[1] : corners[0];
    const bool right_in_order = corners[3].y > corners[2].y;
    const cv::Point2f& top_right = right_in_order ? corners[2] : corners[3];
    const cv::Point2f& bottom_right = right_in_order ? corners[3] : corners[2];
    return {top_left, top_right, bottom_right, bottom_left};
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
