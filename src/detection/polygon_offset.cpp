#include "detection/polygon_offset.hpp"

#include <polyclipping/clipper.hpp>

#include <cmath>

namespace lumo {

namespace {

// Coordinates are kept to two decimal places, as integers scaled by 100.
constexpr double scale = 100.0;
constexpr double miter_limit = 2.0;

}  // namespace

PathsD inflate_paths(const PathsD& paths, double delta) {
    ClipperLib::Paths scaled;
    scaled.reserve(paths.size());
    for (const PathD& path : paths) {
        ClipperLib::Path& out = scaled.emplace_back();
        out.reserve(path.size());
        for (const cv::Point2d& p : path) {
            out.emplace_back(static_cast<ClipperLib::cInt>(std::round(p.x * scale)),
                             static_cast<ClipperLib::cInt>(std::round(p.y * scale)));
        }
    }

    const double scaled_delta = delta * scale;
    ClipperLib::ClipperOffset offset(miter_limit);
    // The arc tolerance that places as many points on each round join as the
    // default of the reference offsetter (0.25 * log10(2 + |delta|), scaled units).
    offset.ArcTolerance = std::log10(2.0 + std::fabs(scaled_delta)) * 0.25;
    offset.AddPaths(scaled, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
    ClipperLib::Paths solution;
    offset.Execute(solution, scaled_delta);

    PathsD result;
    result.reserve(solution.size());
    for (const ClipperLib::Path& path : solution) {
        PathD& out = result.emplace_back();
        out.reserve(path.size());
        for (const ClipperLib::IntPoint& p : path) {
            out.emplace_back(static_cast<double>(p.X) / scale, static_cast<double>(p.Y) / scale);
        }
    }
    return result;
}

}  // namespace lumo
