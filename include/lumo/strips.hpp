// From detected boxes to strips: reading order and upright cut-outs.
//
// A box is four corners in image pixels, top-left first then clockwise
// (p0-p1 and p3-p2 run along the text line, p0-p3 and p1-p2 across it).
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace lumo {

// Reading order: top to bottom by the first corner's y, then one insertion
// pass that moves a box ahead of its neighbour when both first corners lie
// less than 10 pixels apart vertically and it is further left. Only
// neighbours are compared, so this is not a full sort by line.
std::vector<std::vector<cv::Point2f>> sort_polygon(std::vector<std::vector<cv::Point2f>> polygons);

// Warps the box out of `img` into an axis-aligned strip as wide as its longer
// along-line edge and as high as its longer across-line edge (at least 1 x 1),
// same type as `img`. A strip at least 1.5 times taller than wide is turned a
// quarter counter-clockwise so its text runs horizontally. Needs four corners.
// Images and strips of any side length: the warp reads only the region of
// `img` that a part of the strip is sampled from.
cv::Mat crop_image(const cv::Mat& img, const std::vector<cv::Point2f>& points);

// Where an area of a strip lies on the image. `area` is in the pixels of the
// strip that crop_image cuts with `points`, turned by 180 degrees afterwards
// when `half_turned`; its corners are returned in the image, in the box's
// corner order (first the one toward p0, then toward p1, p2, p3).
std::vector<cv::Point2f> strip_area_on_image(const std::vector<cv::Point2f>& points, bool half_turned,
                                             const cv::Rect2f& area);

}  // namespace lumo
