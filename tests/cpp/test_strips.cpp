/*
 * Checks the text-line functions against synthetic pages whose right answer can be worked out by
 * hand: the reading order of boxes, strips cut from quadrilaterals, and box ends moved to suit the
 * ink. The crop tests draw a colour gradient or blurred noise and compare the strip with the
 * source or with a plain warp. The ink tests paint black blocks with line_of, frame them with
 * line_box and compare the box ends in line coordinates. Vertical lines reuse the same tables by
 * transposing both the page and the boxes. Each test builds its own images, so the order of the
 * tests does not matter.
 */
#include "lumo/strips.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace {

using Box = std::vector<cv::Point2f>;

// Corners run from the top-left through top-right and bottom-right to bottom-left. Corner 0 is
// therefore exactly (x, y), which is the point the sorting tests compare.
Box box_at(float x, float y, float w = 20.0f, float h = 10.0f) {
    return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
}

struct OrderCase {
    const char* name;
    std::vector<cv::Point2f> firsts;     // first corners, in input order
    std::vector<cv::Point2f> expected;   // first corners, in reading order
};

TEST(SortPolygon, ReadingOrder) {
    // The neighbour case shows that closeness is not passed along a chain. With y at 0, 8 and 16,
    // the first two differ by 8 and swap by x, giving x = 100, 200. The third is then 16 away from
    // the box at y = 0 now before it, so it stays last although its x is the smallest.
    const OrderCase cases[] = {
        {"empty", {}, {}},
        {"single", {{5, 5}}, {{5, 5}}},
        {"same line, within 10 px", {{300, 100}, {50, 105}}, {{50, 105}, {300, 100}}},
        {"exactly 10 px apart is two lines", {{300, 100}, {50, 110}}, {{300, 100}, {50, 110}}},
        {"only neighbours are compared", {{200, 0}, {100, 8}, {0, 16}}, {{100, 8}, {200, 0}, {0, 16}}},
        {"lines top to bottom", {{0, 200}, {0, 50}, {0, 120}}, {{0, 50}, {0, 120}, {0, 200}}},
        {"a whole line moves left to right", {{300, 0}, {200, 1}, {100, 2}}, {{100, 2}, {200, 1}, {300, 0}}},
    };
    for (const OrderCase& c : cases) {
        std::vector<Box> boxes;
        for (const cv::Point2f& p : c.firsts) {
            boxes.push_back(box_at(p.x, p.y));
        }
        const std::vector<Box> sorted = lumo::sort_polygon(boxes);
        ASSERT_EQ(sorted.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < sorted.size(); ++i) {
            EXPECT_EQ(sorted[i][0], c.expected[i]) << c.name << " at " << i;
            // Comparing all four corners shows that sorting moves whole boxes and does not reorder
            // or alter the corners within one.
            EXPECT_EQ(sorted[i], box_at(c.expected[i].x, c.expected[i].y)) << c.name << ": box changed";
        }
    }
}

// The two boxes are 3 pixels apart in y, so they count as one line and x decides. With equal x the
// order by y must stand, which means the swap needs a strictly smaller x.
TEST(SortPolygon, EqualXOnOneLineIsNotSwapped) {
    const Box a = box_at(10, 5, 30);
    const Box b = box_at(10, 8, 40);
    const auto sorted = lumo::sort_polygon({a, b});
    EXPECT_EQ(sorted[0], a);
    EXPECT_EQ(sorted[1], b);
}

// Each pixel encodes its own position: channel 0 is x, channel 1 is y and channel 2 their sum, all
// modulo 256. A crop shifted by a single pixel thus differs from the source. The pattern repeats
// every 256 pixels and jumps from 255 to 0 there, which matters to tests that allow a tolerance.
cv::Mat gradient_image(int rows, int cols) {
    cv::Mat img(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            img.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x % 256), static_cast<uchar>(y % 256),
                                                static_cast<uchar>((x + y) % 256));
        }
    }
    return img;
}

TEST(CropImage, AxisParallelBoxCopiesTheRegion) {
    const cv::Mat img = gradient_image(200, 300);
    const cv::Mat strip = lumo::crop_image(img, {{10, 20}, {110, 20}, {110, 50}, {10, 50}});
    ASSERT_EQ(strip.cols, 100);
    ASSERT_EQ(strip.rows, 30);
    EXPECT_EQ(strip.type(), img.type());
    // With whole-number corners and no scaling, each strip pixel falls on a source pixel, so
    // interpolation has nothing to blend and the match must be exact.
    EXPECT_EQ(cv::norm(strip, img(cv::Rect(10, 20, 100, 30)), cv::NORM_INF), 0.0);
}

struct SizeCase {
    Box points;
    int cols;
    int rows;
};

TEST(CropImage, StripSizeAndQuarterTurn) {
    const cv::Mat img = gradient_image(200, 200);
    // The turn is decided by height over width: 45 / 30 is 1.5 and swaps the sides, 44 / 30 is
    // about 1.47 and does not. Four equal corners still give a strip of one pixel rather than an
    // empty image. In the slanted case the sides measure about 20.6 and give 20 rows, so lengths
    // are cut down to whole pixels, not rounded.
    const SizeCase cases[] = {
        {{{0, 0}, {30, 0}, {30, 45}, {0, 45}}, 45, 30},   // ratio exactly 1.5: turned
        {{{0, 0}, {30, 0}, {30, 44}, {0, 44}}, 30, 44},   // just under: kept
        {{{7, 7}, {7, 7}, {7, 7}, {7, 7}}, 1, 1},         // degenerate
        // slanted: longer of the along-line edges (50 vs 40), longer across (20.6 vs 20)
        {{{10, 10}, {60, 10}, {55, 30}, {15, 30}}, 50, 20},
    };
    for (const SizeCase& c : cases) {
        const cv::Mat strip = lumo::crop_image(img, c.points);
        EXPECT_EQ(strip.cols, c.cols) << c.points;
        EXPECT_EQ(strip.rows, c.rows) << c.points;
    }
}

TEST(CropImage, TurnedStripIsRotatedCounterClockwise) {
    const cv::Mat img = gradient_image(100, 100);
    const cv::Mat strip = lumo::crop_image(img, {{0, 0}, {20, 0}, {20, 40}, {0, 40}});
    ASSERT_EQ(strip.cols, 40);
    ASSERT_EQ(strip.rows, 20);
    cv::Mat expected;
    // The size alone would be the same for a clockwise turn, so the pixels are compared with an
    // explicit rotation to fix the direction. Code that maps strip positions back to the image
    // depends on it.
    cv::rotate(img(cv::Rect(0, 0, 20, 40)), expected, cv::ROTATE_90_COUNTERCLOCKWISE);
    EXPECT_EQ(cv::norm(strip, expected, cv::NORM_INF), 0.0);
}

TEST(CropImage, CornersThatCannotMakeAStripAreRefused) {
    const cv::Mat img = gradient_image(10, 10);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each entry reaches the limits by another way: a corner that is not finite, a length that
    // overflows, too large an area, and a side of 3e9 that exceeds the range of a 32-bit int even
    // though the other side is zero.
    const std::vector<Box> refused = {
        {{nan, 0}, {5, 0}, {5, 5}, {0, 5}},
        {{0, 0}, {inf, 0}, {5, 5}, {0, 5}},
        {{-3e38f, 0}, {3e38f, 0}, {3e38f, 5}, {-3e38f, 5}},  // edge length overflows to infinity
        {{0, 0}, {1e5f, 0}, {1e5f, 1e5f}, {0, 1e5f}},          // 10^10 pixels
        {{0, 0}, {0, 0}, {0, 3e9f}, {0, 3e9f}},                // zero wide, too long
    };
    for (const Box& box : refused) {
        // OpenCV's own exception derives from std::exception but not from std::runtime_error, so
        // an error raised inside the library would not satisfy this check. The corners have to be
        // refused before they reach it.
        EXPECT_THROW(lumo::crop_image(img, box), std::runtime_error) << box;
    }
    // Negative and far-off corners inside the size limit are fine: the border is replicated.
    EXPECT_EQ(lumo::crop_image(img, {{-50, -50}, {-20, -50}, {-20, -40}, {-50, -40}}).size(), cv::Size(30, 10));
}

TEST(CropImage, StripsBeyondTheWarpLimitOfTheImageLibrary) {
    // The image library's warps keep source coordinates in 16 bits: 32767 pixels and more
    // must be cut from a sub-region.
    const cv::Mat wide = gradient_image(64, 40000);
    const cv::Mat line = lumo::crop_image(wide, {{0, 10}, {40000, 10}, {40000, 50}, {0, 50}});
    ASSERT_EQ(line.size(), cv::Size(40000, 40));
    EXPECT_EQ(cv::norm(line, wide(cv::Rect(0, 10, 40000, 40)), cv::NORM_INF), 0.0);

    const cv::Mat tall = gradient_image(40000, 48);
    // The box is 40 wide and 40000 high, so the quarter turn applies as well. This covers a long
    // source range in y, where the case above covers one in x.
    const cv::Mat turned = lumo::crop_image(tall, {{4, 0}, {44, 0}, {44, 40000}, {4, 40000}});
    cv::Mat expected;
    cv::rotate(tall(cv::Rect(4, 0, 40, 40000)), expected, cv::ROTATE_90_COUNTERCLOCKWISE);
    ASSERT_EQ(turned.size(), expected.size());
    EXPECT_EQ(cv::norm(turned, expected, cv::NORM_INF), 0.0);

    // Slanted along the whole length: every part of the strip comes from its own part of the line.
    const cv::Mat slanted = lumo::crop_image(wide, {{0, 8}, {40000, 16}, {40000, 56}, {0, 48}});
    ASSERT_EQ(slanted.size(), cv::Size(40000, 40));
    // The columns are chosen away from the gradient's jumps: modulo 256 they are 100, 32 and 120,
    // so a small interpolation error cannot turn into a difference of 255. They lie near the
    // start, the middle and the end of the line.
    for (const int x : {100, 20000, 39800}) {
        // The top edge falls from 8 to 16 over 40000 columns, and strip row 20 lies 20 pixels
        // below it. At x = 20000 that gives 8 + 4 + 20 = 32.
        const float y = 8.0f + 8.0f * static_cast<float>(x) / 40000.0f + 20.0f;
        const cv::Vec3b found = slanted.at<cv::Vec3b>(20, x);
        const cv::Vec3b near = wide.at<cv::Vec3b>(static_cast<int>(std::lround(y)), x);
        EXPECT_LE(cv::norm(found, near, cv::NORM_INF), 4.0) << x;
    }
}

TEST(CropImage, RegionCutMatchesOneWarpOfTheWholeImage) {
    // Smooth noise: a warp's coordinates may round differently by 1/32 of a pixel.
    cv::Mat img(300, 400, CV_8UC3);
    cv::randu(img, 0, 256);
    // Blurring keeps neighbouring pixels close in value, so a coordinate rounded differently
    // changes the result by little. On raw noise the tolerance of one level below could not hold.
    cv::GaussianBlur(img, img, {5, 5}, 1.5);
    // In all of these the height stays below 1.5 times the width, so crop_image does not turn the
    // strip and the single warp can be compared without a rotation. The twisted box comes closest,
    // at about 192 high and 200 wide.
    const std::vector<Box> boxes = {
        {{20.5f, 30.25f}, {300.7f, 42.1f}, {298.2f, 80.9f}, {18.3f, 69.4f}},   // slanted
        {{350, 250}, {450, 260}, {440, 330}, {340, 320}},                      // partly outside
        {{50, 100}, {250, 110}, {60, 140}, {240, 130}},                        // twisted: p2 and p3 swapped
        {{100, 100}, {300, 100}, {180, 160}, {120, 160}},                      // trapezoid
    };
    for (const Box& box : boxes) {
        const cv::Mat strip = lumo::crop_image(img, box);
        cv::Mat whole;
        // The target corners are the full strip size, not size minus one. The reference must use
        // the same convention as crop_image, or it would be scaled slightly differently.
        cv::warpPerspective(img, whole,
                            cv::getPerspectiveTransform(box, Box{{0, 0},
                                                                 {static_cast<float>(strip.cols), 0},
                                                                 {static_cast<float>(strip.cols),
                                                                  static_cast<float>(strip.rows)},
                                                                 {0, static_cast<float>(strip.rows)}}),
                            strip.size(), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
        EXPECT_LE(cv::norm(strip, whole, cv::NORM_INF), 1.0) << box;
    }
}

TEST(CropImage, FarOffCornersReplicateTheBorder) {
    const cv::Mat img = gradient_image(10, 10);
    // Beyond the range of int: the strip is the image's left column, repeated.
    const float far = -1e12f;
    // Floats near 1e12 are 65536 apart. The width of 262144 is four such steps, so adding it to
    // the far corner is exact and the strip's length survives. A width that is not a multiple of
    // the step would be rounded.
    const cv::Mat strip = lumo::crop_image(img, {{far, 2}, {far + 262144, 2}, {far + 262144, 6}, {far, 6}});
    ASSERT_EQ(strip.size(), cv::Size(262144, 4));
    for (const int x : {0, 131072, 262143}) {
        for (int y = 0; y < 4; ++y) {
            EXPECT_EQ(strip.at<cv::Vec3b>(y, x), img.at<cv::Vec3b>(2 + y, 0)) << x << "," << y;
        }
    }
}

// A plain less-than on NaN is false both ways, which breaks the ordering std::sort requires, so
// such keys need a rule of their own.
TEST(SortPolygon, NaNKeysGoLast) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Box> boxes;
    for (int i = 0; i < 40; ++i) {
        // Every third box from 0 to 39 gets NaN, which makes 14, and leaves the 26 counted below.
        // The other y values fall by 20 per index, so the input starts in reverse order and no two
        // boxes are near enough to count as one line.
        boxes.push_back(box_at(static_cast<float>(i), i % 3 == 0 ? nan : static_cast<float>(40 - i) * 20));
    }
    const auto sorted = lumo::sort_polygon(boxes);
    ASSERT_EQ(sorted.size(), boxes.size());
    size_t first_nan = 0;
    while (first_nan < sorted.size() && !std::isnan(sorted[first_nan][0].y)) {
        ++first_nan;
    }
    EXPECT_EQ(first_nan, 26u);
    for (size_t i = 1; i < first_nan; ++i) {
        EXPECT_LT(sorted[i - 1][0].y, sorted[i][0].y);
    }
}

TEST(CropImage, NeedsFourCorners) {
    const cv::Mat img = gradient_image(10, 10);
    EXPECT_ANY_THROW(lumo::crop_image(img, {{0, 0}, {5, 0}, {5, 5}}));
}

// A line's ink on white: black blocks [x0, x1) over rows 40-59 (letters) or
// 48-51 (a dash), on a 120 x 300 page.
struct Ink {
    int x0, x1;
    bool dash;
};

cv::Mat line_of(const std::vector<Ink>& marks) {
    cv::Mat img(120, 300, CV_8UC3, cv::Scalar(255, 255, 255));
    for (const Ink& m : marks) {
        const cv::Rect rows = m.dash ? cv::Rect(m.x0, 48, m.x1 - m.x0, 4) : cv::Rect(m.x0, 40, m.x1 - m.x0, 20);
        img(rows).setTo(cv::Scalar(0, 0, 0));
    }
    return img;
}

// A box over rows 30-69 (40 high) from x0 to x1.
Box line_box(float x0, float x1) {
    return box_at(x0, 30, x1 - x0, 40);
}

// Swapping x and y makes the old bottom-left corner the new top-right one, hence the order 0, 3,
// 2, 1. Applying the function twice gives back the original box, so the tests also use it to bring
// results back to line coordinates.
Box transposed(const Box& box) {
    // (x, y) -> (y, x) mirrors the corner order; start again from the top-left.
    return {{box[0].y, box[0].x}, {box[3].y, box[3].x}, {box[2].y, box[2].x}, {box[1].y, box[1].x}};
}

struct ExtendCase {
    const char* name;
    std::vector<Ink> ink;
    float x0, x1;              // the detector's box
    float start, end;          // the box expected, along the line (within 1.5 px)
};

TEST(ExtendToInk, EndsMoveOverInkThatRunsOnPastThem) {
    // Pad past the ink for a 40-pixel box: 2.7 - 0.034 * 40.
    const float pad = 1.34f;
    // In the first case the start at 55 cuts the dash from 40 to 70, so it moves to 40 - 1.34 =
    // 38.66. With two dashes the 2-pixel blank from 45 to 47 is bridged, while the 10-pixel blank
    // from 60 to 70 stops the search. The rule runs on 65 pixels past the start, more than the
    // box's height of 40, and leaves the box alone.
    const ExtendCase cases[] = {
        {"a dash cut by the start", {{40, 70, true}, {72, 200, false}}, 55, 205, 40 - pad, 205},
        {"a dash cut by the end", {{60, 180, false}, {182, 220, true}}, 55, 200, 55, 220 + pad},
        {"two dashes with a letter-space between them", {{30, 45, true}, {47, 62, true}, {64, 200, false}}, 50,
         205, 30 - pad, 205},
        {"beyond a word space is another word", {{40, 60, true}, {70, 200, false}}, 65, 205, 65, 205},
        {"ink only within the box", {{60, 200, false}}, 55, 205, 55, 205},
        {"a rule that runs on past a line height is not taken", {{0, 70, true}, {70, 200, false}}, 65, 205, 65,
         205},
        {"a blank box", {}, 55, 205, 55, 205},
    };
    for (const ExtendCase& c : cases) {
        const cv::Mat img = line_of(c.ink);
        cv::Mat light_on_dark;
        cv::bitwise_not(img, light_on_dark);
        // Both polarities must give the same ends, so ink has to be recognised by contrast with
        // its surroundings and not by being dark.
        for (const cv::Mat& page : {img, light_on_dark}) {
            const Box box = lumo::extend_to_ink(page, line_box(c.x0, c.x1), false);
            EXPECT_NEAR(box[0].x, c.start, 1.5f) << c.name;
            EXPECT_NEAR(box[3].x, c.start, 1.5f) << c.name;
            EXPECT_NEAR(box[1].x, c.end, 1.5f) << c.name;
            EXPECT_NEAR(box[2].x, c.end, 1.5f) << c.name;
            EXPECT_EQ(box[0].y, 30.0f) << c.name << ": the box moved across its line";
            EXPECT_EQ(box[2].y, 70.0f) << c.name << ": the box moved across its line";
        }
        // The same line running down the page, read turned a quarter.
        const Box turned = lumo::extend_to_ink(img.t(), transposed(line_box(c.x0, c.x1)), true);
        // After transposing, corners 0 and 1 are the start of the line and 2 and 3 its end, and
        // the position along the line is in y.
        EXPECT_NEAR(turned[0].y, c.start, 1.5f) << c.name << " (turned)";
        EXPECT_NEAR(turned[1].y, c.start, 1.5f) << c.name << " (turned)";
        EXPECT_NEAR(turned[2].y, c.end, 1.5f) << c.name << " (turned)";
        EXPECT_NEAR(turned[3].y, c.end, 1.5f) << c.name << " (turned)";
    }
}

TEST(ExtendToInk, ABoxThatNeedsNoChangeComesBackAsItIs) {
    // The fractional ends and the exact comparison show that an unchanged end is not rounded to a
    // pixel or recomputed.
    const Box box = line_box(55.3f, 204.7f);
    EXPECT_EQ(lumo::extend_to_ink(line_of({{60, 200, false}}), box, false), box);
}

struct LinesCase {
    const char* name;
    std::vector<Ink> ink;
    std::vector<std::pair<float, float>> boxes;     // the detector's boxes, along the line
    std::vector<std::pair<float, float>> expected;  // within 1.5 px
};

TEST(ExtendLinesToInk, ABoxLengthenedIntoAnotherOfItsLineJoinsIt) {
    // In the first case both boxes cut the dash from 67 to 82. The second also reaches back over
    // the dash at 50, well inside the first, so one box from 15 to 205 remains. In the last case
    // the start moves to 78.66, still clear of the first box's end at 65, so the two stay apart.
    const LinesCase cases[] = {
        {"a word cut between its two dashes",
         {{20, 40, false}, {50, 65, true}, {67, 82, true}, {84, 200, false}},
         {{15, 68}, {70, 205}},
         {{15, 205}}},
        {"a box that cuts into the word before it, across a gutter",
         {{70, 100, false}, {145, 250, false}},
         {{65, 120}, {95, 255}},
         {{65, 120}, {95, 255}}},
        {"boxes that overlap by their margins only",
         {{20, 100, false}, {112, 200, false}},
         {{15, 108}, {104, 205}},
         {{15, 108}, {104, 205}}},
        {"a lone dash before a word the detector framed alone",
         {{20, 60, false}, {80, 95, true}, {97, 200, false}},
         {{15, 65}, {100, 205}},
         {{15, 65}, {80 - 1.34f, 205}}},
    };
    for (const LinesCase& c : cases) {
        const cv::Mat img = line_of(c.ink);
        std::vector<Box> boxes;
        for (const auto& [x0, x1] : c.boxes) {
            boxes.push_back(line_box(x0, x1));
        }
        for (const bool turned : {false, true}) {
            std::vector<Box> given = boxes;
            if (turned) {
                for (Box& b : given) {
                    b = transposed(b);
                }
            }
            const std::vector<Box> out =
                lumo::extend_lines_to_ink(turned ? cv::Mat(img.t()) : img, given, std::vector<bool>(given.size(), turned));
            ASSERT_EQ(out.size(), c.expected.size()) << c.name << (turned ? " (turned)" : "");
            for (size_t k = 0; k < out.size(); ++k) {
                const Box box = turned ? transposed(out[k]) : out[k];
                EXPECT_NEAR(box[0].x, c.expected[k].first, 1.5f) << c.name << " box " << k << (turned ? " (turned)" : "");
                EXPECT_NEAR(box[2].x, c.expected[k].second, 1.5f) << c.name << " box " << k << (turned ? " (turned)" : "");
                EXPECT_NEAR(box[0].y, 30.0f, 0.01f) << c.name << " box " << k;
                EXPECT_NEAR(box[2].y, 70.0f, 0.01f) << c.name << " box " << k;
            }
        }
    }
}

TEST(ExtendLinesToInk, BoxesReadDifferentWaysStayApart) {
    // The dash from 62 to 80 runs on past the end of the first box at 70 and into the second.
    // Lengthening could make them meet, but their reading directions differ, so they must not be
    // joined.
    const cv::Mat img = line_of({{20, 60, false}, {62, 80, true}});
    const Box across = line_box(15, 70);
    const Box down = {{70, 30}, {110, 30}, {110, 200}, {70, 200}};
    const std::vector<Box> out = lumo::extend_lines_to_ink(img, {across, down}, {false, true});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], down);
}

TEST(PartOverlaps, BoxesOfOneLineAreCutBackToTheirSideOfTheBlankBetweenThem) {
    const float pad = 1.34f;  // 2.7 - 0.034 * 40
    // In the first case the blank runs from 60 to 72, so the ends become 61.34 and 70.66. An end
    // already in the blank stays put, like the 68 in the second case. A 2-pixel blank cannot hold
    // two margins of 1.34, so both ends go to its middle, 61. Without a blank to cut at, or with
    // one box inside the other, nothing changes.
    const LinesCase cases[] = {
        {"each box takes in a sliver of the other's word",
         {{20, 60, false}, {72, 80, true}, {82, 200, false}},
         {{15, 76}, {58, 205}},
         {{15, 60 + pad}, {72 - pad, 205}}},
        {"only the first reaches over the word space",
         {{20, 60, false}, {72, 200, false}},
         {{15, 75}, {68, 205}},
         {{15, 60 + pad}, {68, 205}}},
        {"a box that cuts into the word before it, across a gutter",
         {{70, 100, false}, {145, 250, false}},
         {{65, 120}, {95, 255}},
         {{65, 120}, {145 - pad, 255}}},
        {"a blank narrower than the margins: the cuts meet in its middle",
         {{20, 60, false}, {62, 200, false}},
         {{15, 64}, {58, 205}},
         {{15, 61}, {61, 205}}},
        {"boxes that overlap over blank only", {{20, 100, false}, {112, 200, false}}, {{15, 108}, {104, 205}},
         {{15, 108}, {104, 205}}},
        {"boxes that overlap over unbroken ink", {{20, 200, false}}, {{15, 110}, {90, 205}}, {{15, 110}, {90, 205}}},
        {"a box within another", {{20, 60, false}, {72, 200, false}}, {{15, 205}, {50, 80}}, {{15, 205}, {50, 80}}},
    };
    for (const LinesCase& c : cases) {
        const cv::Mat img = line_of(c.ink);
        cv::Mat light_on_dark;
        cv::bitwise_not(img, light_on_dark);
        std::vector<Box> boxes;
        for (const auto& [x0, x1] : c.boxes) {
            boxes.push_back(line_box(x0, x1));
        }
        // The first element spells out std::pair so that the list's type can be deduced; the other
        // braces are converted to it.
        for (const auto& [page, turned] : {std::pair{img, false}, {light_on_dark, false}, {cv::Mat(img.t()), true}}) {
            std::vector<Box> given = boxes;
            if (turned) {
                for (Box& b : given) {
                    b = transposed(b);
                }
            }
            const std::vector<Box> out = lumo::part_overlaps(page, given, std::vector<bool>(given.size(), turned));
            ASSERT_EQ(out.size(), c.expected.size()) << c.name;
            for (size_t k = 0; k < out.size(); ++k) {
                const Box box = turned ? transposed(out[k]) : out[k];
                // The tolerance is less than the 1.34 pad, so an end placed right on the ink's
                // edge would fail.
                EXPECT_NEAR(box[0].x, c.expected[k].first, 0.6f) << c.name << " box " << k << (turned ? " (turned)" : "");
                EXPECT_NEAR(box[3].x, c.expected[k].first, 0.6f) << c.name << " box " << k << (turned ? " (turned)" : "");
                EXPECT_NEAR(box[1].x, c.expected[k].second, 0.6f) << c.name << " box " << k << (turned ? " (turned)" : "");
                EXPECT_NEAR(box[2].x, c.expected[k].second, 0.6f) << c.name << " box " << k << (turned ? " (turned)" : "");
                EXPECT_NEAR(box[0].y, 30.0f, 0.01f) << c.name << " box " << k;
                EXPECT_NEAR(box[2].y, 70.0f, 0.01f) << c.name << " box " << k;
            }
        }
    }
}

TEST(PartOverlaps, AShortLeaningBoxIsNotOfTheLineBelowIt) {
    // An option's tag over the first line of its description, as a manual
    // sets it: the two boxes overlap by their margins across the lines, and
    // the tag's box leans by 2.3 degrees, as the detector's short boxes may.
    cv::Mat img(140, 600, CV_8UC3, cv::Scalar(255, 255, 255));
    img(cv::Rect(20, 40, 80, 20)).setTo(cv::Scalar(0, 0, 0));
    img(cv::Rect(60, 70, 530, 20)).setTo(cv::Scalar(0, 0, 0));
    // The box drops 3.6 pixels over a width of 90. Its lower edge reaches y = 73.6 while the next
    // box starts at 60, so they overlap by about a third of their height, which must not make them
    // one line.
    const Box tag = {{15, 30}, {105, 33.6f}, {105, 73.6f}, {15, 70}};
    const std::vector<Box> below = {tag, {{55, 60}, {595, 60}, {595, 100}, {55, 100}}};
    EXPECT_EQ(lumo::part_overlaps(img, below, {false, false}), below);
    EXPECT_EQ(lumo::extend_lines_to_ink(img, below, {false, false}), below);
}

}  // namespace
