// The gaps between the words of a text strip, and where to cut a strip that
// is too wide to be read whole.
//
// In:  a strip, 8-bit, one or three channels (red-green-blue as the engine
//      cuts them; the order only weighs the grey level). The ink is the
//      smaller of the two classes an Otsu threshold of the grey levels
//      separates, so dark text on light and light text on dark both work.
//      A column is blank when none of its pixels is ink: a period or a
//      hyphen may be two pixels high.
// Out: column positions in the strip's own grid, in column order.
// Pure functions: no model, no state. `cut_columns` throws
// std::invalid_argument for piece bounds that no cutting can meet.
#pragma once

#include "lumo/strip_text.hpp"

#include <opencv2/core.hpp>

#include <vector>

namespace lumo {

// Columns [begin, end) of a strip.
struct ColumnRange {
    int begin;
    int end;
};

// Runs of blank columns between two inked columns that are at least a fifth
// of the strip's height wide: wider than the space between two letters of a
// word, narrower than a word space of the fonts we read.
std::vector<ColumnRange> word_gaps(const cv::Mat& strip);

// The strip's ink: 1 where a pixel is ink, 0 elsewhere (8-bit, one channel).
cv::Mat ink_mask(const cv::Mat& strip);

// The inked stretches of a strip's ink mask between its word gaps, from its
// first inked column to its last; none when nothing is inked.
std::vector<ColumnRange> ink_runs(const cv::Mat& ink);

struct StripCut {
    int column;   // first column of the piece right of the cut
    bool in_gap;  // in a word gap; false: no gap was in reach and a word was cut
};

// Cuts a strip of more than `max_piece` columns into pieces of `min_piece`
// to `max_piece` columns that do not overlap and leave no column out.
// Preferred, in this order: as few cut words as possible, as few pieces as
// possible, the least ink under the cut words, and the widest blank margin
// that the poorest cut in a gap leaves on its either side (so gaps are cut
// near their middles, wide gaps before narrow ones). No cut for a strip that
// fits in one piece.
std::vector<StripCut> cut_columns(const cv::Mat& strip, int min_piece, int max_piece);

// The cuts of a strip for a network that reads strips scaled to `height` rows
// and `min_width` to `max_width` columns: those of cut_columns for pieces
// that keep to these widths once scaled, then the strip's end (not in a gap),
// so that piece k is the columns from cut k - 1 (or 0) to cut k.
std::vector<StripCut> reader_cuts(const cv::Mat& strip, int height, int min_width, int max_width);

// The pieces of a strip between its `reader_cuts`, as views of its columns.
std::vector<cv::Mat> strip_pieces(const cv::Mat& strip, const std::vector<StripCut>& cuts);

// The reading of a strip read in pieces, from the readings of its pieces in
// order (characters at columns of their piece), piece k ending at cut k: the
// characters move to the strip's columns, and a space of probability 1 and no
// width goes in at the first cut in a word gap between two texts, since a
// piece's reading cannot see the gap at its edge. The confidence is the mean
// probability of the pieces' characters; the spaces put in do not count.
StripReading join_pieces(const std::vector<StripReading>& pieces, const std::vector<StripCut>& cuts);

}  // namespace lumo
