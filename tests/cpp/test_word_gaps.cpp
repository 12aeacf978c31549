#include "recognition/word_gaps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A strip of `rows` x `cols` with ink over the given column ranges, in the
// middle half of the rows as letters are; dark on light or light on dark.
cv::Mat inked_strip(int rows, int cols, const std::vector<lumo::ColumnRange>& inked, bool light_on_dark = false) {
    const cv::Scalar paper = light_on_dark ? cv::Scalar(20, 30, 60) : cv::Scalar(250, 245, 230);
    const cv::Scalar ink = light_on_dark ? cv::Scalar(240, 240, 200) : cv::Scalar(10, 10, 40);
    cv::Mat strip(rows, cols, CV_8UC3, paper);
    for (const auto& range : inked) {
        strip(cv::Rect(range.begin, rows / 4, range.end - range.begin, rows / 2)).setTo(ink);
    }
    return strip;
}

std::string describe(const std::vector<lumo::ColumnRange>& ranges) {
    std::string text;
    for (const auto& r : ranges) {
        text += "[" + std::to_string(r.begin) + "," + std::to_string(r.end) + ") ";
    }
    return text;
}

std::string describe(const std::vector<lumo::StripCut>& cuts) {
    std::string text;
    for (const auto& c : cuts) {
        text += std::to_string(c.column) + (c.in_gap ? " gap, " : " word, ");
    }
    return text;
}

TEST(WordGaps, BlankRunsBetweenInkAtLeastAFifthOfTheHeight) {
    const struct {
        const char* name;
        cv::Mat strip;
        std::vector<lumo::ColumnRange> gaps;
    } cases[] = {
        // Height 30: a gap is 6 columns or more; margins are no gaps.
        {"dark on light", inked_strip(30, 100, {{5, 20}, {26, 40}, {45, 60}, {70, 95}}), {{20, 26}, {60, 70}}},
        {"light on dark", inked_strip(30, 100, {{5, 20}, {26, 40}, {45, 60}, {70, 95}}, true), {{20, 26}, {60, 70}}},
        {"one word", inked_strip(30, 100, {{10, 90}}), {}},
        {"blank", inked_strip(30, 100, {}), {}},
        {"grey, height 10: 2 columns", [] {
             cv::Mat grey(10, 20, CV_8UC1, cv::Scalar(255));
             grey.colRange(2, 8).setTo(0);
             grey.colRange(10, 12).setTo(0);
             grey.colRange(13, 15).setTo(0);
             return grey;
         }(),
         {{8, 10}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(lumo::word_gaps(c.strip)), describe(c.gaps)) << c.name;
    }
}

TEST(WordGaps, APeriodOrAHyphenIsNoBlank) {
    // Two words with a gap of 20 columns, then a 2 x 2 dot in that gap.
    cv::Mat strip = inked_strip(32, 100, {{5, 40}, {60, 95}});
    EXPECT_EQ(describe(lumo::word_gaps(strip)), describe(std::vector<lumo::ColumnRange>{{40, 60}}));
    strip(cv::Rect(41, 22, 2, 2)).setTo(cv::Scalar(0, 0, 0));
    EXPECT_EQ(describe(lumo::word_gaps(strip)), describe(std::vector<lumo::ColumnRange>{{43, 60}}));
}

TEST(CutColumns, PiecesFitAndCutsFallInTheWidestGapsElseWhereTheInkIsLeast) {
    // One long word (ink in rows 7 to 21) thinned to two pixels in column 100 and one in column 120.
    cv::Mat thin = inked_strip(30, 200, {{0, 200}});
    thin(cv::Rect(100, 0, 1, 20)).setTo(cv::Scalar(250, 245, 230));
    thin(cv::Rect(120, 0, 1, 21)).setTo(cv::Scalar(250, 245, 230));
    const struct {
        const char* name;
        cv::Mat strip;
        int min_piece;
        int max_piece;
        std::vector<lumo::StripCut> cuts;
    } cases[] = {
        {"fits: no cut", inked_strip(30, 100, {{5, 20}, {30, 95}}), 30, 100, {}},
        // Gaps [20, 30) and [60, 80): both pieces must hold at most 70 columns, so the narrow gap is not enough.
        {"middle of the gap", inked_strip(30, 100, {{5, 20}, {30, 60}, {80, 95}}), 10, 70, {{70, true}}},
        {"light on dark", inked_strip(30, 100, {{5, 20}, {30, 60}, {80, 95}}, true), 10, 70, {{70, true}}},
        // Both gaps reachable with two pieces: the wider one is cut.
        {"widest gap", inked_strip(30, 100, {{5, 40}, {47, 60}, {80, 95}}), 10, 90, {{70, true}}},
        // No gap in reach: the least inked column, once.
        {"no gap: least ink", thin, 30, 150, {{120, false}}},
        // A gap whose middle would leave a piece narrower than the minimum: cut in it as near its middle as allowed.
        {"gap edge kept wide enough", inked_strip(30, 100, {{0, 5}, {20, 100}}), 15, 90, {{15, true}}},
        // Three pieces at least; gaps at 60-70 and 130-140 take them.
        {"several pieces", inked_strip(30, 200, {{0, 60}, {70, 130}, {140, 200}}), 30, 80,
         {{65, true}, {135, true}}},
        // Blank everywhere: pieces of the largest size, cut without a gap.
        {"blank", inked_strip(30, 100, {}), 10, 40, {{20, false}, {60, false}}},
    };
    for (const auto& c : cases) {
        const auto cuts = lumo::cut_columns(c.strip, c.min_piece, c.max_piece);
        EXPECT_EQ(describe(cuts), describe(c.cuts)) << c.name;
        int begin = 0;
        for (size_t i = 0; i <= cuts.size(); ++i) {
            const int end = i < cuts.size() ? cuts[i].column : c.strip.cols;
            EXPECT_GE(end - begin, c.min_piece) << c.name << " piece " << i;
            EXPECT_LE(end - begin, c.max_piece) << c.name << " piece " << i;
            begin = end;
        }
    }
}

TEST(CutColumns, BoundsNoCuttingCanMeetAreRefused) {
    const cv::Mat strip = inked_strip(30, 100, {{10, 90}});
    EXPECT_THROW(lumo::cut_columns(strip, 0, 50), std::invalid_argument);
    EXPECT_THROW(lumo::cut_columns(strip, 40, 30), std::invalid_argument);
    // 100 columns cannot be pieces of 60 to 70 columns.
    EXPECT_THROW(lumo::cut_columns(strip, 60, 70), std::invalid_argument);
}

}  // namespace
