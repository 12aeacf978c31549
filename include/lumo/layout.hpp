// Layout: how a page lies and in what order its lines are read.
//
//   const lumo::QuarterTurns quarter = lumo::quarter_turns(boxes);
//   ... cut strips, turning those in quarter.lines a quarter counter-clockwise,
//   ... turn the upside-down ones (Classification::turn_upside_down)
//   const int angle = lumo::page_angle(quarter.page, upside_down);
//   const lumo::ReadingOrder reading = lumo::reading_order(boxes, angle);
//
// Boxes are four corners in image pixels, top-left first then clockwise, as
// detection gives them; they are never changed. Angles are the turn,
// counter-clockwise as seen on the image, that makes text upright: 0, 90,
// 180 or 270. A page whose lines run down the image (turned a quarter
// clockwise) is read at 90; one whose lines run up the image at 270.
//
// The order is worked out in the page's upright frame from the boxes alone:
// pieces of one text line left to right; running heads first and footers
// last; columns one after the other; tables (cells aligned on rows and
// columns, such as an index with its page numbers) row by row; marginal
// notes after the paragraph they sit beside. A page of one upright column keeps
// the order of sort_polygon exactly. Pure functions: reading_order throws
// std::invalid_argument for a box without four finite corners, an angle
// that is not a quarter turn or blank flags that are not one per box,
// quarter_turns what strip_size throws.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <utility>
#include <vector>

namespace lumo {

struct QuarterTurns {
    bool page = false;        // most lines run up or down the image
    std::vector<bool> lines;  // per box: its strip is turned a quarter counter-clockwise to be read
};

// The page runs up or down the image when more of its boxes' strips (as
// crop_image sizes them) are at least 1.5 times taller than wide than are
// 1.5 times wider than tall. Every strip follows the page, except one at
// least 3 times longer across the page's lines than along them (a line of
// text at right angles to the rest, such as a label up the side of a figure).
QuarterTurns quarter_turns(const std::vector<std::vector<cv::Point2f>>& boxes);

// The page's angle from its direction and the strips the orientation
// classifier turned upside down: 180 more than the quarter when more than
// half of the strips were turned.
int page_angle(bool quarter, const std::vector<bool>& upside_down);

// A box that runs across a column gutter which the lines around it leave
// open: a line of each of two columns that the detector took for one. In the
// frame where the page's lines run across: the image itself, or for a page
// lying on its side the image turned a quarter counter-clockwise about the
// origin, (x, y) -> (y, -x). `area` is the part of the box around the gutter
// where a blank stretch of its ink would part the two lines.
struct GutterCrossing {
    size_t box;
    cv::Rect2f area;
};

// At most one crossing per box: the widest gutter with at least two lines on
// either side of it within a few line heights that the box's middle crosses.
std::vector<GutterCrossing> gutter_crossings(const std::vector<std::vector<cv::Point2f>>& boxes, bool quarter);

// The box cut in two where the frame's x is `x` (the part before, then the
// part after), each with its corners in detection's order.
std::pair<std::vector<cv::Point2f>, std::vector<cv::Point2f>> split_box(const std::vector<cv::Point2f>& box,
                                                                        bool quarter, float x);

struct ReadingOrder {
    std::vector<size_t> order;   // box indices, in reading order
    std::vector<int> block;      // per position in `order`: 0, 1, ... in reading order
    std::vector<int> paragraph;  // per position in `order`: 0, 1, ... across the page, each within one block
};

// `blank` (empty, or one flag per box) marks the boxes read as nothing: they
// are ordered with the rest but do not part columns.
ReadingOrder reading_order(const std::vector<std::vector<cv::Point2f>>& boxes, int page_angle,
                           std::vector<bool> blank = {});

}  // namespace lumo
