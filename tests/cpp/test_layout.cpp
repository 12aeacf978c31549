#include "lumo/layout.hpp"
#include "lumo/strips.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Box = std::vector<cv::Point2f>;

// A line piece as it stands on the upright page (1240 x 1754, 150 dpi).
struct Piece {
    std::string name;
    float x, y, w, h;
};

constexpr float page_width = 1240.0f;
constexpr float page_height = 1754.0f;

// The piece's box on the image of the page turned by `angle` counter-clockwise
// from upright (the page reads at that angle), corners as detection orders them.
Box box_of(const Piece& p, int angle) {
    const auto turn = [&](float u, float v) {
        switch (angle) {
            case 90: return cv::Point2f(page_height - v, u);
            case 180: return cv::Point2f(page_width - u, page_height - v);
            case 270: return cv::Point2f(v, page_width - u);
            default: return cv::Point2f(u, v);
        }
    };
    const cv::Point2f a = turn(p.x, p.y);
    const cv::Point2f b = turn(p.x + p.w, p.y + p.h);
    const float x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x);
    const float y0 = std::min(a.y, b.y), y1 = std::max(a.y, b.y);
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

std::vector<Box> boxes_of(const std::vector<Piece>& pieces, int angle = 0) {
    std::vector<Box> boxes;
    for (const Piece& p : pieces) {
        boxes.push_back(box_of(p, angle));
    }
    return boxes;
}

// Lines of a column: `count` lines of width `w` from (x, y), 40 pixels apart.
void column(std::vector<Piece>& pieces, const std::string& prefix, float x, float y, float w, int count) {
    for (int k = 0; k < count; ++k) {
        pieces.push_back({prefix + std::to_string(k), x, y + 40.0f * k, w, 30.0f});
    }
}

std::vector<std::string> names_in_order(const std::vector<Piece>& pieces, const lumo::ReadingOrder& reading) {
    std::vector<std::string> names;
    for (size_t i : reading.order) {
        names.push_back(pieces.at(i).name);
    }
    return names;
}

// Blocks and paragraphs written as the names of their pieces: "a b | c" is
// two groups.
std::string groups(const std::vector<Piece>& pieces, const lumo::ReadingOrder& reading, const std::vector<int>& of) {
    std::string text;
    for (size_t k = 0; k < reading.order.size(); ++k) {
        if (k > 0) {
            text += of[k] != of[k - 1] ? " | " : " ";
        }
        text += pieces[reading.order[k]].name;
    }
    return text;
}

// Two columns of index entries, each with its page numbers set flush right;
// with `long_entry`, the fourth entry of the first column ends just short of its number.
void index_page(std::vector<Piece>& pieces, bool long_entry) {
    const float entry[] = {130, 220, 180, 200, 110, 210, 160, 230, 190, 140};
    const float numbers[] = {40, 150, 90, 60, 140, 30, 110, 150, 70, 100};
    for (int side = 0; side < 2; ++side) {
        const float x = side ? 660.0f : 90.0f;
        for (int r = 0; r < 10; ++r) {
            const float y = 100.0f + 40.0f * r;
            const std::string name = std::string(side ? "R" : "L") + std::to_string(r);
            const float w = numbers[(r + 4 * side) % 10];
            const bool reaching = long_entry && side == 0 && r == 3;
            pieces.push_back({name, x, y, reaching ? 420 - w - 12 : entry[(r + 3 * side) % 10], 30});
            pieces.push_back({name + "#", x + 420 - w, y, w, 30});
        }
    }
}

struct LayoutCase {
    std::string name;
    std::vector<Piece> pieces;
    std::vector<std::string> expected;
    std::string blocks;  // "" when not checked
};

std::vector<LayoutCase> layout_cases() {
    std::vector<LayoutCase> cases;
    {
        // Baselines aligned across the gutter, the hardest case for a row-wise order.
        LayoutCase c{"two columns", {}, {}, ""};
        column(c.pieces, "L", 90, 100, 500, 8);
        column(c.pieces, "R", 650, 100, 500, 8);
        for (const Piece& p : c.pieces) {
            c.expected.push_back(p.name);
        }
        c.blocks = "L0 L1 L2 L3 L4 L5 L6 L7 | R0 R1 R2 R3 R4 R5 R6 R7";
        cases.push_back(c);
    }
    {
        LayoutCase c{"three columns under a title", {{"title", 300, 40, 600, 40}}, {"title"}, ""};
        column(c.pieces, "A", 90, 120, 320, 6);
        column(c.pieces, "B", 460, 120, 320, 6);
        column(c.pieces, "C", 830, 120, 320, 5);
        for (size_t i = 1; i < c.pieces.size(); ++i) {
            c.expected.push_back(c.pieces[i].name);
        }
        cases.push_back(c);
    }
    {
        // A full-width heading between two parts of two columns.
        LayoutCase c{"columns, heading, columns", {}, {}, ""};
        column(c.pieces, "a", 90, 100, 500, 4);
        column(c.pieces, "b", 650, 100, 500, 4);
        c.pieces.push_back({"heading", 90, 300, 1060, 40});
        column(c.pieces, "c", 90, 380, 500, 4);
        column(c.pieces, "d", 650, 380, 500, 4);
        for (const Piece& p : c.pieces) {
            c.expected.push_back(p.name);
        }
        cases.push_back(c);
    }
    {
        // The head's page number and the foot lie inside the columns' x ranges.
        LayoutCase c{"head and foot", {{"head", 90, 40, 300, 30}, {"folio", 1100, 40, 40, 30}}, {"head", "folio"},
                     ""};
        column(c.pieces, "L", 90, 150, 500, 10);
        column(c.pieces, "R", 650, 150, 500, 9);
        c.pieces.push_back({"foot", 1080, 1650, 60, 30});
        for (size_t i = 2; i < c.pieces.size(); ++i) {
            c.expected.push_back(c.pieces[i].name);
        }
        c.blocks = "head folio | L0 L1 L2 L3 L4 L5 L6 L7 L8 L9 | R0 R1 R2 R3 R4 R5 R6 R7 R8 | foot";
        cases.push_back(c);
    }
    {
        // Lines set so close that their boxes overlap: the body is one band below the head.
        LayoutCase c{"head over dense columns", {{"head", 180, 40, 300, 30}, {"folio", 1050, 44, 40, 26}}, {}, ""};
        for (const char* side : {"L", "R"}) {
            for (int k = 0; k < 12; ++k) {
                c.pieces.push_back({side + std::to_string(k), side[0] == 'L' ? 90.0f : 650.0f, 110.0f + 24.0f * k,
                                    440.0f - 13.0f * static_cast<float>(k % 5), 30});
            }
        }
        for (const Piece& p : c.pieces) {
            c.expected.push_back(p.name);
        }
        c.blocks = "head folio | L0 L1 L2 L3 L4 L5 L6 L7 L8 L9 L10 L11 | R0 R1 R2 R3 R4 R5 R6 R7 R8 R9 R10 R11";
        cases.push_back(c);
    }
    {
        // A footer line with the page number centred under it, below columns
        // that end at different heights.
        LayoutCase c{"foot of two lines", {}, {}, ""};
        column(c.pieces, "L", 90, 100, 500, 10);
        column(c.pieces, "R", 650, 100, 500, 8);
        c.pieces.push_back({"footer", 90, 560, 150, 30});
        c.pieces.push_back({"folio", 600, 600, 40, 30});
        for (const Piece& p : c.pieces) {
            c.expected.push_back(p.name);
        }
        c.blocks = "L0 L1 L2 L3 L4 L5 L6 L7 L8 L9 | R0 R1 R2 R3 R4 R5 R6 R7 | footer folio";
        cases.push_back(c);
    }
    {
        // Cells whose tops differ by more than 10 pixels (a minus sign's box is low).
        LayoutCase c{"table between paragraphs", {}, {}, ""};
        column(c.pieces, "p", 90, 100, 1000, 3);
        const float tops[] = {0, 14, 0, 12, 0};
        for (int r = 0; r < 5; ++r) {
            const float y = 260.0f + 45.0f * r;
            const std::string row = std::to_string(r);
            c.pieces.push_back({"a" + row, 100, y + tops[r], 40, 26});
            c.pieces.push_back({"b" + row, 300, y, 110, 30});
            c.pieces.push_back({"c" + row, 520, y, 130, 30});
        }
        column(c.pieces, "q", 90, 520, 1000, 2);
        for (const Piece& p : c.pieces) {
            c.expected.push_back(p.name);
        }
        c.blocks = "p0 p1 p2 | a0 b0 c0 a1 b1 c1 a2 b2 c2 a3 b3 c3 a4 b4 c4 | q0 q1";
        cases.push_back(c);
    }
    {
        // Options and their descriptions: a narrow column beside a wide one.
        LayoutCase c{"option list", {}, {}, ""};
        const float widths[] = {40, 90, 60, 120};
        for (int r = 0; r < 4; ++r) {
            const float y = 100.0f + 40.0f * r;
            const std::string row = std::to_string(r);
            c.pieces.push_back({"o" + row, 90, y + (r % 2 ? 12.0f : 0.0f), widths[r], 28});
            c.pieces.push_back({"d" + row, 300, y, 700 - 60.0f * r, 30});
        }
        for (const Piece& p : c.pieces) {
            c.expected.push_back(p.name);
        }
        cases.push_back(c);
    }
    {
        // Two columns of entries, each with its page number split off by a wide gap.
        LayoutCase c{"index", {}, {}, ""};
        const float entry[] = {180, 330, 260, 400, 150, 300, 220, 350, 280, 190};
        for (int side = 0; side < 2; ++side) {
            const float x = side ? 660.0f : 90.0f;
            for (int r = 0; r < 10; ++r) {
                const float y = 100.0f + 38.0f * r;
                const std::string name = std::string(side ? "R" : "L") + std::to_string(r);
                c.pieces.push_back({name, x, y, entry[(r + 3 * side) % 10], 30});
                c.pieces.push_back({name + "#", x + 440, y, 20.0f + 15.0f * (r % 3), 30});
            }
        }
        for (const Piece& p : c.pieces) {
            c.expected.push_back(p.name);
        }
        cases.push_back(c);
    }
    {
        // The first column's cells nearly fill it, as a column of running text
        // would; the others are mostly short, not much narrower than the first,
        // and close to it. Every row has a cell in every column.
        LayoutCase c{"table with a full first column", {}, {}, ""};
        const float fill[] = {200, 170, 215, 190, 205, 180, 210, 195};
        for (int r = 0; r < 8; ++r) {
            const float y = 100.0f + 45.0f * r;
            const std::string row = std::to_string(r);
            c.pieces.push_back({"a" + row, 90, y, fill[r], 30});
            c.pieces.push_back({"b" + row, 350, y, r == 0 ? 200.0f : 60.0f + 20.0f * static_cast<float>(r % 4), 30});
            c.pieces.push_back({"c" + row, 610, y, 180.0f - 25.0f * static_cast<float>(r % 3), 30});
            c.pieces.push_back({"d" + row, 870, y, 90.0f + 30.0f * static_cast<float>(r % 2), 30});
        }
        for (const Piece& p : c.pieces) {
            c.expected.push_back(p.name);
        }
        cases.push_back(c);
    }
    {
        // A third column with cells on some rows only, several in a row.
        LayoutCase c{"table with a sparse column", {}, {}, ""};
        for (int r = 0; r < 10; ++r) {
            const float y = 100.0f + 40.0f * r;
            const std::string row = std::to_string(r);
            c.pieces.push_back({"a" + row, 90, y, 100.0f + 11.0f * static_cast<float>(r * 7 % 10), 30});
            c.pieces.push_back({"b" + row, 400, y, 40, 30});
            if (r == 1 || r == 2 || r == 3 || r == 6 || r == 7) {
                c.pieces.push_back({"c" + row, 500, y, 150.0f + 10.0f * static_cast<float>(r), 30});
            }
        }
        for (const Piece& p : c.pieces) {
            c.expected.push_back(p.name);
        }
        cases.push_back(c);
    }
    {
        // Page numbers set flush right, some wider than a column of figures,
        // and narrow columns with a wide gutter: each column of the index is
        // read to its end before the next.
        LayoutCase c{"index with numbers flush right", {}, {}, ""};
        index_page(c.pieces, false);
        for (const Piece& p : c.pieces) {
            c.expected.push_back(p.name);
        }
        c.blocks = "L0 L0# L1 L1# L2 L2# L3 L3# L4 L4# L5 L5# L6 L6# L7 L7# L8 L8# L9 L9# | "
                   "R0 R0# R1 R1# R2 R2# R3 R3# R4 R4# R5 R5# R6 R6# R7 R7# R8 R8# R9 R9#";
        cases.push_back(c);
    }
    {
        // The same with one entry of the first column reaching its page number:
        // that column's entries and numbers are one strip.
        LayoutCase c{"index with numbers flush right, one entry reaching them", {}, {}, ""};
        index_page(c.pieces, true);
        for (const Piece& p : c.pieces) {
            c.expected.push_back(p.name);
        }
        cases.push_back(c);
    }
    {
        // Notes of smaller type, their lines closer than the text's, beside
        // short paragraphs: many of the text's lines have a note line beside them.
        LayoutCase c{"notes of stacked lines beside short paragraphs", {}, {}, ""};
        float y = 100.0f;
        for (int paragraph = 0; paragraph < 4; ++paragraph) {
            const std::string p = std::to_string(paragraph);
            for (int k = 0; k < 4; ++k) {
                c.pieces.push_back({"m" + p + std::to_string(k), 330, y + 40.0f * k, k == 3 ? 400.0f : 820.0f, 30});
                c.expected.push_back(c.pieces.back().name);
            }
            if (paragraph != 2) {
                for (int k = 0; k < 3; ++k) {
                    c.pieces.push_back({"n" + p + std::to_string(k), 90, y + 32.0f * k, 190.0f - 30.0f * k, 24});
                    c.expected.push_back(c.pieces.back().name);
                }
            }
            y += 4 * 40.0f + 30.0f;
        }
        cases.push_back(c);
    }
    {
        LayoutCase c{"marginal note on the right", {}, {}, ""};
        column(c.pieces, "m", 90, 100, 800, 14);
        c.pieces.push_back({"n0", 950, 300, 200, 30});
        c.pieces.push_back({"n1", 950, 340, 180, 30});
        c.pieces.push_back({"n2", 950, 380, 120, 30});
        for (const Piece& p : c.pieces) {
            c.expected.push_back(p.name);
        }
        cases.push_back(c);
    }
    {
        // The second paragraph starts with an indented line, no wider gap.
        LayoutCase c{"marginal note beside the first paragraph", {}, {}, ""};
        column(c.pieces, "m", 90, 100, 800, 14);
        c.pieces[7].x += 60;
        c.pieces[7].w -= 60;
        c.pieces.push_back({"n0", 950, 140, 200, 30});
        c.pieces.push_back({"n1", 950, 180, 150, 30});
        for (int k = 0; k < 7; ++k) {
            c.expected.push_back(c.pieces[k].name);
        }
        c.expected.insert(c.expected.end(), {"n0", "n1"});
        for (int k = 7; k < 14; ++k) {
            c.expected.push_back(c.pieces[k].name);
        }
        cases.push_back(c);
    }
    {
        LayoutCase c{"marginal note on the left", {{"n0", 60, 300, 150, 30}, {"n1", 60, 340, 130, 30}}, {}, ""};
        column(c.pieces, "m", 300, 100, 850, 14);
        column(c.pieces, "x", 300, 700, 850, 3);  // a second paragraph below, after a gap
        for (size_t i = 2; i < 16; ++i) {
            c.expected.push_back(c.pieces[i].name);
        }
        c.expected.insert(c.expected.end(), {"n0", "n1", "x0", "x1", "x2"});
        cases.push_back(c);
    }
    {
        // Pieces of one line split at word gaps, the left one lower by more than 10 pixels.
        LayoutCase c{"split lines in columns", {}, {}, ""};
        for (int r = 0; r < 6; ++r) {
            const float y = 100.0f + 40.0f * r;
            const std::string row = std::to_string(r);
            const float cut = 150.0f + 60.0f * r;  // word gaps fall anywhere along the line
            c.pieces.push_back({"L" + row + "a", 90, y + 11, cut, 30});
            c.pieces.push_back({"L" + row + "b", 90 + cut + 20, y, 475 - cut, 30});
            c.pieces.push_back({"R" + row, 650, y, 500, 30});
        }
        for (const char* side : {"L", "R"}) {
            for (const Piece& p : c.pieces) {
                if (p.name[0] == side[0]) {
                    c.expected.push_back(p.name);
                }
            }
        }
        cases.push_back(c);
    }
    return cases;
}

TEST(ReadingOrder, BoxLayoutsAtEveryAngle) {
    for (const LayoutCase& c : layout_cases()) {
        for (int angle : {0, 90, 180, 270}) {
            const lumo::ReadingOrder reading = lumo::reading_order(boxes_of(c.pieces, angle), angle);
            EXPECT_EQ(names_in_order(c.pieces, reading), c.expected) << c.name << " at " << angle;
            if (!c.blocks.empty()) {
                EXPECT_EQ(groups(c.pieces, reading, reading.block), c.blocks) << c.name << " at " << angle;
            }
        }
    }
}

// A page of one upright column, drawn at random: lines of varied length and
// indent, headings, gaps between paragraphs, a running head, a page number,
// lines split into pieces (tops within 10 pixels or not), all jittered.
std::vector<Box> one_column_page(std::mt19937& rng) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const auto jitter = [&](float size) { return (unit(rng) - 0.5f) * 2.0f * size; };
    const float height = 24.0f + 16.0f * unit(rng);
    const float pitch = height * (1.15f + 0.4f * unit(rng));
    const float left = 60.0f + 100.0f * unit(rng);
    const float width = 700.0f + 300.0f * unit(rng);
    std::vector<Box> boxes;
    const auto add = [&](float x, float y, float w, float h) {
        boxes.push_back(box_of({"", x + jitter(3), y + jitter(3), w + jitter(3), h + jitter(2)}, 0));
    };
    float y = 40.0f;
    if (unit(rng) < 0.5f) {
        add(left, y, 200.0f, height);
        y += 3.0f * pitch;
    }
    const int lines = 10 + static_cast<int>(50 * unit(rng));
    bool split_before = false;
    for (int k = 0; k < lines && y < 1650.0f; ++k) {
        // Split lines one under the other would make a table, not a column.
        float roll = unit(rng);
        if (split_before && roll > 0.7f && roll < 0.8f) {
            roll = 0.5f;
        }
        split_before = roll > 0.7f && roll < 0.8f;
        const float indent = roll < 0.1f ? 2.0f * height : 0.0f;
        const float w = (roll > 0.85f ? 0.3f + 0.6f * unit(rng) : 1.0f) * width - indent;
        if (roll > 0.7f && roll < 0.8f) {
            // split by the detector: two or three pieces
            const float cut = w * (0.2f + 0.4f * unit(rng));
            const float gap = height * (0.8f + 3.0f * unit(rng));
            add(left + indent, y + jitter(8), cut, height);
            if (unit(rng) < 0.3f) {
                const float last = 0.1f * width;
                add(left + indent + cut + gap, y + jitter(8), w - cut - 2.0f * gap - last, height);
                add(left + indent + w - last, y, last, height);
            } else {
                add(left + indent + cut + gap, y + jitter(8), w - cut - gap, height);
            }
        } else {
            add(left + indent, y, w, height);
        }
        y += pitch + (unit(rng) < 0.15f ? pitch * unit(rng) : 0.0f);
    }
    if (unit(rng) < 0.5f) {
        add(left + width / 2, y + 2.0f * pitch, 40.0f, height);
    }
    std::shuffle(boxes.begin(), boxes.end(), rng);
    return boxes;
}

TEST(ReadingOrder, OneUprightColumnKeepsTheOrderOfSortPolygon) {
    std::mt19937 rng(23);
    for (int page = 0; page < 300; ++page) {
        const std::vector<Box> boxes = one_column_page(rng);
        const lumo::ReadingOrder reading = lumo::reading_order(boxes, 0);
        std::vector<Box> ordered;
        for (size_t i : reading.order) {
            ordered.push_back(boxes[i]);
        }
        const std::vector<Box> expected = lumo::sort_polygon(boxes);
        ASSERT_EQ(ordered.size(), expected.size());
        for (size_t k = 0; k < ordered.size(); ++k) {
            ASSERT_EQ(ordered[k], expected[k]) << "page " << page << ", position " << k << " of "
                                               << ordered.size() << ", before it " << expected[k > 0 ? k - 1 : 0];
        }
    }
}

// A wide gap parts blocks as well.
TEST(ReadingOrder, ParagraphsByGapIndentAndShortLastLine) {
    std::vector<Piece> pieces = {
        {"a0", 90, 100, 1000, 30},  {"a1", 90, 140, 1000, 30}, {"a2", 90, 180, 400, 30},   // short last line
        {"b0", 90, 220, 1000, 30},  {"b1", 90, 260, 1000, 30},                             // then a gap
        {"c0", 90, 340, 1000, 30},  {"c1", 90, 380, 1000, 30},                             //
        {"d0", 150, 420, 940, 30},  {"d1", 90, 460, 1000, 30}, {"d2", 90, 500, 1000, 30},  // indented first line
    };
    const lumo::ReadingOrder reading = lumo::reading_order(boxes_of(pieces), 0);
    EXPECT_EQ(groups(pieces, reading, reading.paragraph), "a0 a1 a2 | b0 b1 | c0 c1 | d0 d1 d2");
    EXPECT_EQ(groups(pieces, reading, reading.block), "a0 a1 a2 b0 b1 | c0 c1 d0 d1 d2");
}

// Something in the gutter that the detector took for text: a box read as
// nothing, or specks far smaller than a line whatever they were read as.
TEST(ReadingOrder, SpecksInTheGutterKeepNoColumnsApart) {
    struct SpeckCase {
        const char* name;
        std::vector<Piece> pieces;  // the specks last
        size_t specks;
        bool blank;
        std::vector<std::string> expected;  // without the specks
    };
    // Lines of scanned pages of two columns, as the detector found them.
    const SpeckCase cases[] = {
        {"a box read as nothing",
         {{"R0", 639, 210, 503, 48},
          {"R1", 634, 698, 87, 47},
          {"L0", 86, 1275, 521, 55},
          {"L1", 88, 1624, 496, 42},
          {"speck", 575, 100, 68, 28}},
         1,
         true,
         {"L0", "L1", "R0", "R1"}},
        {"two colons",
         {{"R0", 590, 586, 504, 50},
          {"L0", 86, 1299, 509, 55},
          {"R1", 641, 1463, 506, 50},
          {"L1", 86, 1507, 331, 53},
          {"speck", 561, 649, 20, 16},
          {"speck", 608, 1014, 17, 16}},
         2,
         false,
         {"L0", "L1", "R0", "R1"}},
    };
    for (const SpeckCase& c : cases) {
        std::vector<bool> blank(c.pieces.size(), false);
        std::fill(blank.end() - static_cast<std::ptrdiff_t>(c.specks), blank.end(), c.blank);
        for (int angle : {0, 90, 180, 270}) {
            const lumo::ReadingOrder reading = lumo::reading_order(boxes_of(c.pieces, angle), angle, blank);
            std::vector<std::string> names = names_in_order(c.pieces, reading);
            names.erase(std::remove(names.begin(), names.end(), "speck"), names.end());
            EXPECT_EQ(names, c.expected) << c.name << " at " << angle;
        }
    }
}

// Two columns, and a line of each on one row that the detector took for one box.
TEST(GutterCrossings, ALineOfEachColumnRunTogether) {
    for (const bool quarter : {false, true}) {
        std::vector<Piece> pieces;
        column(pieces, "L", 90, 100, 500, 12);
        column(pieces, "R", 640, 100, 500, 12);
        pieces[5] = {"LR", 90, 300, 1050, 30};
        pieces.erase(pieces.begin() + 17);  // R5, now part of LR
        std::vector<Box> boxes;
        for (const Piece& p : pieces) {
            // A page lying on its side, its lines running down the image.
            boxes.push_back(box_of(p, quarter ? 90 : 0));
        }
        const std::vector<lumo::GutterCrossing> crossings = lumo::gutter_crossings(boxes, quarter);
        ASSERT_EQ(crossings.size(), 1u) << quarter;
        EXPECT_EQ(crossings[0].box, 5u);
        // Around the gutter between the columns' cores (their ends a line height
        // in), across the line; on a page on its side the frame's x is the upright page's.
        const cv::Rect2f area = crossings[0].area;
        EXPECT_NEAR(area.x, 90 + 500 - 30 - 15, 1.0f) << quarter;
        EXPECT_NEAR(area.x + area.width, 90 + 550 + 30 + 15, 1.0f) << quarter;
        EXPECT_NEAR(area.height, 30.0f, 1.0f) << quarter;

        const auto parts = lumo::split_box(boxes[5], quarter, area.x + 0.5f * area.width);
        const Box before = box_of({"", 90, 300, 525, 30}, quarter ? 90 : 0);
        const Box after = box_of({"", 615, 300, 525, 30}, quarter ? 90 : 0);
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(cv::norm(parts.first[k] - before[k]), 0.0, 0.01) << quarter << " corner " << k;
            EXPECT_NEAR(cv::norm(parts.second[k] - after[k]), 0.0, 0.01) << quarter << " corner " << k;
        }
    }
}

TEST(GutterCrossings, NoneOnOneColumnNorForAHeadingOverColumnsAlone) {
    std::vector<Piece> one;
    column(one, "m", 90, 100, 1000, 20);
    EXPECT_TRUE(lumo::gutter_crossings(boxes_of(one), false).empty());
    // A heading over two columns is a candidate (only its ink can tell it from
    // two lines run together); the columns' own lines are not.
    std::vector<Piece> columns = {{"heading", 90, 40, 1050, 30}};
    column(columns, "L", 90, 100, 500, 12);
    column(columns, "R", 640, 100, 500, 12);
    const std::vector<lumo::GutterCrossing> crossings = lumo::gutter_crossings(boxes_of(columns), false);
    ASSERT_EQ(crossings.size(), 1u);
    EXPECT_EQ(crossings[0].box, 0u);
}

TEST(ReadingOrder, EmptyAndRefused) {
    EXPECT_THROW(lumo::reading_order({{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}, 0, {true, false}), std::invalid_argument);
    EXPECT_TRUE(lumo::reading_order({}, 0).order.empty());
    EXPECT_THROW(lumo::reading_order({}, 45), std::invalid_argument);
    EXPECT_THROW(lumo::reading_order({{{0, 0}, {1, 0}, {1, 1}}}, 0), std::invalid_argument);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(lumo::reading_order({{{0, 0}, {nan, 0}, {1, 1}, {0, 1}}}, 0), std::invalid_argument);
}

struct QuarterCase {
    const char* name;
    std::vector<cv::Size> sizes;  // boxes as width x height on the image
    bool page;
    std::vector<bool> lines;
};

TEST(QuarterTurns, LinesFollowThePageUnlessClearlyAcrossIt) {
    const QuarterCase cases[] = {
        {"upright page: a narrow letter stays, a line up the side turns",
         {{300, 30}, {400, 30}, {20, 36}, {30, 30}, {30, 90}}, false, {false, false, false, false, true}},
        {"turned page: all turn but a line clearly across it",
         {{30, 300}, {30, 400}, {30, 200}, {30, 36}, {36, 20}, {90, 30}}, true, {true, true, true, true, true, false}},
        {"a tie stays upright", {{300, 30}, {30, 300}}, false, {false, true}},
        {"1.5 decides the page, 3 a line against it",
         {{30, 45}, {30, 45}, {30, 45}, {30, 45}, {45, 30}, {89, 30}, {90, 30}}, true,
         {true, true, true, true, true, true, false}},
    };
    for (const QuarterCase& c : cases) {
        std::vector<Box> boxes;
        for (const cv::Size& s : c.sizes) {
            boxes.push_back(box_of({"", 10, 10, static_cast<float>(s.width), static_cast<float>(s.height)}, 0));
        }
        const lumo::QuarterTurns turns = lumo::quarter_turns(boxes);
        EXPECT_EQ(turns.page, c.page) << c.name;
        EXPECT_EQ(turns.lines, c.lines) << c.name;
    }
}

TEST(PageAngle, QuarterAndMostTurnedStrips) {
    EXPECT_EQ(lumo::page_angle(false, {}), 0);
    EXPECT_EQ(lumo::page_angle(false, {true, true, false}), 180);
    EXPECT_EQ(lumo::page_angle(false, {true, false}), 0);
    EXPECT_EQ(lumo::page_angle(true, {false, false, true}), 90);
    EXPECT_EQ(lumo::page_angle(true, {true, true, true}), 270);
}

}  // namespace
