/*
 * Turns the detector's probability map into four-cornered boxes in image coordinates. First
 * boxes_from_bitmap outlines the blobs of the thresholded map, drops small or weak ones, enlarges
 * the rest and scales them to the destination size. Then filter_polygon takes those boxes, puts
 * their corners in a fixed order, clips them to the image and drops what is too small. Sizes are
 * tested in map pixels in the first step and in image pixels in the second.
 */
#include "lumo/detection.hpp"
#include "detection/polygon_offset.hpp"
#include "geometry/corners.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace lumo {

namespace {

double distance(const cv::Point& a, const cv::Point& b) {
    const float dx = static_cast<float>(a.x - b.x);
    const float dy = static_cast<float>(a.y - b.y);
    return std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
}

// The enlargement that turns a shrunk text kernel back into the full line:
// 1.5 times area over perimeter, the ratio the detector was trained with.
double offset_distance(const PathD& path) {
    double twice_area = 0.0;
    double perimeter = 0.0;
    for (size_t i = 0; i < path.size(); ++i) {
        const cv::Point2d& a = path[i];
        const cv::Point2d& b = path[(i + 1) % path.size()];
        // Shoelace sum: its sign depends on the winding, which the fabs below removes.
        twice_area += a.x * b.y - b.x * a.y;
        perimeter += std::hypot(b.x - a.x, b.y - a.y);
    }
    // A path collapsed to a point would divide by zero; the negative result tells
    // boxes_from_bitmap to skip it.
    if (perimeter < 1e-6) {
        return -1.0;
    }
    // A 100 x 20 rectangle gives 2000 / 240 * 1.5 = 12.5.
    return std::fabs(twice_area) / 2.0 / perimeter * 1.5;
}

// The upper limit is dest_size itself, one past the last pixel; clip_points later brings it
// inside. Value 100 on a map of 320 for a destination of 1000 gives 312.5, rounded to 313.
int scale_coordinate(float value, int map_size, int dest_size) {
    const float scaled = std::round(value / static_cast<float>(map_size) * static_cast<float>(dest_size));
    return static_cast<int>(std::clamp(scaled, 0.0f, static_cast<float>(dest_size)));
}

}  // namespace

std::vector<std::vector<cv::Point>> Detection::boxes_from_bitmap(const cv::Mat& pred, const cv::Mat& bitmap,
                                                                 int dest_width, int dest_height) const {
    std::vector<std::vector<cv::Point>> contours;
    // RETR_LIST returns the outlines of holes as well, so these face the same size and score
    // tests.
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));

    std::vector<std::vector<cv::Point>> boxes;
    for (const auto& contour : contours) {
        const auto [corners, side] = get_min_boxes(contour);
        if (side < static_cast<float>(min_box_side)) {
            continue;
        }
        // Scored on the contour rather than its rectangle, so background in the rectangle's
        // corners doesn't pull the mean down.
        if (box_score(pred, contour) < box_threshold) {
            continue;
        }

        PathD path;
        for (const cv::Point2f& corner : corners) {
            path.emplace_back(corner.x, corner.y);
        }
        const double delta = offset_distance(path);
        if (delta < 0.0) {
            continue;
        }
        const PathsD grown = inflate_paths({path}, delta);
        if (grown.empty()) {
            continue;
        }
        std::vector<cv::Point> grown_points;
        grown_points.reserve(grown[0].size());
        for (const cv::Point2d& p : grown[0]) {
            grown_points.emplace_back(static_cast<int>(std::round(p.x)), static_cast<int>(std::round(p.y)));
        }

        const auto [grown_corners, grown_side] = get_min_boxes(grown_points);
        // The limit is higher after growth: with min_box_side 3, the short side must now reach 5
        // map pixels.
        if (grown_side < static_cast<float>(min_box_side + 2)) {
            continue;
        }
        std::vector<cv::Point> box;
        box.reserve(4);
        for (const cv::Point2f& corner : grown_corners) {
            box.emplace_back(scale_coordinate(corner.x, pred.cols, dest_width),
                             scale_coordinate(corner.y, pred.rows, dest_height));
        }
        boxes.push_back(std::move(box));
    }
    return boxes;
}

// Returns the corners of the tightest rotated rectangle and its shorter side; the minimum is taken
// because width and height swap roles with the rectangle's angle.
std::pair<std::vector<cv::Point2f>, float> Detection::get_min_boxes(const std::vector<cv::Point>& contour) {
    const cv::RotatedRect rect = cv::minAreaRect(contour);
    cv::Point2f points[4];
    rect.points(points);
    return {box_corner_order(std::vector<cv::Point2f>(points, points + 4)), std::min(rect.size.width, rect.size.height)};
}

// Mean probability over the pixels the contour encloses, worked out within its bounding box only.
// Empty contours and those one pixel wide or high score 0, which fails a positive box_threshold.
float Detection::box_score(const cv::Mat& pred, const std::vector<cv::Point>& contour) {
    if (contour.empty()) {
        return 0.0f;
    }
    int xmin = pred.cols - 1;
    int xmax = 0;
    int ymin = pred.rows - 1;
    int ymax = 0;
    for (const cv::Point& p : contour) {
        const int x = std::clamp(p.x, 0, pred.cols - 1);
        const int y = std::clamp(p.y, 0, pred.rows - 1);
        xmin = std::min(xmin, x);
        xmax = std::max(xmax, x);
        ymin = std::min(ymin, y);
        ymax = std::max(ymax, y);
    }
    if (xmin >= xmax || ymin >= ymax) {
        return 0.0f;
    }

    // Both bounds are inclusive, hence the + 1: columns 10 to 14 make 5. The mask must match the
    // region below in size, and the contour is shifted to its origin.
    cv::Mat mask = cv::Mat::zeros(ymax - ymin + 1, xmax - xmin + 1, CV_8UC1);
    std::vector<cv::Point> shifted;
    shifted.reserve(contour.size());
    for (const cv::Point& p : contour) {
        shifted.emplace_back(p.x - xmin, p.y - ymin);
    }
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{shifted}, cv::Scalar(1), cv::LINE_8, 0,
                 cv::Point(0, 0));
    const cv::Rect region(xmin, ymin, xmax - xmin + 1, ymax - ymin + 1);
    return static_cast<float>(cv::mean(pred(region), mask)[0]);
}

std::vector<std::vector<cv::Point>> Detection::filter_polygon(const std::vector<std::vector<cv::Point>>& boxes,
                                                              int height, int width) const {
    std::vector<std::vector<cv::Point>> kept;
    for (const auto& box : boxes) {
        const std::vector<cv::Point2f> ordered = clockwise_order(std::vector<cv::Point2f>(box.begin(), box.end()));
        const std::vector<cv::Point> corners = clip_points(truncate_corners(ordered), height, width);

        // Corners 0 to 1 span the top edge and 0 to 3 the left one, which holds only after
        // clockwise_order. The cast drops fractions, so with min_box_side 3 a side of 3.9 fails
        // and 4 passes.
        const int box_width = static_cast<int>(distance(corners[0], corners[1]));
        const int box_height = static_cast<int>(distance(corners[0], corners[3]));
        if (box_width > min_box_side && box_height > min_box_side) {
            kept.push_back(std::move(corners));
        }
    }
    return kept;
}

// With y pointing down, the smallest x + y is top left and the largest bottom right; of the other
// two, the larger x - y is top right. For (10,10), (50,12), (48,30), (8,28) the sums are 20, 62,
// 78, 36, and 38 beats -20, so the order stays as it is.
std::vector<cv::Point2f> Detection::clockwise_order(const std::vector<cv::Point2f>& corners) {
    size_t top_left = 0;
    size_t bottom_right = 0;
    for (size_t i = 1; i < corners.size(); ++i) {
        const float sum = corners[i].x + corners[i].y;
        if (sum < corners[top_left].x + corners[top_left].y) {
            top_left = i;
        }
        if (sum > corners[bottom_right].x + corners[bottom_right].y) {
            bottom_right = i;
        }
    }
    std::vector<cv::Point2f> rest;
    for (size_t i = 0; i < corners.size(); ++i) {
        if (i != top_left && i != bottom_right) {
            rest.push_back(corners[i]);
        }
    }
    // Four equal points leave three in rest, of which two are used; with fewer than two left, at()
    // throws.
    const cv::Point2f& a = rest.at(0);
    const cv::Point2f& b = rest.at(1);
    if (a.x - a.y > b.x - b.y) {
        return {corners[top_left], a, corners[bottom_right], b};
    }
    return {corners[top_left], b, corners[bottom_right], a};
}

// Limits are the last valid pixel, so x = 1000 in an image 1000 wide becomes 999; both sizes must
// be at least 1.
std::vector<cv::Point> Detection::clip_points(std::vector<cv::Point> corners, int height, int width) {
    for (cv::Point& p : corners) {
        p.x = std::clamp(p.x, 0, width - 1);
        p.y = std::clamp(p.y, 0, height - 1);
    }
    return corners;
}

}  // namespace lumo
