/*
 * Turns the characters read from a strip into words, each with its lowest character probability
 * and a rectangle in strip pixels. Characters are first grouped between blanks, then each word
 * gets a column span: placed characters are snapped to the ink they touch, otherwise the words are
 * shared out over the inked runs by length. The rows come last, from the ink within the final
 * span. Both routes must yield one span per word, in order, because the result pairs words and
 * spans by index.
 */
#include "engine/words.hpp"

#include "recognition/word_gaps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumo {

namespace {

// Empty text has to be excluded explicitly, since all_of is true for it and an empty token would
// then split a word. Only ASCII white space counts.
bool is_blank(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

// Skips UTF-8 continuation bytes (10xxxxxx), so the two bytes of "é" count as one character.
size_t code_points(const std::string& text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A word as read: its text, confidence and characters' columns, and the
// middle of the blank characters after it (its boundary with the next word).
struct ReadWord {
    std::string text;
    float confidence;
    size_t length;
    float begin;
    float end;
    float boundary;
};

std::vector<ReadWord> read_words(const std::vector<StripChar>& chars) {
    std::vector<ReadWord> words;
    bool in_word = false;
    float blank_begin = 0.0f;
    float blank_end = 0.0f;
    for (const StripChar& c : chars) {
        if (is_blank(c.text)) {
            // Only the first blank after a word sets the start, while each further blank moves the
            // end: blanks at 30-34 and 34-40 give a boundary of 35.
            if (in_word) {
                blank_begin = c.begin;
            }
            blank_end = c.end;
            in_word = false;
            continue;
        }
        if (!in_word) {
            if (!words.empty()) {
                words.back().boundary = (blank_begin + blank_end) / 2.0f;
            }
            // The boundary is a placeholder until the next word starts. The last word keeps 0,
            // which snap_to_ink never reads.
            words.push_back({"", c.probability, 0, c.begin, c.end, 0.0f});
            in_word = true;
        }
        ReadWord& word = words.back();
        word.text += c.text;
        word.confidence = std::min(word.confidence, c.probability);
        word.length += code_points(c.text);
        word.end = c.end;
    }
    // A word of empty tokens only has nothing to show.
    words.erase(std::remove_if(words.begin(), words.end(), [](const ReadWord& w) { return w.text.empty(); }),
                words.end());
    return words;
}

// Rows [top, bottom) of `ink` that hold ink in columns [begin, end); all rows when none does.
cv::Rect2f ink_area(const cv::Mat& ink, float begin, float end) {
    // Partly covered columns count whole: a span of 3.4 to 7.2 examines columns 3 to 7. The clamps
    // keep the range inside the mask and never reversed, as colRange requires.
    const int first = std::clamp(static_cast<int>(std::floor(begin)), 0, ink.cols);
    const int last = std::clamp(static_cast<int>(std::ceil(end)), first, ink.cols);
    int top = 0;
    int bottom = ink.rows;
    if (last > first) {
        cv::Mat rows;
        // Leaves one value per row, the maximum over the columns. Ink is looked for as exactly 1,
        // so the mask must use that value.
        cv::reduce(ink.colRange(first, last), rows, 1, cv::REDUCE_MAX);
        const std::vector<uchar> inked(rows.begin<uchar>(), rows.end<uchar>());
        const auto top_row = std::find(inked.begin(), inked.end(), 1);
        if (top_row != inked.end()) {
            top = static_cast<int>(top_row - inked.begin());
            // The base of the reverse iterator is already one past the last inked row: rows 0 0 1
            // 1 0 give top 2 and bottom 4.
            bottom = static_cast<int>(std::find(inked.rbegin(), inked.rend(), 1).base() - inked.begin());
        }
    }
    return {begin, static_cast<float>(top), end - begin, static_cast<float>(bottom - top)};
}

// The placed words' spans: the inked runs their columns touch, within the
// boundaries to their neighbours.
std::vector<std::pair<float, float>> snap_to_ink(const std::vector<ReadWord>& words,
                                                 const std::vector<ColumnRange>& runs, float cols) {
    std::vector<std::pair<float, float>> spans;
    for (size_t i = 0; i < words.size(); ++i) {
        const ReadWord& word = words[i];
        float begin = word.begin;
        float end = word.end;
        // Compares with the word's own columns, not the widened ones, so snapping to one run
        // cannot pull in the next. Ranges that merely meet at an edge do not touch.
        const auto touches = [&](const ColumnRange& run) {
            return static_cast<float>(run.end) > word.begin && static_cast<float>(run.begin) < word.end;
        };
        const auto first = std::find_if(runs.begin(), runs.end(), touches);
        if (first != runs.end()) {
            begin = static_cast<float>(first->begin);
            // Searching from the back finds the last touched run. Columns 12-30 over runs 10-18
            // and 25-33 become 10-33; with no touched run the word keeps its own columns.
            end = static_cast<float>(std::find_if(runs.rbegin(), runs.rend(), touches)->end);
        }
        // The boundary to a neighbour lies between the two words' characters.
        const float low = i == 0 ? 0.0f
                                 : std::clamp(words[i - 1].boundary, std::min(words[i - 1].end, word.begin),
                                              std::max(words[i - 1].end, word.begin));
        const float high = i + 1 == words.size()
                               ? cols
                               : std::clamp(word.boundary, std::min(word.end, words[i + 1].begin),
                                            std::max(word.end, words[i + 1].begin));
        // Overlapping columns can make the two boundaries cross, and std::clamp needs its lower
        // bound not above its upper one. Ink running from 10 to 90 under two words with a boundary
        // at 50 is split into 10-50 and 50-90.
        const float low_end = std::min(low, high);
        begin = std::clamp(begin, low_end, high);
        end = std::clamp(end, begin, high);
        spans.emplace_back(begin, end);
    }
    return spans;
}

// Cuts `sizes` (one per word) into runs.size() non-empty runs in order so that
// each run's share of the sizes is closest to its run's share of `lengths`;
// returns (first, end) word indices per run.
std::vector<std::pair<size_t, size_t>> runs_by_length(const std::vector<int>& sizes,
                                                      const std::vector<float>& lengths) {
    const size_t words = sizes.size();
    const size_t pieces = lengths.size();
    // prefix[j] - prefix[i] is the total size of words i to j - 1. Sizes must not sum to zero,
    // which the caller ensures by adding one to each length.
    std::vector<double> prefix = {0.0};
    for (int size : sizes) {
        prefix.push_back(prefix.back() + size);
    }
    double total_length = 0.0;
    for (float length : lengths) {
        total_length += length;
    }
    // Avoids dividing by zero when all runs have zero length; their shares are then 0.
    total_length = total_length > 0.0 ? total_length : 1.0;
    const double total_size = prefix.back();
    const double inf = std::numeric_limits<double>::infinity();
    // cost[k][j]: best cost of the first k runs holding the first j words.
    std::vector<std::vector<double>> cost(pieces + 1, std::vector<double>(words + 1, inf));
    // back[k][j] is the first word of run k in that best split, kept to recover the cuts
    // afterwards.
    std::vector<std::vector<size_t>> back(pieces + 1, std::vector<size_t>(words + 1, 0));
    cost[0][0] = 0.0;
    for (size_t k = 1; k <= pieces; ++k) {
        const double share = lengths[k - 1] / total_length;
        // Leaves at least one word for each remaining run, so there must be at least as many words
        // as runs.
        for (size_t j = k; j + (pieces - k) <= words; ++j) {
            for (size_t i = k - 1; i < j; ++i) {
                if (cost[k - 1][i] == inf) {
                    continue;
                }
                // Sizes 4, 3, 6 over run lengths 70 and 60: cutting after the second word gives
                // shares 7/13 and 6/13, an exact match with cost 0, while cutting after the first
                // costs about 0.46.
                const double c = cost[k - 1][i] + std::fabs((prefix[j] - prefix[i]) / total_size - share);
                if (c < cost[k][j]) {
                    cost[k][j] = c;
                    back[k][j] = i;
                }
            }
        }
    }
    std::vector<std::pair<size_t, size_t>> runs(pieces);
    size_t j = words;
    // Walks back from the last run, which ends at the last word; each run's first word is the end
    // of the run before.
    for (size_t k = pieces; k > 0; --k) {
        runs[k - 1] = {back[k][j], j};
        j = back[k][j];
    }
    return runs;
}

}  // namespace

std::vector<std::pair<float, float>> place_words(const std::vector<int>& lengths,
                                                 const std::vector<std::pair<float, float>>& runs) {
    std::vector<std::pair<float, float>> spans;
    if (lengths.empty() || runs.empty()) {
        return spans;
    }
    if (runs.size() >= lengths.size()) {
        // The words' separators: the widest gaps, in order along the line.
        std::vector<size_t> gaps(runs.size() - 1);
        for (size_t i = 0; i < gaps.size(); ++i) {
            gaps[i] = i;
        }
        // Sorts gap indices by falling width, gap i lying between runs i and i + 1. Equal gaps
        // keep their order, so the earlier one separates first.
        std::stable_sort(gaps.begin(), gaps.end(), [&](size_t a, size_t b) {
            return runs[a + 1].first - runs[a].second > runs[b + 1].first - runs[b].second;
        });
        gaps.resize(lengths.size() - 1);
        // Back to line order, since the loop below joins runs from left to right. Runs 0-10,
        // 12-20, 40-50 for two words keep only gap 1, giving 0-20 and 40-50.
        std::sort(gaps.begin(), gaps.end());
        size_t start = 0;
        for (size_t gap : gaps) {
            spans.emplace_back(runs[start].first, runs[gap].second);
            start = gap + 1;
        }
        spans.emplace_back(runs[start].first, runs.back().second);
        return spans;
    }
    std::vector<int> sizes;
    for (int length : lengths) {
        sizes.push_back(length + 1);
    }
    std::vector<float> run_lengths;
    for (const auto& run : runs) {
        run_lengths.push_back(run.second - run.first);
    }
    const std::vector<std::pair<size_t, size_t>> shares = runs_by_length(sizes, run_lengths);
    for (size_t r = 0; r < runs.size(); ++r) {
        const auto [first, end] = shares[r];
        // Starts at -1 because the last word in a run has no space after it. Lengths 3 and 2 total
        // 6, so a run from 0 to 60 has scale 10 and spans 0-30 and 40-60.
        int total = -1;
        for (size_t w = first; w < end; ++w) {
            total += lengths[w] + 1;
        }
        const float width = runs[r].second - runs[r].first;
        int begin = 0;
        for (size_t w = first; w < end; ++w) {
            // The total is 0 when the run holds a single word of length 0, which then gets an
            // empty span at the run's start.
            const float scale = total > 0 ? width / static_cast<float>(total) : 0.0f;
            spans.emplace_back(runs[r].first + scale * static_cast<float>(begin),
                               runs[r].first + scale * static_cast<float>(begin + lengths[w]));
            begin += lengths[w] + 1;
        }
    }
    return spans;
}

std::vector<StripWord> strip_words(const StripReading& reading, const cv::Mat& strip) {
    const std::vector<ReadWord> words = read_words(reading.chars);
    if (words.empty()) {
        return {};
    }
    const cv::Mat ink = ink_mask(strip);
    const std::vector<ColumnRange> runs = ink_runs(ink);
    const float cols = static_cast<float>(strip.cols);
    std::vector<std::pair<float, float>> spans;
    if (reading.placed) {
        spans = snap_to_ink(words, runs, cols);
    } else {
        std::vector<std::pair<float, float>> inked;
        for (const ColumnRange& run : runs) {
            inked.emplace_back(static_cast<float>(run.begin), static_cast<float>(run.end));
        }
        // Without ink the whole width serves as one run; place_words returns no spans for an empty
        // list, and the loop below needs one per word.
        if (inked.empty()) {
            inked.emplace_back(0.0f, cols);
        }
        std::vector<int> lengths;
        for (const ReadWord& word : words) {
            lengths.push_back(static_cast<int>(word.length));
        }
        spans = place_words(lengths, inked);
    }
    std::vector<StripWord> placed;
    for (size_t i = 0; i < words.size(); ++i) {
        placed.push_back({words[i].text, words[i].confidence, ink_area(ink, spans[i].first, spans[i].second)});
    }
    return placed;
}

}  // namespace lumo
