#include "lumo/strips.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace lumo {

std::vector<cv::Point> truncate_corners(const std::vector<cv::Point2f>& corners) {
    std::vector<cv::Point> truncated;
    truncated.reserve(corners.size());
    for (const cv::Point2f& p : corners) {
        truncated.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    }
    return truncated;
}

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

}  // namespace

cv::Mat crop_image(const cv::Mat& img, const std::vector<cv::Point2f>& points) {
    const cv::Point2f& p0 = points.at(0);
    const cv::Point2f& p1 = points.at(1);
    const cv::Point2f& p2 = points.at(2);
    const cv::Point2f& p3 = points.at(3);

    for (const cv::Point2f* p : {&p0, &p1, &p2, &p3}) {
        if (!std::isfinite(p->x) || !std::isfinite(p->y)) {
            throw std::runtime_error("crop_image: box corner is not finite: " + corner_text(*p));
        }
    }

    const float top = edge_length(p0, p1);
    const float bottom = edge_length(p2, p3);
    const float left = edge_length(p0, p3);
    const float right = edge_length(p1, p2);
    const float along = top < bottom ? bottom : top;
    const float across = right > left ? right : left;
    if (!(std::max(1.0, static_cast<double>(along)) * std::max(1.0, static_cast<double>(across)) <= max_strip_pixels)) {
        throw std::runtime_error("crop_image: box from " + corner_text(p0) + " to " + corner_text(p2) +
                                 " makes a strip larger than " + std::to_string(static_cast<long>(max_strip_pixels)) +
                                 " pixels");
    }
    const int width = std::max(1, static_cast<int>(along));
    const int height = std::max(1, static_cast<int>(across));

    // The destination corners lie on the strip's outer edge (w, h), not on its last pixels.
    const std::vector<cv::Point2f> target = {
        {0.0f, 0.0f},
        {static_cast<float>(width), 0.0f},
        {static_cast<float>(width), static_cast<float>(height)},
        {0.0f, static_cast<float>(height)},
    };
    const cv::Mat transform = cv::getPerspectiveTransform(points, target);
    cv::Mat strip;
    cv::warpPerspective(img, strip, transform, cv::Size(width, height), cv::INTER_CUBIC,
                        cv::BORDER_REPLICATE, cv::Scalar(0, 0, 0, 0));

    if (strip.rows > 0 && strip.cols > 0 &&
        static_cast<float>(strip.rows) / static_cast<float>(strip.cols) >= 1.5f) {
        cv::rotate(strip, strip, cv::ROTATE_90_COUNTERCLOCKWISE);
    }
    return strip;
}

}  // namespace lumo
