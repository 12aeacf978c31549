#include "recognition/word_gaps.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

namespace lumo {

namespace {

// Ink pixels in each column.
std::vector<int> column_ink(const cv::Mat& ink) {
    cv::Mat sums;
    cv::reduce(ink, sums, 0, cv::REDUCE_SUM, CV_32S);
    return std::vector<int>(sums.begin<int>(), sums.end<int>());
}

std::vector<ColumnRange> gaps_in(const std::vector<int>& ink, int rows) {
    const int min_gap = std::max(2, rows / 5);
    std::vector<ColumnRange> gaps;
    const int cols = static_cast<int>(ink.size());
    int last_inked = -1;
    for (int c = 0; c < cols; ++c) {
        if (ink[c] == 0) {
            continue;
        }
        // Blank columns before the first inked one are a margin, not a gap.
        if (last_inked >= 0 && c - last_inked - 1 >= min_gap) {
            gaps.push_back({last_inked + 1, c});
        }
        last_inked = c;
    }
    return gaps;
}

}  // namespace

cv::Mat ink_mask(const cv::Mat& strip) {
    cv::Mat grey;
    if (strip.channels() == 1) {
        grey = strip;
    } else {
        cv::cvtColor(strip, grey, cv::COLOR_RGB2GRAY);
    }
    cv::Mat light;
    cv::threshold(grey, light, 0, 1, cv::THRESH_BINARY | cv::THRESH_OTSU);
    // Text covers less of a line than its background does; a tie is read as dark text on light.
    const bool light_ink = 2 * static_cast<int64_t>(cv::countNonZero(light)) < static_cast<int64_t>(light.total());
    if (light_ink) {
        return light;
    }
    return 1 - light;
}

namespace {

// What a sequence of cuts costs, compared in order of the preferences. Appending a cut adds the
// same to the counts of every sequence and takes the same minimum of their margins, so it never
// reverses the order of two sequences: the cheapest way to a cut extends the cheapest way to a
// cut before it.
struct CutCost {
    int word_cuts = 0;
    int pieces = 0;
    int64_t cut_ink = 0;
    int smallest_margin = INT_MAX;

    bool operator<(const CutCost& other) const {
        return std::make_tuple(word_cuts, pieces, cut_ink, -static_cast<int64_t>(smallest_margin)) <
               std::make_tuple(other.word_cuts, other.pieces, other.cut_ink,
                               -static_cast<int64_t>(other.smallest_margin));
    }
};

}  // namespace

std::vector<ColumnRange> word_gaps(const cv::Mat& strip) {
    return gaps_in(column_ink(ink_mask(strip)), strip.rows);
}

std::vector<ColumnRange> ink_runs(const cv::Mat& ink) {
    const std::vector<int> columns = column_ink(ink);
    const auto inked = [](int count) { return count > 0; };
    const auto first = std::find_if(columns.begin(), columns.end(), inked);
    if (first == columns.end()) {
        return {};
    }
    const int last = static_cast<int>(std::find_if(columns.rbegin(), columns.rend(), inked).base() - columns.begin());
    std::vector<ColumnRange> runs;
    int begin = static_cast<int>(first - columns.begin());
    for (const ColumnRange& gap : gaps_in(columns, ink.rows)) {
        runs.push_back({begin, gap.begin});
        begin = gap.end;
    }
    runs.push_back({begin, last});
    return runs;
}

std::vector<StripCut> cut_columns(const cv::Mat& strip, int min_piece, int max_piece) {
    const int cols = strip.cols;
    if (cols <= max_piece) {
        return {};
    }
    if (min_piece < 1 || max_piece < min_piece) {
        throw std::invalid_argument("Cannot cut a strip into pieces of " + std::to_string(min_piece) + " to " +
                                    std::to_string(max_piece) + " columns");
    }
    const std::vector<int> ink = column_ink(ink_mask(strip));

    // For each column in a gap: the blank columns a cut there leaves on its poorer side; -1 elsewhere.
    std::vector<int> margin(cols, -1);
    for (const ColumnRange& gap : gaps_in(ink, strip.rows)) {
        for (int c = gap.begin; c < gap.end; ++c) {
            margin[c] = std::min(c - gap.begin, gap.end - c);
        }
    }

    // Cheapest cuts of columns [0, c) into whole pieces, the last cut at c; c = cols ends the strip.
    // Column c is reached from the cheapest cut in [c - max_piece, c - min_piece]: a sliding minimum
    // whose queue holds reachable cuts, cheapest first, the earliest first among equals.
    std::vector<std::optional<CutCost>> best(cols + 1);
    std::vector<int> previous(cols + 1, -1);
    best[0] = CutCost{};
    std::deque<int> window;
    for (int c = min_piece; c <= cols; ++c) {
        const int entering = c - min_piece;
        if (best[entering]) {
            while (!window.empty() && *best[entering] < *best[window.back()]) {
                window.pop_back();
            }
            window.push_back(entering);
        }
        while (!window.empty() && window.front() < c - max_piece) {
            window.pop_front();
        }
        if (window.empty()) {
            continue;
        }
        CutCost cost = *best[window.front()];
        ++cost.pieces;
        if (c < cols && margin[c] >= 0) {
            cost.smallest_margin = std::min(cost.smallest_margin, margin[c]);
        } else if (c < cols) {
            ++cost.word_cuts;
            cost.cut_ink += ink[c];
        }
        best[c] = cost;
        previous[c] = window.front();
    }
    if (!best[cols]) {
        throw std::invalid_argument("Cannot cut a strip of " + std::to_string(cols) + " columns into pieces of " +
                                    std::to_string(min_piece) + " to " + std::to_string(max_piece) + " columns");
    }
    std::vector<StripCut> cuts;
    for (int c = previous[cols]; c > 0; c = previous[c]) {
        cuts.push_back({c, margin[c] >= 0});
    }
    std::reverse(cuts.begin(), cuts.end());
    return cuts;
}

std::vector<StripCut> reader_cuts(const cv::Mat& strip, int height, int min_width, int max_width) {
    const int64_t rows = strip.rows;
    std::vector<StripCut> cuts;
    if (rows > 0 && static_cast<int64_t>(strip.cols) * height > static_cast<int64_t>(max_width) * rows) {
        const int64_t max_piece = static_cast<int64_t>(max_width) * rows / height;
        const int64_t min_piece = (static_cast<int64_t>(min_width) * rows + height - 1) / height;
        cuts = cut_columns(strip, static_cast<int>(min_piece), static_cast<int>(max_piece));
    }
    cuts.push_back({strip.cols, false});
    return cuts;
}

std::vector<cv::Mat> strip_pieces(const cv::Mat& strip, const std::vector<StripCut>& cuts) {
    std::vector<cv::Mat> pieces;
    int begin = 0;
    for (const StripCut& cut : cuts) {
        pieces.push_back(strip.colRange(begin, cut.column));
        begin = cut.column;
    }
    return pieces;
}

StripReading join_pieces(const std::vector<StripReading>& pieces, const std::vector<StripCut>& cuts) {
    StripReading joined;
    joined.placed = !pieces.empty();
    float sum = 0.0f;
    size_t count = 0;
    int begin = 0;
    int space_column = -1;  // the first cut in a gap since the last text, if any
    for (size_t k = 0; k < pieces.size(); ++k) {
        const StripReading& piece = pieces[k];
        if (!piece.text.empty()) {
            if (space_column >= 0 && !joined.text.empty()) {
                const float column = static_cast<float>(space_column);
                joined.chars.push_back({" ", 1.0f, column, column});
                joined.text += " ";
            }
            space_column = -1;
            joined.text += piece.text;
        }
        for (StripChar c : piece.chars) {
            c.begin += static_cast<float>(begin);
            c.end += static_cast<float>(begin);
            joined.chars.push_back(c);
            sum += c.probability;
            ++count;
        }
        joined.placed = joined.placed && piece.placed;
        if (cuts[k].in_gap && space_column < 0) {
            space_column = cuts[k].column;
        }
        begin = cuts[k].column;
    }
    joined.confidence = count > 0 ? sum / static_cast<float>(count) : 0.0f;
    return joined;
}

}  // namespace lumo
