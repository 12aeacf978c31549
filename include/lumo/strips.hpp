// From detected boxes to strips: reading order and upright cut-outs.
//
// A box is four corners in image pixels, top-left first then clockwise
// (p0-p1 and p3-p2 run along the text line, p0-p3 and p1-p2 across it).
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace lumo {

// Reading order: top to bottom by the first corner's y, then one insertion
// pass that moves a box ahead of its neighbour when both first corners lie
// less than 10 pixels apart vertically and it is further left. Only
// neighbours are compared, so this is not a full sort by line.
std::vector<std::vector<cv::Point2f>> sort_polygon(std::vector<std::vector<cv::Point2f>> polygons);

// The same order as indices into `polygons`: sort_polygon's result is
// polygons[order[0]], polygons[order[1]], ...
std::vector<size_t> sort_polygon_order(const std::vector<std::vector<cv::Point2f>>& polygons);

// Warps the box out of `img` into an axis-aligned strip as wide as its longer
// along-line edge and as high as its longer across-line edge (at least 1 x 1),
// same type as `img`. A strip at least 1.5 times taller than wide is turned a
// quarter counter-clockwise so its text runs horizontally. Needs four corners.
// Images and strips of any side length: the warp reads only the region of
// `img` that a part of the strip is sampled from.
cv::Mat crop_image(const cv::Mat& img, const std::vector<cv::Point2f>& points);

// crop_image's strip before any turn, and its size (width along the line,
// height across it); both throw as crop_image does for corners that cannot
// make a strip.
cv::Mat cut_strip(const cv::Mat& img, const std::vector<cv::Point2f>& points);
cv::Size strip_size(const std::vector<cv::Point2f>& points);

// The box lengthened along its line over ink that runs on past either end:
// the detector's boxes may stop short of thin marks at a line's ends (the
// dashes of `--option`), and a strip that cuts a mark in two misreads it.
// `quarter_turned`: the line runs from the p0-p1 edge to the p3-p2 edge (its
// strip is read turned a quarter), else from p0-p3 to p1-p2. An end moves only
// when the ink beyond it continues the line's own ink (no blank stretch wider
// than a tenth of the line's height) and stops within one line height; it
// then lies as far past the ink as the detector's edges usually do. The
// line's own ink is looked for past `covered_start` / `covered_end` pixels at
// each end, which other boxes cover. The ink is the minority of an Otsu
// threshold (`ink_mask`), away from the top and bottom 15% of the line where
// neighbouring lines reach in. Boxes that need no change come back as they are.
std::vector<cv::Point2f> extend_to_ink(const cv::Mat& img, const std::vector<cv::Point2f>& points,
                                       bool quarter_turned, float covered_start = 0.0f, float covered_end = 0.0f);

// Every box lengthened by extend_to_ink, its own ink looked for past the
// boxes of its line that cover its ends; a box whose lengthened end went into
// another box of its line is joined with it (the ink ran on from one into the
// other: the detector had cut a word in two, between the dashes of
// `--option`). Boxes are of one line when they run the same way (as for
// extend_to_ink, and within about 10 degrees), their heights differ by less
// than half and their middles lie less than half a height apart across the
// line; boxes that merely overlap (the detector's margins) stay apart. A
// joined box takes the start edge that starts first and the end edge that
// ends last, in the place of the first of its boxes; the others keep their order.
std::vector<std::vector<cv::Point2f>> extend_lines_to_ink(const cv::Mat& img,
                                                          const std::vector<std::vector<cv::Point2f>>& boxes,
                                                          const std::vector<bool>& quarter_turned);

// Boxes of one line (as for extend_lines_to_ink) that overlap where a blank
// separates their ink, each cut back to its own side of the blank: the
// detector's margins may reach over a word space into the next word, and a
// strip holding the sliver of another's dash or comma reads it as a stray
// mark. Where both overlapping ends hold ink, both move; the cut ends lie as
// far from the ink as the detector's edges usually do, never past the blank's
// middle. Boxes that overlap over blank only, or over unbroken ink, and boxes
// that one contains, stay as they are.
std::vector<std::vector<cv::Point2f>> part_overlaps(const cv::Mat& img, std::vector<std::vector<cv::Point2f>> boxes,
                                                    const std::vector<bool>& quarter_turned);

// crop_image turns a strip of this size a quarter: at least 1.5 times taller than wide.
bool is_tall(const cv::Size& strip);

// Where an area of a strip lies on the image. `area` is in the pixels of the
// strip that cut_strip cuts with `points`, then turned a quarter
// counter-clockwise when `quarter_turned` and by 180 degrees when
// `half_turned` (crop_image's quarter turn is `is_tall(strip_size(points))`);
// its corners are returned in the image, in the box's corner order (first the
// one toward p0, then toward p1, p2, p3).
std::vector<cv::Point2f> strip_area_on_image(const std::vector<cv::Point2f>& points, bool quarter_turned,
                                             bool half_turned, const cv::Rect2f& area);

}  // namespace lumo
