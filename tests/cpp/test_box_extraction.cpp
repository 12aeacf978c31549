/*
 * Checks text detection from image to boxes: how an image is resized, split into windows, padded
 * and normalised, how boxes are taken from a probability map, and what the whole detector returns
 * for drawn bars. The tests of single steps use sizes, point lists or synthetic maps with
 * hand-computed results, so a failure there points at one step. The end-to-end tests draw ink on a
 * light image and compare the boxes with the ink's known position. Tests that need a detector
 * object share one instance, loaded from the test models directory.
 */
#include "lumo/detection.hpp"
#include "detection/polygon_offset.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

using lumo::Detection;

// The static is built on the first call and reused afterwards, so the model is loaded once per
// test process. The path is joined by literal concatenation, which needs LUMO_TEST_MODELS_DIR to
// be a string literal.
Detection& detector() {
    static Detection detection(LUMO_TEST_MODELS_DIR "/detection.onnx");
    return detection;
}

// The expected size is the resized image in one test and the padded network input in another.
struct SizeCase {
    int rows, cols, expected_rows, expected_cols;
};

TEST(DetectionInput, OneRatioForBothAxes) {
    // The expected sizes follow the ratio min(1, max(960 / longer, 540 / shorter)). For 2400 x
    // 1080 that is max(0.4, 0.5) = 0.5, giving 1200 x 540; for 64 x 40000 the second term exceeds
    // 1, so the size is kept.
    const SizeCase cases[] = {
        {1080, 1920, 540, 960},   // 16:9: the longer side fits the limit
        {1754, 1240, 960, 679},   // A4 at 150 dpi
        {3508, 2480, 960, 679},   // A4 at 300 dpi
        {961, 961, 960, 960},
        {960, 700, 960, 700},     // within the limit: kept as it is
        {42, 533, 42, 533},       // not rounded to a multiple of 32
        {20, 20, 20, 20},
        {6000, 600, 5400, 540},   // tall: the shorter side stays readable
        {2400, 1080, 1200, 540},
        {64, 40000, 64, 40000},   // a long line is never shrunk
    };
    for (const SizeCase& c : cases) {
        const cv::Mat resized = detector().resize(cv::Mat(c.rows, c.cols, CV_8UC3, cv::Scalar::all(0)));
        EXPECT_EQ(resized.rows, c.expected_rows) << c.rows << "x" << c.cols;
        EXPECT_EQ(resized.cols, c.expected_cols) << c.rows << "x" << c.cols;
    }
}

TEST(DetectionInput, WindowsAlongTheLongerSide) {
    using W = Detection::Window;
    struct Case {
        int length;
        std::vector<W> expected;
    };
    // Each window lists start, end, core_start, core_end. Neighbours meet in the middle of their
    // overlap: for 1000 the windows share 64 to 960, so the join is at 512. The last start is
    // rounded up to a multiple of 32: 1000 - 960 = 40 becomes 64.
    const Case cases[] = {
        {20, {{0, 20, 0, 20}}},
        {960, {{0, 960, 0, 960}}},
        {1000, {{0, 960, 0, 512}, {64, 1000, 512, 1000}}},
        {2600, {{0, 960, 0, 896}, {832, 1792, 896, 1728}, {1664, 2600, 1728, 2600}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detector().windows(c.length), c.expected) << c.length;
    }
    // Every stretch is used once, and every join has context on both sides.
    for (const int length : {961, 1889, 5400, 40000}) {
        const std::vector<W> windows = detector().windows(length);
        EXPECT_EQ(windows.front().core_start, 0);
        EXPECT_EQ(windows.back().core_end, length);
        EXPECT_EQ(windows.back().end, length);
        for (size_t k = 0; k < windows.size(); ++k) {
            EXPECT_LE(windows[k].end - windows[k].start, 960) << length;
            EXPECT_EQ(windows[k].start % 32, 0) << length;
            // The first window has no left neighbour, so joins are checked from the second one on.
            if (k > 0) {
                EXPECT_EQ(windows[k].core_start, windows[k - 1].core_end) << length;
                EXPECT_GE(windows[k].core_start - windows[k].start, 48) << length;
                EXPECT_GE(windows[k - 1].end - windows[k - 1].core_end, 48) << length;
            }
        }
    }
}

TEST(DetectionInput, PaddedToMultiplesOf32WithZeros) {
    const SizeCase cases[] = {{20, 20, 32, 32}, {42, 533, 64, 544}, {960, 679, 960, 704}, {16, 48, 32, 64}};
    for (const SizeCase& c : cases) {
        // cv::Size is width first while the table is rows first, hence the swapped order.
        EXPECT_EQ(Detection::input_size({c.cols, c.rows}), cv::Size(c.expected_cols, c.expected_rows));
    }
    // 20 x 25 pads to 32 x 32 on both axes, and three different channel values make a swapped
    // channel show up.
    const cv::Mat window(20, 25, CV_8UC3, cv::Scalar(255, 128, 0));
    const std::vector<float> input = detector().normalize(window);
    // Fatal on a mismatch, because the planes below are read through raw offsets into this vector.
    ASSERT_EQ(input.size(), 3u * 32 * 32);
    const float expected[] = {(255 - 123.675f) / 58.395f, (128 - 116.28f) / 57.12f, (0 - 103.53f) / 57.375f};
    for (int c = 0; c < 3; ++c) {
        // A view of plane c, which starts c * 1024 floats in; the const_cast is needed because
        // cv::Mat takes a non-const pointer, and nothing is written through it.
        const cv::Mat plane(32, 32, CV_32F, const_cast<float*>(input.data()) + c * 32 * 32);
        // Row 19, column 24 is the last image pixel; the padding starts right after it. A black
        // pixel in the last channel normalises to about -1.8, so the zero checks below tell
        // padding from normalised black.
        EXPECT_NEAR(plane.at<float>(19, 24), expected[c], 1e-5) << c;
        EXPECT_EQ(cv::countNonZero(plane(cv::Rect(25, 0, 7, 32))), 0) << c;
        EXPECT_EQ(cv::countNonZero(plane(cv::Rect(0, 20, 32, 12))), 0) << c;
    }
}

struct InkCase {
    const char* name;
    cv::Rect ink;  // on a 60 x 300 image
    bool close;
};

TEST(DetectionInput, ALineCutCloseToItsInk) {
    // The close cases leave 3 to 5 pixels on one side and the roomy one at least 20 on each, so
    // the exact limit between 5 and 20 is not pinned here.
    const InkCase cases[] = {
        {"room on every side", {30, 20, 240, 20}, false},
        {"close to the top", {30, 3, 240, 20}, true},
        {"close to the bottom", {30, 36, 240, 20}, true},
        {"close to the left", {4, 20, 260, 20}, true},
        {"close to the right", {30, 20, 265, 20}, true},
    };
    for (const InkCase& c : cases) {
        cv::Mat image(60, 300, CV_8UC3, cv::Scalar(255, 255, 255));
        image(c.ink).setTo(cv::Scalar(20, 20, 20));
        EXPECT_EQ(Detection::cut_close(image), c.close) << c.name;
        // Inverted in place, so the same geometry is tested as light ink on dark.
        cv::bitwise_not(image, image);
        EXPECT_EQ(Detection::cut_close(image), c.close) << c.name << ", light on dark";
    }
    // Without ink there is nothing for the edge to be close to.
    EXPECT_FALSE(Detection::cut_close(cv::Mat(60, 300, CV_8UC3, cv::Scalar(255, 255, 255))));
}

TEST(DetectionBoxes, ALineCutCloseToItsInkIsBoxedOverItsInk) {
    // The map of the image inside its border is cut back to the image: the
    // box lies over the ink, not a border's width away.
    cv::Mat image(40, 300, CV_8UC3, cv::Scalar(255, 255, 255));
    image(cv::Rect(3, 4, 294, 32)).setTo(cv::Scalar(0, 0, 0));
    // Makes sure the image takes the bordered path; otherwise the checks below would not exercise
    // the shift back.
    ASSERT_TRUE(Detection::cut_close(image));
    const auto boxes = detector()(image);
    ASSERT_EQ(boxes.size(), 1u);
    // Starting values lie outside the image, so the first corner replaces them.
    int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
    for (const cv::Point& p : boxes[0]) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
    // The ink spans columns 3 to 296 and rows 4 to 35. These four checks require the box to cover
    // it, the next four to stay within the image, where 300 and 40 themselves are accepted.
    EXPECT_LE(x0, 3);
    EXPECT_LE(y0, 4);
    EXPECT_GE(x1, 296);
    EXPECT_GE(y1, 35);
    EXPECT_GE(x0, 0);
    EXPECT_GE(y0, 0);
    EXPECT_LE(x1, 300);
    EXPECT_LE(y1, 40);
}

TEST(BoxExtraction, ClockwiseOrder) {
    using P = cv::Point2f;
    // Top-left first, which is the corner with the smallest x + y: 20 here, against 40, 60 and 80.
    const std::vector<P> expected = {{10, 10}, {50, 10}, {50, 30}, {10, 30}};
    const std::vector<std::vector<P>> inputs = {
        {{50, 30}, {10, 30}, {50, 10}, {10, 10}},
        {{10, 30}, {50, 10}, {10, 10}, {50, 30}},
        expected,
    };
    for (const auto& corners : inputs) {
        EXPECT_EQ(Detection::clockwise_order(corners), expected);
    }
    // Equal sums: the earlier corner becomes top-left.
    EXPECT_EQ(Detection::clockwise_order({{0, 10}, {10, 0}, {20, 20}, {0, 0}})[0], P(0, 0));
    // Three corners sum to 10, so the one listed first, (0, 10), wins over (5, 5).
    EXPECT_EQ(Detection::clockwise_order({{0, 10}, {10, 0}, {20, 20}, {5, 5}})[0], P(0, 10));
}

TEST(BoxExtraction, ClipPointsToTheGrid) {
    // The limits are height 50, then width 100, so x is held to 0..99 and y to 0..49.
    const std::vector<cv::Point> clipped = Detection::clip_points({{-3, 4}, {120, -1}, {100, 50}, {5, 80}}, 50, 100);
    EXPECT_EQ(clipped, (std::vector<cv::Point>{{0, 4}, {99, 0}, {99, 49}, {5, 49}}));
}

TEST(BoxExtraction, MinBoxCornersAndShorterSide) {
    const std::vector<cv::Point> contour = {{10, 20}, {60, 20}, {60, 30}, {10, 30}};
    const auto [corners, side] = Detection::get_min_boxes(contour);
    EXPECT_EQ(corners, (std::vector<cv::Point2f>{{10, 20}, {60, 20}, {60, 30}, {10, 30}}));
    EXPECT_FLOAT_EQ(side, 10.0f);
}

TEST(BoxExtraction, BoxScoreIsTheMeanInsideTheContour) {
    cv::Mat pred(40, 40, CV_32F, cv::Scalar(0.0f));
    // The filled area covers columns 10 to 20 and rows 10 to 15 inclusive, the same pixels the
    // contour's corners span. A mask one pixel too large would take in zeros and lower the mean.
    pred(cv::Rect(10, 10, 11, 6)).setTo(0.5f);
    const std::vector<cv::Point> rect = {{10, 10}, {20, 10}, {20, 15}, {10, 15}};
    EXPECT_FLOAT_EQ(Detection::box_score(pred, rect), 0.5f);
    // One pixel high: no area to score.
    EXPECT_EQ(Detection::box_score(pred, {{10, 10}, {20, 10}}), 0.0f);
    EXPECT_EQ(Detection::box_score(pred, {}), 0.0f);
}

TEST(PolygonOffset, RectangleGrowsByTheDetectorDistance) {
    const double sizes[][2] = {{100, 20}, {40, 40}, {300, 12}};
    for (const auto& size : sizes) {
        const double w = size[0], h = size[1];
        // 1.5 times area over perimeter: for 100 x 20 that is 1.5 * 2000 / 240 = 12.5, so the
        // rectangle should grow to 125 x 45.
        const double d = 1.5 * w * h / (2 * (w + h));
        const lumo::PathsD grown = lumo::inflate_paths({{{5, 7}, {5 + w, 7}, {5 + w, 7 + h}, {5, 7 + h}}}, d);
        ASSERT_EQ(grown.size(), 1u);
        std::vector<cv::Point2f> points(grown[0].begin(), grown[0].end());
        const cv::RotatedRect rect = cv::minAreaRect(points);
        // minAreaRect may report width and height either way round depending on its angle, so the
        // sides are compared by length.
        const float longer = std::max(rect.size.width, rect.size.height);
        const float shorter = std::min(rect.size.width, rect.size.height);
        EXPECT_NEAR(longer, std::max(w, h) + 2 * d, 1.0) << w << "x" << h;
        EXPECT_NEAR(shorter, std::min(w, h) + 2 * d, 1.0) << w << "x" << h;
    }
    // Moving each side of a 4 x 4 square in by 3 leaves no area, and the result is no path rather
    // than an inverted one.
    EXPECT_TRUE(lumo::inflate_paths({{{0, 0}, {4, 0}, {4, 4}, {0, 4}}}, -3).empty());
}

// A probability map with one rectangular blob, and its bitmap as the detector makes it.
struct Map {
    cv::Mat pred;
    cv::Mat bitmap;
};

Map blob_map(cv::Size size, cv::Rect blob, float value, float bitmap_value = 1.0f) {
    Map map;
    map.pred = cv::Mat(size, CV_32F, cv::Scalar(0.0f));
    map.pred(blob).setTo(value);
    map.bitmap = cv::Mat(size, CV_8U, cv::Scalar(0));
    // The bitmap does not depend on value, so a blob with a low score still yields a contour and
    // the score check alone decides its fate.
    map.bitmap(blob).setTo(bitmap_value > 0 ? 255 : 0);
    return map;
}

TEST(BoxExtraction, ScoreThresholdIsInclusive) {
    const cv::Rect blob(20, 20, 60, 12);
    for (const auto& [value, kept] : {std::pair{0.8f, true}, std::pair{0.79f, false}}) {
        const Map map = blob_map({100, 60}, blob, value);
        EXPECT_EQ(detector().boxes_from_bitmap(map.pred, map.bitmap, 100, 60).size(), kept ? 1u : 0u) << value;
    }
}

TEST(BoxExtraction, ThinBlobsAreDropped) {
    // The contour runs through pixel centres: a blob 3 pixels high has a side of 2.
    const Map thin = blob_map({100, 60}, {20, 20, 60, 3}, 1.0f);
    EXPECT_TRUE(detector().boxes_from_bitmap(thin.pred, thin.bitmap, 100, 60).empty());
    // Four rows give a side of 3, which is enough.
    const Map kept = blob_map({100, 60}, {20, 20, 60, 4}, 1.0f);
    EXPECT_EQ(detector().boxes_from_bitmap(kept.pred, kept.bitmap, 100, 60).size(), 1u);
}

TEST(BoxExtraction, BoxesAreEnlargedAndScaledToTheDestination) {
    // Contour 59 x 9 map pixels: enlarged by 1.5 * 59 * 9 / 136 = 5.86 on each side.
    const Map map = blob_map({100, 60}, {20, 20, 60, 10}, 1.0f);
    // The destination is twice the map on both axes, hence the factor 2 below. The tolerances
    // leave room for rounded corners and for boundingRect counting both end pixels.
    const auto boxes = detector().boxes_from_bitmap(map.pred, map.bitmap, 200, 120);
    ASSERT_EQ(boxes.size(), 1u);
    const cv::Rect bounds = cv::boundingRect(boxes[0]);
    EXPECT_NEAR(bounds.x, 2 * (20 - 5.86), 2.5);
    EXPECT_NEAR(bounds.y, 2 * (20 - 5.86), 2.5);
    EXPECT_NEAR(bounds.width, 2 * (59 + 2 * 5.86), 3.0);
    EXPECT_NEAR(bounds.height, 2 * (9 + 2 * 5.86), 3.0);
}

TEST(BoxExtraction, CornersBeyondTheMapAreClampedThenClipped) {
    // The blob touches the map's right and bottom edges, so enlarging it pushes corners outside.
    const Map map = blob_map({100, 60}, {60, 40, 40, 20}, 1.0f);
    const auto boxes = detector().boxes_from_bitmap(map.pred, map.bitmap, 50, 30);
    ASSERT_EQ(boxes.size(), 1u);
    int max_x = 0, max_y = 0;
    for (const cv::Point& p : boxes[0]) {
        max_x = std::max(max_x, p.x);
        max_y = std::max(max_y, p.y);
    }
    EXPECT_EQ(max_x, 50);
    EXPECT_EQ(max_y, 30);
    // filter_polygon takes height before width, the reverse of boxes_from_bitmap. It pulls the
    // corner from (50, 30), one past the last pixel, to (49, 29); index 2 is the bottom-right
    // corner.
    const auto filtered = detector().filter_polygon(boxes, 30, 50);
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0][2], cv::Point(49, 29));
}

TEST(BoxExtraction, FilterDropsBoxesOfThreePixelsOrLess) {
    const std::vector<std::vector<cv::Point>> boxes = {
        {{0, 0}, {4, 0}, {4, 4}, {0, 4}},      // 4 x 4: kept
        {{10, 0}, {13, 0}, {13, 9}, {10, 9}},  // 3 wide: dropped
        {{20, 0}, {29, 0}, {29, 3}, {20, 3}},  // 3 high: dropped
        {{8, 8}, {8, 2}, {2, 2}, {2, 8}},      // any corner order: put clockwise, kept
    };
    const auto kept = detector().filter_polygon(boxes, 50, 50);
    ASSERT_EQ(kept.size(), 2u);
    // Index 1 is the fourth input box, since the two between were dropped and the order is kept.
    EXPECT_EQ(kept[1], (std::vector<cv::Point>{{2, 2}, {8, 2}, {8, 8}, {2, 8}}));
}

TEST(Detection, DarkBarsBecomeBoxes) {
    // The contract detector is high where red is dark.
    cv::Mat image(96, 160, CV_8UC3, cv::Scalar(255, 255, 255));
    image(cv::Rect(20, 30, 100, 16)).setTo(cv::Scalar(0, 255, 255));
    const auto boxes = detector()(image);
    ASSERT_EQ(boxes.size(), 1u);
    const cv::Rect bounds = cv::boundingRect(boxes[0]);
    // The intersection equals the bar exactly when the box contains all of it.
    EXPECT_TRUE((bounds & cv::Rect(20, 30, 100, 16)) == cv::Rect(20, 30, 100, 16)) << bounds;
    EXPECT_TRUE(detector()(cv::Mat(96, 160, CV_8UC3, cv::Scalar::all(255))).empty());
}

// A light image (red 255, as the contract detector sees it) with dark-red bars of ink.
cv::Mat image_with_bars(cv::Size size, const std::vector<cv::Rect>& bars) {
    cv::Mat image(size, CV_8UC3, cv::Scalar(255, 255, 255));
    for (const cv::Rect& bar : bars) {
        image(bar).setTo(cv::Scalar(0, 255, 255));
    }
    return image;
}

// The box that covers `ink` and lies within `slack` pixels of it on every side.
bool box_frames(const std::vector<cv::Point>& box, const cv::Rect& ink, int slack) {
    const cv::Rect bounds = cv::boundingRect(box);
    const cv::Rect outer(ink.x - slack, ink.y - slack, ink.width + 2 * slack, ink.height + 2 * slack);
    // The first test requires the box to cover the ink, the second to stay inside the ink grown by
    // slack.
    return (bounds & ink) == ink && (bounds & outer) == bounds;
}

TEST(Detection, SmallImageBoxesLieOnTheirInk) {
    struct Case {
        cv::Rect ink;
        std::vector<cv::Point> expected;
    };
    const Case cases[] = {
        // The ink's contour (7 x 4 between pixel centres) grown by 1.5 * 28 / 22 = 1.9 on each side.
        {{6, 8, 8, 5}, {{4, 6}, {15, 6}, {15, 14}, {4, 14}}},
        // Grown by 3.6 past the right edge: clipped to the image's last column.
        {{4, 8, 16, 8}, {{0, 4}, {19, 4}, {19, 19}, {0, 19}}},
    };
    for (const Case& c : cases) {
        const auto boxes = detector()(image_with_bars({20, 20}, {c.ink}));
        ASSERT_EQ(boxes.size(), 1u) << c.ink;
        // Exact corners, top-left first. In the first case the contour runs from 6 to 13 across,
        // and growing it by 1.9 gives 4.1 and 14.9, rounded to 4 and 15.
        EXPECT_EQ(boxes[0], c.expected) << c.ink;
    }
}

TEST(Detection, LinesKeepTheirHeightWhateverTheImageSize) {
    // 4 rows of ink are found (a 3-row blob is not); squeezing 42 rows into 32 would lose them.
    struct Case {
        cv::Size size;
        cv::Rect ink;
    };
    const Case cases[] = {
        {{533, 42}, {12, 19, 510, 4}},      // height rounds down
        {{42, 533}, {19, 12, 4, 510}},      // width rounds down
        {{600, 6000}, {30, 5000, 540, 6}},  // tall: the longer side is far beyond the limit
        {{40000, 64}, {20, 30, 39960, 4}},  // a line too long for a single network input
    };
    for (const Case& c : cases) {
        const auto boxes = detector()(image_with_bars(c.size, {c.ink}));
        // Not fatal, so the remaining sizes still run after a failure; the corner check is guarded
        // instead. For the 40000-pixel line this also requires one box, not one per window.
        EXPECT_EQ(boxes.size(), 1u) << c.size;
        if (boxes.size() == 1) {
            EXPECT_TRUE(box_frames(boxes[0], c.ink, 6)) << c.size << " " << cv::boundingRect(boxes[0]);
        }
    }
}

TEST(Detection, EveryLineOfATallImageIsFound) {
    // A receipt: 150 lines of 12 rows at a pitch of 40 rows.
    std::vector<cv::Rect> lines;
    for (int y = 20; y + 12 <= 6000; y += 40) {
        // The left edge shifts between 30 and 90, so neighbouring lines do not start in the same
        // column and the longest reach still ends at 570 of 600.
        lines.emplace_back(30 + (y % 7) * 10, y, 480, 12);
    }
    auto boxes = detector()(image_with_bars({600, 6000}, lines));
    ASSERT_EQ(boxes.size(), lines.size());
    // The test does not rely on the detector's output order: sorting by the first corner's y pairs
    // box i with line i.
    std::sort(boxes.begin(), boxes.end(), [](const auto& a, const auto& b) { return a[0].y < b[0].y; });
    for (size_t i = 0; i < lines.size(); ++i) {
        // Lines are 28 blank rows apart, so a slack of 10 cannot let a box reach the next line.
        EXPECT_TRUE(box_frames(boxes[i], lines[i], 10)) << lines[i] << " " << cv::boundingRect(boxes[i]);
    }
}

}  // namespace
