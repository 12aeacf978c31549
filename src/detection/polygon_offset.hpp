// Polygon offsetting with round joins, the one place that knows which
// clipping library does it.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace lumo {

using PathD = std::vector<cv::Point2d>;
using PathsD = std::vector<PathD>;

// Grows (delta > 0) or shrinks closed polygons by `delta`, with round joins,
// miter limit 2, coordinates kept to 2 decimal places, and the default arc
// tolerance for the scaled delta. May return no path for a polygon that vanishes.
PathsD inflate_paths(const PathsD& paths, double delta);

}  // namespace lumo
