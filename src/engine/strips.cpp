#include "lumo/strips.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace lumo {

std::vector<std::vector<cv::Point2f>> sort_polygon(std::vector<std::vector<cv::Point2f>> polygons) {
    if (polygons.empty()) {
        return polygons;
    }
    // std::sort needs a strict weak order: a NaN key goes last instead of
    // breaking the sort.
    std::sort(polygons.begin(), polygons.end(), [](const auto& a, const auto& b) {
        if (std::isnan(a[0].y)) {
            return false;
        }
        return std::isnan(b[0].y) || a[0].y < b[0].y;
    });

    // Boxes whose tops lie within 10 pixels are taken as one line and ordered
    // left to right; only neighbours are compared.
    const int n = static_cast<int>(polygons.size());
    for (int i = 0; i < n - 1; ++i) {
        for (int j = i; j >= 0; --j) {
            const cv::Point2f& upper = polygons[j][0];
            const cv::Point2f& lower = polygons[j + 1][0];
            if (std::fabs(lower.y - upper.y) < 10.0f && lower.x < upper.x) {
                std::swap(polygons[j], polygons[j + 1]);
            } else {
                break;
            }
        }
    }
    return polygons;
}

namespace {

// The largest image the image library reads by default; no strip is larger.
constexpr double max_strip_pixels = 1 << 30;

std::string corner_text(const cv::Point2f& p) {
    return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
}

float edge_length(const cv::Point2f& a, const cv::Point2f& b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    return static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
}

// The image library's warps hold coordinates in 16 bits, so neither the source
// nor the destination of one warp may reach 32767 pixels a side.
constexpr int max_warp_side = 16384;
// Cubic interpolation reads up to two pixels beyond a sample, and its
// fixed-point coordinates may round up by one more.
constexpr double interpolation_margin = 3.0;

// Pixels first..last of an image side of `size` that hold every sample taken
// between `low` and `high`; at least one, the nearest edge when all lie outside,
// so that a border replicated from the region is the image's own.
std::pair<int, int> pixel_span(double low, double high, int size) {
    const double first = std::clamp(std::floor(low) - interpolation_margin, 0.0, size - 1.0);
    const double last = std::clamp(std::floor(high) + interpolation_margin, first, size - 1.0);
    return {static_cast<int>(first), static_cast<int>(last)};
}

// The region of `img` that the strip's pixels in `part` are sampled from: the
// bounds of the part's corners as mapped into the image, or the whole image
// when the mapping's denominator is not of one sign across the part (a
// twisted box), since the corners then do not bound what lies between them.
cv::Rect source_region(const cv::Mat& img, const cv::Matx33d& strip_to_image, const cv::Rect& part) {
    const cv::Rect whole(0, 0, img.cols, img.rows);
    const cv::Point2d corners[] = {
        {static_cast<double>(part.x), static_cast<double>(part.y)},
        {static_cast<double>(part.x + part.width), static_cast<double>(part.y)},
        {static_cast<double>(part.x + part.width), static_cast<double>(part.y + part.height)},
        {static_cast<double>(part.x), static_cast<double>(part.y + part.height)},
    };
    double x_low = HUGE_VAL, x_high = -HUGE_VAL, y_low = HUGE_VAL, y_high = -HUGE_VAL;
    int positive = 0;
    for (const cv::Point2d& c : corners) {
        const cv::Vec3d mapped = strip_to_image * cv::Vec3d(c.x, c.y, 1.0);
        positive += mapped[2] > 0.0 ? 1 : 0;
        if (mapped[2] == 0.0) {
            return whole;
        }
        const double x = mapped[0] / mapped[2];
        const double y = mapped[1] / mapped[2];
        if (!std::isfinite(x) || !std::isfinite(y)) {
            return whole;
        }
        x_low = std::min(x_low, x);
        x_high = std::max(x_high, x);
        y_low = std::min(y_low, y);
        y_high = std::max(y_high, y);
    }
    if (positive != 0 && positive != 4) {
        return whole;
    }
    const auto [x0, x1] = pixel_span(x_low, x_high, img.cols);
    const auto [y0, y1] = pixel_span(y_low, y_high, img.rows);
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Fills `part` of `strip` by warping from only the image region it is sampled
// from, halving the part along its longer side until both fit one warp.
void warp_part(const cv::Mat& img, const cv::Matx33d& strip_to_image, const cv::Rect& part, cv::Mat& strip) {
    const cv::Rect region = source_region(img, strip_to_image, part);
    const bool too_large = std::max({region.width, region.height, part.width, part.height}) > max_warp_side;
    if (too_large && part.area() > 1) {
        cv::Rect first = part;
        cv::Rect second = part;
        if (part.width >= part.height) {
            first.width = part.width / 2;
            second.x += first.width;
            second.width -= first.width;
        } else {
            first.height = part.height / 2;
            second.y += first.height;
            second.height -= first.height;
        }
        warp_part(img, strip_to_image, first, strip);
        warp_part(img, strip_to_image, second, strip);
        return;
    }
    const cv::Matx33d part_to_region = cv::Matx33d(1, 0, -region.x, 0, 1, -region.y, 0, 0, 1) * strip_to_image *
                                       cv::Matx33d(1, 0, part.x, 0, 1, part.y, 0, 0, 1);
    cv::Mat out = strip(part);
    cv::warpPerspective(img(region), out, part_to_region, part.size(), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP,
                        cv::BORDER_REPLICATE, cv::Scalar(0, 0, 0, 0));
}

// The longer of the box's along-line edges and the longer of its across-line edges.
std::pair<float, float> box_extent(const std::vector<cv::Point2f>& points) {
    const cv::Point2f& p0 = points.at(0);
    const cv::Point2f& p1 = points.at(1);
    const cv::Point2f& p2 = points.at(2);
    const cv::Point2f& p3 = points.at(3);
    const float top = edge_length(p0, p1);
    const float bottom = edge_length(p2, p3);
    const float left = edge_length(p0, p3);
    const float right = edge_length(p1, p2);
    return {top < bottom ? bottom : top, right > left ? right : left};
}

// The strip's size before the quarter turn: the extent in whole pixels, at least 1 x 1.
cv::Size warp_size(const std::pair<float, float>& extent) {
    return {std::max(1, static_cast<int>(extent.first)), std::max(1, static_cast<int>(extent.second))};
}

bool turns_quarter(const cv::Size& size) {
    return static_cast<float>(size.height) / static_cast<float>(size.width) >= 1.5f;
}

// The destination corners lie on the strip's outer edge (w, h), not on its last pixels.
std::vector<cv::Point2f> warp_corners(const cv::Size& size) {
    const float w = static_cast<float>(size.width);
    const float h = static_cast<float>(size.height);
    return {{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}};
}

}  // namespace

cv::Mat crop_image(const cv::Mat& img, const std::vector<cv::Point2f>& points) {
    for (size_t i = 0; i < 4; ++i) {
        const cv::Point2f& p = points.at(i);
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            throw std::runtime_error("crop_image: box corner is not finite: " + corner_text(p));
        }
    }

    const auto [along, across] = box_extent(points);
    if (!(std::max(1.0, static_cast<double>(along)) * std::max(1.0, static_cast<double>(across)) <= max_strip_pixels)) {
        throw std::runtime_error("crop_image: box from " + corner_text(points[0]) + " to " + corner_text(points[2]) +
                                 " makes a strip larger than " + std::to_string(static_cast<long>(max_strip_pixels)) +
                                 " pixels");
    }
    const cv::Size size = warp_size({along, across});

    cv::Matx33d strip_to_image;
    cv::invert(cv::getPerspectiveTransform(points, warp_corners(size)), strip_to_image);
    cv::Mat strip(size, img.type());
    warp_part(img, strip_to_image, cv::Rect(0, 0, size.width, size.height), strip);

    if (turns_quarter(size)) {
        cv::rotate(strip, strip, cv::ROTATE_90_COUNTERCLOCKWISE);
    }
    return strip;
}

std::vector<cv::Point2f> strip_area_on_image(const std::vector<cv::Point2f>& points, bool half_turned,
                                             const cv::Rect2f& area) {
    const cv::Size size = warp_size(box_extent(points));
    const bool quarter = turns_quarter(size);
    const float cols = static_cast<float>(quarter ? size.height : size.width);
    const float rows = static_cast<float>(quarter ? size.width : size.height);
    float x0 = area.x;
    float x1 = area.x + area.width;
    float y0 = area.y;
    float y1 = area.y + area.height;
    if (half_turned) {
        std::tie(x0, x1) = std::make_pair(cols - x1, cols - x0);
        std::tie(y0, y1) = std::make_pair(rows - y1, rows - y0);
    }
    if (quarter) {
        // Turned counter-clockwise: the strip's columns are the warp's rows, its
        // rows the warp's columns from the right.
        const float w = static_cast<float>(size.width);
        std::tie(x0, x1, y0, y1) = std::make_tuple(w - y1, w - y0, x0, x1);
    }
    std::vector<cv::Point2f> corners = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    cv::perspectiveTransform(corners, corners, cv::getPerspectiveTransform(warp_corners(size), points));
    return corners;
}

}  // namespace lumo
