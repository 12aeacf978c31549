#include "lumo/strips.hpp"
#include "recognition/word_gaps.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace lumo {

std::vector<size_t> sort_polygon_order(const std::vector<std::vector<cv::Point2f>>& polygons) {
    std::vector<size_t> order(polygons.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const auto top = [&](size_t i) { return polygons[i].at(0); };
    // std::sort needs a strict weak order: a NaN key goes last instead of
    // breaking the sort.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (std::isnan(top(a).y)) {
            return false;
        }
        return std::isnan(top(b).y) || top(a).y < top(b).y;
    });

    // Boxes whose tops lie within 10 pixels are taken as one line and ordered
    // left to right; only neighbours are compared.
    const int n = static_cast<int>(order.size());
    for (int i = 0; i < n - 1; ++i) {
        for (int j = i; j >= 0; --j) {
            const cv::Point2f& upper = top(order[j]);
            const cv::Point2f& lower = top(order[j + 1]);
            if (std::fabs(lower.y - upper.y) < 10.0f && lower.x < upper.x) {
                std::swap(order[j], order[j + 1]);
            } else {
                break;
            }
        }
    }
    return order;
}

std::vector<std::vector<cv::Point2f>> sort_polygon(std::vector<std::vector<cv::Point2f>> polygons) {
    std::vector<std::vector<cv::Point2f>> sorted;
    sorted.reserve(polygons.size());
    for (size_t i : sort_polygon_order(polygons)) {
        sorted.push_back(std::move(polygons[i]));
    }
    return sorted;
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

// The strip's size before any turn: the extent in whole pixels, at least 1 x 1.
cv::Size warp_size(const std::pair<float, float>& extent) {
    return {std::max(1, static_cast<int>(extent.first)), std::max(1, static_cast<int>(extent.second))};
}

// The destination corners lie on the strip's outer edge (w, h), not on its last pixels.
std::vector<cv::Point2f> warp_corners(const cv::Size& size) {
    const float w = static_cast<float>(size.width);
    const float h = static_cast<float>(size.height);
    return {{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}};
}

}  // namespace

cv::Size strip_size(const std::vector<cv::Point2f>& points) {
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
    return warp_size({along, across});
}

bool is_tall(const cv::Size& strip) {
    return strip.height > 0 && strip.width > 0 &&
           static_cast<float>(strip.height) / static_cast<float>(strip.width) >= 1.5f;
}

cv::Mat cut_strip(const cv::Mat& img, const std::vector<cv::Point2f>& points) {
    const cv::Size size = strip_size(points);
    cv::Matx33d strip_to_image;
    cv::invert(cv::getPerspectiveTransform(points, warp_corners(size)), strip_to_image);
    cv::Mat strip(size, img.type());
    warp_part(img, strip_to_image, cv::Rect(0, 0, size.width, size.height), strip);
    return strip;
}

cv::Mat crop_image(const cv::Mat& img, const std::vector<cv::Point2f>& points) {
    cv::Mat strip = cut_strip(img, points);
    if (is_tall(strip.size())) {
        cv::rotate(strip, strip, cv::ROTATE_90_COUNTERCLOCKWISE);
    }
    return strip;
}

std::vector<cv::Point2f> strip_area_on_image(const std::vector<cv::Point2f>& points, bool quarter_turned,
                                             bool half_turned, const cv::Rect2f& area) {
    const cv::Size size = warp_size(box_extent(points));
    const float cols = static_cast<float>(quarter_turned ? size.height : size.width);
    const float rows = static_cast<float>(quarter_turned ? size.width : size.height);
    float x0 = area.x;
    float x1 = area.x + area.width;
    float y0 = area.y;
    float y1 = area.y + area.height;
    if (half_turned) {
        std::tie(x0, x1) = std::make_pair(cols - x1, cols - x0);
        std::tie(y0, y1) = std::make_pair(rows - y1, rows - y0);
    }
    if (quarter_turned) {
        // Turned counter-clockwise: the strip's columns are the warp's rows, its
        // rows the warp's columns from the right.
        const float w = static_cast<float>(size.width);
        std::tie(x0, x1, y0, y1) = std::make_tuple(w - y1, w - y0, x0, x1);
    }
    std::vector<cv::Point2f> corners = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    cv::perspectiveTransform(corners, corners, cv::getPerspectiveTransform(warp_corners(size), points));
    return corners;
}

namespace {

// Corners of a box's start edge (a, b) and end edge (c, d) across its line.
struct LineEnds {
    int a, b, c, d;
};

LineEnds line_ends(bool quarter_turned) {
    return quarter_turned ? LineEnds{0, 1, 3, 2} : LineEnds{0, 3, 1, 2};
}

// A box seen along its line: the middle of its start edge, the unit vector
// along the line, its length and height.
struct LineFrame {
    cv::Point2f start, axis;
    float length = 0.0f, height = 0.0f;
};

LineFrame line_frame(const std::vector<cv::Point2f>& p, bool quarter_turned) {
    const LineEnds e = line_ends(quarter_turned);
    LineFrame f;
    f.start = 0.5f * (p[e.a] + p[e.b]);
    const cv::Point2f along = 0.5f * (p[e.c] + p[e.d]) - f.start;
    f.length = static_cast<float>(cv::norm(along));
    f.axis = f.length > 0.0f ? along * (1.0f / f.length) : cv::Point2f(0.0f, 0.0f);
    f.height = 0.5f * static_cast<float>(cv::norm(p[e.b] - p[e.a]) + cv::norm(p[e.d] - p[e.c]));
    return f;
}

// Where box j lies along box i's line, from i's start, when the two are of
// one line: running the same way within about 10 degrees, heights differing
// by less than half, their middle lines less than half a height apart where
// the boxes meet (the middle of their overlap, or of the space between them;
// a short box's frame may lean a degree or two, which far from it would put
// the line below on its line).
std::optional<std::pair<float, float>> span_on_line(const LineFrame& fi, const LineFrame& fj) {
    const float cosine = fj.axis.dot(fi.axis);
    if (fi.length <= 0.0f || fj.length <= 0.0f || cosine < 0.985f || 2.0f * fj.height > 3.0f * fi.height ||
        2.0f * fi.height > 3.0f * fj.height) {
        return std::nullopt;
    }
    const float begin = (fj.start - fi.start).dot(fi.axis);
    const float end = begin + fj.length * cosine;
    const float meet = 0.5f * (std::max(begin, 0.0f) + std::min(end, fi.length));
    const cv::Point2f on_i = fi.start + meet * fi.axis;
    const cv::Point2f on_j = fj.start + ((meet - begin) / cosine) * fj.axis;
    const cv::Point2f normal(-fi.axis.y, fi.axis.x);
    if (std::fabs((on_j - on_i).dot(normal)) >= 0.5f * std::min(fi.height, fj.height)) {
        return std::nullopt;
    }
    return std::make_pair(begin, end);
}

// How far the ink reaches past the strip's columns [first, last]: the columns
// it takes beyond them; 0 when it does not, or when it runs on to the strip's
// edge (a rule, a frame, the page's edge: nothing to take in). The walk starts
// from the line's own ink: the inked column nearest that end, `skip` to
// `skip + search` columns inside it. `step` is -1 to look left of `first`,
// +1 right of `last`.
int ink_beyond(const std::vector<int>& inked, int first, int last, int skip, int search, int step, int max_gap) {
    const int cols = static_cast<int>(inked.size());
    const int boundary = step < 0 ? first : last;
    int edge = -1;
    for (int k = skip; k < skip + search; ++k) {
        const int c = boundary - step * k;
        if (c < first || c > last) {
            break;
        }
        if (inked[c] > 0) {
            edge = c;
            break;
        }
    }
    if (edge < 0) {
        return 0;
    }
    int reached = edge;
    for (int c = edge + step; c >= 0 && c < cols; c += step) {
        if (inked[c] > 0) {
            reached = c;
        } else if (std::abs(c - reached) > max_gap) {
            return std::max(0, step * (reached - boundary));
        }
    }
    return 0;
}

// The box with its start edge moved `at_start` and its end edge `at_end`
// outward along `axis` (inward where negative).
std::vector<cv::Point2f> lengthened(std::vector<cv::Point2f> box, bool quarter_turned, cv::Point2f axis,
                                    float at_start, float at_end) {
    const LineEnds e = line_ends(quarter_turned);
    for (int k : {e.a, e.b}) {
        box[k] -= axis * at_start;
    }
    for (int k : {e.c, e.d}) {
        box[k] += axis * at_end;
    }
    return box;
}

// The margin the detector leaves beside a line's ink, as the recogniser has
// learnt it: 2.7 pixels less 4% of the font size (about 0.8 of the box's
// height), the median measured over rendered lines.
float detector_margin(float height) {
    return std::max(0.0f, 2.7f - 0.034f * height);
}

// The ink in each column of the strip cut with `points`, read along its line:
// the minority of an Otsu threshold, counted away from the top and bottom 15%
// of the strip, where neighbouring lines reach in.
std::vector<int> inked_columns(const cv::Mat& img, const std::vector<cv::Point2f>& points, bool quarter_turned) {
    cv::Mat strip = cut_strip(img, points);
    if (quarter_turned) {
        cv::rotate(strip, strip, cv::ROTATE_90_COUNTERCLOCKWISE);
    }
    const cv::Mat ink = ink_mask(strip);
    const int margin = ink.rows * 15 / 100;
    cv::Mat sums;
    cv::reduce(ink.rowRange(margin, ink.rows - margin), sums, 0, cv::REDUCE_SUM, CV_32S);
    return std::vector<int>(sums.begin<int>(), sums.end<int>());
}

}  // namespace

std::vector<cv::Point2f> extend_to_ink(const cv::Mat& img, const std::vector<cv::Point2f>& points,
                                       bool quarter_turned, float covered_start, float covered_end) {
    const cv::Size size = strip_size(points);
    const int length = quarter_turned ? size.height : size.width;
    const int height = quarter_turned ? size.width : size.height;
    const LineFrame frame = line_frame(points, quarter_turned);
    const cv::Point2f axis = frame.axis;
    const int reach = height;
    if (height < 5 || length < 1 || !(frame.length > 0.0f) ||
        static_cast<double>(length + 2 * reach) * height > max_strip_pixels) {
        return points;
    }

    const std::vector<int> inked = inked_columns(
        img, lengthened(points, quarter_turned, axis, static_cast<float>(reach), static_cast<float>(reach)),
        quarter_turned);

    // The box's own columns; its own ink is looked for within a line height
    // of each end, past what other boxes of its line cover there.
    const int cols = static_cast<int>(inked.size());
    const int first = std::min(reach, cols - 1);
    const int last = std::max(first, cols - 1 - reach);
    const int skip_start = static_cast<int>(std::ceil(std::max(0.0f, covered_start)));
    const int skip_end = static_cast<int>(std::ceil(std::max(0.0f, covered_end)));
    const int max_gap = std::max(2, height / 10);
    const int before = ink_beyond(inked, first, last, skip_start, height, -1, max_gap);
    const int after = ink_beyond(inked, first, last, skip_end, height, +1, max_gap);
    if (before == 0 && after == 0) {
        return points;
    }
    const float pad = detector_margin(static_cast<float>(height));
    return lengthened(points, quarter_turned, axis, before > 0 ? static_cast<float>(before) + pad : 0.0f,
                      after > 0 ? static_cast<float>(after) + pad : 0.0f);
}

std::vector<std::vector<cv::Point2f>> extend_lines_to_ink(const cv::Mat& img,
                                                          const std::vector<std::vector<cv::Point2f>>& boxes,
                                                          const std::vector<bool>& quarter_turned) {
    const size_t n = boxes.size();
    std::vector<LineFrame> frames(n);
    for (size_t i = 0; i < n; ++i) {
        frames[i] = line_frame(boxes[i], quarter_turned[i]);
    }
    const auto along = [&](size_t i, size_t j) -> std::optional<std::pair<float, float>> {
        if (i == j || quarter_turned[i] != quarter_turned[j]) {
            return std::nullopt;
        }
        return span_on_line(frames[i], frames[j]);
    };

    // Each box lengthened, by how much at its start and its end.
    std::vector<std::vector<cv::Point2f>> extended(n);
    std::vector<float> grown_start(n, 0.0f), grown_end(n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        const float length = frames[i].length;
        float covered_start = 0.0f;
        float covered_end = 0.0f;
        for (size_t j = 0; j < n; ++j) {
            if (const auto span = along(i, j)) {
                const auto [begin, end] = *span;
                if (begin <= 0.0f && end > 0.0f) {
                    covered_start = std::max(covered_start, std::min(end, length));
                }
                if (end >= length && begin < length) {
                    covered_end = std::max(covered_end, length - std::max(begin, 0.0f));
                }
            }
        }
        extended[i] = extend_to_ink(img, boxes[i], quarter_turned[i], covered_start, covered_end);
        const LineEnds e = line_ends(quarter_turned[i]);
        grown_start[i] = (boxes[i][e.a] - extended[i][e.a]).dot(frames[i].axis);
        grown_end[i] = (extended[i][e.c] - boxes[i][e.c]).dot(frames[i].axis);
    }

    // Boxes joined where one's lengthened end went into another: groups by
    // their first box, each box's group found through `group`.
    std::vector<size_t> group(n);
    for (size_t i = 0; i < n; ++i) {
        group[i] = i;
    }
    const auto root = [&](size_t i) {
        while (group[i] != i) {
            i = group[i] = group[group[i]];
        }
        return i;
    };
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            const auto span = along(i, j);
            if (!span) {
                continue;
            }
            const auto [begin, end] = *span;
            const float length = frames[i].length;
            // j runs on past i's end (or before its start) and i grew into it.
            const bool reached_on = grown_end[i] > 0.0f && end > length && begin < length + grown_end[i];
            const bool reached_back = grown_start[i] > 0.0f && begin < 0.0f && end > -grown_start[i];
            if (reached_on || reached_back) {
                const size_t ri = root(i);
                const size_t rj = root(j);
                group[std::max(ri, rj)] = std::min(ri, rj);
            }
        }
    }

    // A group's box: the start edge that starts first and the end edge that ends last.
    std::vector<std::vector<cv::Point2f>> joined;
    for (size_t i = 0; i < n; ++i) {
        if (root(i) != i) {
            continue;
        }
        const LineEnds e = line_ends(quarter_turned[i]);
        const cv::Point2f axis = frames[i].axis;
        std::vector<cv::Point2f> box = extended[i];
        for (size_t j = i + 1; j < n; ++j) {
            if (root(j) != i) {
                continue;
            }
            if ((extended[j][e.a] - box[e.a]).dot(axis) < 0.0f) {
                box[e.a] = extended[j][e.a];
                box[e.b] = extended[j][e.b];
            }
            if ((extended[j][e.c] - box[e.c]).dot(axis) > 0.0f) {
                box[e.c] = extended[j][e.c];
                box[e.d] = extended[j][e.d];
            }
        }
        joined.push_back(std::move(box));
    }
    return joined;
}

std::vector<std::vector<cv::Point2f>> part_overlaps(const cv::Mat& img, std::vector<std::vector<cv::Point2f>> boxes,
                                                    const std::vector<bool>& quarter_turned) {
    const size_t n = boxes.size();
    std::vector<LineFrame> frames(n);
    for (size_t i = 0; i < n; ++i) {
        frames[i] = line_frame(boxes[i], quarter_turned[i]);
    }
    // How far each box is cut back at its start and at its end.
    std::vector<float> cut_start(n, 0.0f), cut_end(n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            if (i == j || quarter_turned[i] != quarter_turned[j]) {
                continue;
            }
            const auto span = span_on_line(frames[i], frames[j]);
            const float length = frames[i].length;
            // j starts within i and ends past it: the two overlap over [begin, length).
            if (!span || !(span->first > 0.0f && span->first < length && span->second > length)) {
                continue;
            }
            const float begin = span->first;
            const float beyond = span->second - length;
            const double height = frames[i].height;
            if ((static_cast<double>(length) + beyond) * height > max_strip_pixels) {
                continue;
            }
            // The columns of i run on to j's end.
            const std::vector<int> inked =
                inked_columns(img, lengthened(boxes[i], quarter_turned[i], frames[i].axis, 0.0f, beyond),
                              quarter_turned[i]);
            const int cols = static_cast<int>(inked.size());
            const int zone_begin = std::clamp(static_cast<int>(std::floor(begin)), 0, cols);
            const int zone_end = std::clamp(static_cast<int>(std::ceil(length)), 0, cols);

            // The widest blank run of columns that reaches into the overlap, [blank, inked_again).
            int blank = -1;
            int inked_again = -1;
            for (int c = zone_begin; c < zone_end; ++c) {
                if (inked[c] > 0) {
                    continue;
                }
                int from = c;
                while (from > 0 && inked[from - 1] == 0) {
                    --from;
                }
                int to = c;
                while (to < cols && inked[to] == 0) {
                    ++to;
                }
                if (to - from > inked_again - blank) {
                    blank = from;
                    inked_again = to;
                }
                c = to;
            }
            if (blank <= 0 || inked_again >= cols) {
                continue;  // no blank, or no ink on one side of it
            }
            const auto any_ink = [&](int from, int to) {
                return std::any_of(inked.begin() + std::max(from, 0), inked.begin() + std::max(std::min(to, cols), 0),
                                   [](int v) { return v > 0; });
            };
            const float pad = detector_margin(frames[i].height);
            const float middle = 0.5f * static_cast<float>(blank + inked_again);
            if (any_ink(inked_again, zone_end)) {  // i takes in the start of j's ink
                cut_end[i] = std::max(cut_end[i], length - std::min(static_cast<float>(blank) + pad, middle));
            }
            if (any_ink(zone_begin, blank)) {  // j takes in the end of i's ink
                cut_start[j] = std::max(cut_start[j], std::max(static_cast<float>(inked_again) - pad, middle) - begin);
            }
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if ((cut_start[i] <= 0.0f && cut_end[i] <= 0.0f) || cut_start[i] + cut_end[i] >= frames[i].length - 1.0f) {
            continue;
        }
        boxes[i] = lengthened(boxes[i], quarter_turned[i], frames[i].axis, -cut_start[i], -cut_end[i]);
    }
    return boxes;
}

}  // namespace lumo
