#include "lumo/layout.hpp"

#include "geometry/corners.hpp"
#include "lumo/strips.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace lumo {

QuarterTurns quarter_turns(const std::vector<std::vector<cv::Point2f>>& boxes) {
    QuarterTurns turns;
    std::vector<float> tallness(boxes.size());
    size_t tall_count = 0;
    size_t wide_count = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const cv::Size size = strip_size(boxes[i]);
        tallness[i] = static_cast<float>(size.height) / static_cast<float>(size.width);
        tall_count += is_tall(size);
        wide_count += is_tall({size.height, size.width});
    }
    turns.page = tall_count > wide_count;
    // A box goes against the page's direction only when it is clearly a line
    // of several letters: one narrow letter or figure ("1", "l") is as tall
    // as a short word across a turned page is wide.
    constexpr float against_page = 3.0f;
    turns.lines.resize(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        turns.lines[i] = turns.page ? tallness[i] * against_page > 1.0f : tallness[i] >= against_page;
    }
    return turns;
}

int page_angle(bool quarter, const std::vector<bool>& upside_down) {
    const size_t turned = static_cast<size_t>(std::count(upside_down.begin(), upside_down.end(), true));
    return (quarter ? 90 : 0) + (2 * turned > upside_down.size() ? 180 : 0);
}

namespace {

// Everything below works in the page's upright frame, on the bounds of each box.
struct Rect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    float width() const { return x1 - x0; }
    float height() const { return y1 - y0; }
    float middle() const { return 0.5f * (y0 + y1); }
    void add(const Rect& other) {
        x0 = std::min(x0, other.x0);
        y0 = std::min(y0, other.y0);
        x1 = std::max(x1, other.x1);
        y1 = std::max(y1, other.y1);
    }
};

// The box's corners turned with the page by `angle` counter-clockwise; only
// the directions matter, so the turn is about the origin.
Rect upright_bounds(const std::vector<cv::Point2f>& box, int angle) {
    Rect rect{HUGE_VALF, HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
    for (const cv::Point2f& p : box) {
        const cv::Point2f q = angle == 90 ? cv::Point2f(p.y, -p.x)
                              : angle == 180 ? cv::Point2f(-p.x, -p.y)
                              : angle == 270 ? cv::Point2f(-p.y, p.x)
                                             : p;
        rect.add({q.x, q.y, q.x, q.y});
    }
    return rect;
}

struct Interval {
    float low, high;
};

// Stretches at least `width` wide between the intervals that none of them
// crosses, left to right. Every interval lies wholly on one side of each.
std::vector<Interval> open_gaps(std::vector<Interval> intervals, float width) {
    if (intervals.empty()) {
        return {};
    }
    std::sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) { return a.low < b.low; });
    std::vector<Interval> gaps;
    float reach = intervals.front().high;
    for (const Interval& c : intervals) {
        if (c.low - reach >= width) {
            gaps.push_back({reach, c.low});
        }
        reach = std::max(reach, c.high);
    }
    return gaps;
}

// The middle of a box across the page: boxes grown around their ink, the end
// of an overlong line or an all-capitals one may reach into a gutter; the
// core does not. Short cells keep most of their width.
Interval core_of(const Rect& r, float line_height) {
    const float margin = std::min(line_height, 0.25f * r.width());
    return {r.x0 + margin, r.x1 - margin};
}

// Two boxes lie on one line when their middles are within half the smaller box's height.
bool same_row(const Rect& a, const Rect& b) {
    return std::fabs(a.middle() - b.middle()) < 0.5f * std::min(a.height(), b.height());
}

// The value a share `q` of the values lie below (0 for none).
float quantile(std::vector<float> values, float q) {
    if (values.empty()) {
        return 0.0f;
    }
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(q * static_cast<float>(values.size() - 1) + 0.5f);
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

float median(std::vector<float> values) { return quantile(std::move(values), 0.5f); }

// A run of pieces on one baseline with small gaps: what a reader calls a line,
// or one cell of a table.
struct Segment {
    Rect rect;
    std::vector<size_t> pieces;  // box indices, left to right
    bool blank = false;          // every piece was read as nothing
};

using Row = std::vector<size_t>;  // segment indices, left to right

enum class Kind { text, table };

struct Block {
    Kind kind = Kind::text;
    std::vector<Row> rows;  // top to bottom
};

class Arranger {
public:
    Arranger(std::vector<Segment> segments, float line_height)
        : segments(std::move(segments)), line_height(line_height), gutter(0.75f * line_height) {}

    // The blocks of a whole page: a running head first, a footer last, the
    // body between. A head or a foot is one or two lines (a footer and the
    // page number under it), each alone in its band, parted from the body by
    // clearly more than the space between lines.
    std::vector<Block> page() {
        std::vector<size_t> all(segments.size());
        std::iota(all.begin(), all.end(), size_t{0});
        std::vector<std::vector<size_t>> bands = bands_of(all);
        const float apart = std::max(line_height, 2.0f * line_gap());
        // How many bands at the top (or bottom) of `bands` make a head (or a foot).
        const auto running = [&](bool top) -> size_t {
            for (size_t count = 2; count >= 1; --count) {
                if (bands.size() < count + 1) {
                    continue;
                }
                const auto band = [&](size_t k) -> const std::vector<size_t>& {
                    return top ? bands[k] : bands[bands.size() - 1 - k];
                };
                bool rows = true;
                for (size_t k = 0; k < count; ++k) {
                    rows = rows && one_row(band(k));
                }
                const float space = top ? extent(band(count)).y0 - extent(band(count - 1)).y1
                                        : extent(band(count - 1)).y0 - extent(band(count)).y1;
                if (rows && space >= apart) {
                    return count;
                }
            }
            return 0;
        };
        std::vector<Block> head;
        std::vector<Block> foot;
        if (const size_t count = running(true)) {
            std::vector<size_t> members;
            for (size_t k = 0; k < count; ++k) {
                members.insert(members.end(), bands[k].begin(), bands[k].end());
            }
            head.push_back(text_block(members));
            bands.erase(bands.begin(), bands.begin() + static_cast<std::ptrdiff_t>(count));
        }
        if (const size_t count = running(false)) {
            std::vector<size_t> members;
            for (size_t k = bands.size() - count; k < bands.size(); ++k) {
                members.insert(members.end(), bands[k].begin(), bands[k].end());
            }
            foot.push_back(text_block(members));
            bands.resize(bands.size() - count);
        }
        std::vector<size_t> body;
        for (const auto& band : bands) {
            body.insert(body.end(), band.begin(), band.end());
        }
        std::vector<Block> blocks = std::move(head);
        append(blocks, arrange(body, 0));
        append(blocks, std::move(foot));
        return blocks;
    }

    // Some blocks stand side by side, or are tables or notes: not one column.
    bool columns = false;

    const Segment& segment(size_t i) const { return segments[i]; }

    float height() const { return line_height; }

private:
    static void append(std::vector<Block>& to, std::vector<Block> from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    }

    // The usual space between a line and the next one below it in its column.
    float line_gap() const {
        std::vector<float> gaps;
        for (const Segment& upper : segments) {
            float nearest = HUGE_VALF;
            for (const Segment& lower : segments) {
                const bool overlapping = std::min(upper.rect.x1, lower.rect.x1) > std::max(upper.rect.x0, lower.rect.x0);
                if (overlapping && lower.rect.middle() > upper.rect.y1) {
                    nearest = std::min(nearest, lower.rect.y0 - upper.rect.y1);
                }
            }
            if (nearest < HUGE_VALF) {
                gaps.push_back(nearest);
            }
        }
        return std::max(0.0f, median(gaps));
    }

    Rect extent(const std::vector<size_t>& members) const {
        Rect rect = segments[members.front()].rect;
        for (size_t i : members) {
            rect.add(segments[i].rect);
        }
        return rect;
    }

    Interval core(size_t i) const { return core_of(segments[i].rect, line_height); }

    // Vertical stretches at least `gutter` wide that no segment's core
    // crosses, in the cores' coordinates. A box read as nothing (a speck or
    // a shadow the detector took for text) keeps no columns apart.
    std::vector<Interval> gutters_of(const std::vector<size_t>& members) const {
        std::vector<Interval> cores;
        for (size_t i : members) {
            if (!segments[i].blank) {
                cores.push_back(core(i));
            }
        }
        return open_gaps(std::move(cores), gutter);
    }

    // Members cut where no text crosses a horizontal line, top to bottom. Boxes
    // are grown around their ink, so a tenth of each box's height at top and
    // bottom does not count as crossing.
    std::vector<std::vector<size_t>> bands_of(std::vector<size_t> members) const {
        const auto trimmed = [&](size_t i) {
            const Rect& r = segments[i].rect;
            return Interval{r.y0 + 0.1f * r.height(), r.y1 - 0.1f * r.height()};
        };
        std::sort(members.begin(), members.end(),
                  [&](size_t a, size_t b) { return trimmed(a).low < trimmed(b).low; });
        std::vector<std::vector<size_t>> bands;
        float reach = -HUGE_VALF;
        for (size_t i : members) {
            if (bands.empty() || trimmed(i).low > reach) {
                bands.emplace_back();
            }
            bands.back().push_back(i);
            reach = std::max(reach, trimmed(i).high);
        }
        return bands;
    }

    // Two or more lines on each side of one of the gutters: columns or a
    // table. A line split at a wide gap, or one such line over a short line,
    // reads as well line by line.
    bool side_by_side(const std::vector<size_t>& members, const std::vector<Interval>& gaps) const {
        for (const Interval& gap : gaps) {
            size_t left = 0;
            size_t right = 0;
            for (size_t i : members) {
                left += core(i).high <= gap.low;
                right += core(i).low >= gap.high;
            }
            if (left >= 2 && right >= 2) {
                return true;
            }
        }
        return false;
    }

    bool one_row(const std::vector<size_t>& members) const {
        float tallest = 0.0f;
        for (size_t i : members) {
            tallest = std::max(tallest, segments[i].rect.height());
        }
        return extent(members).height() <= 1.5f * tallest;
    }

    // Members in lines top to bottom, each left to right.
    std::vector<Row> rows_of(std::vector<size_t> members) const {
        std::sort(members.begin(), members.end(),
                  [&](size_t a, size_t b) { return segments[a].rect.middle() < segments[b].rect.middle(); });
        std::vector<Row> rows;
        for (size_t i : members) {
            if (rows.empty() || !same_row(segments[rows.back().front()].rect, segments[i].rect)) {
                rows.emplace_back();
            }
            rows.back().push_back(i);
        }
        for (Row& row : rows) {
            std::sort(row.begin(), row.end(),
                      [&](size_t a, size_t b) { return segments[a].rect.x0 < segments[b].rect.x0; });
        }
        return rows;
    }

    Block text_block(const std::vector<size_t>& members) const { return {Kind::text, rows_of(members)}; }

    // Lines read one after the other, in blocks parted by clearly wider space
    // than between the lines. The space between lines is the lower quartile of
    // the gaps: in a strip of short notes most gaps are the ones between notes.
    std::vector<Block> text_blocks(const std::vector<size_t>& members) const {
        const std::vector<Row> rows = rows_of(members);
        std::vector<float> gaps;
        for (size_t r = 1; r < rows.size(); ++r) {
            gaps.push_back(extent(rows[r]).y0 - extent(rows[r - 1]).y1);
        }
        const float apart = std::max(1.5f * line_height, 3.0f * quantile(gaps, 0.25f));
        std::vector<Block> blocks;
        for (size_t r = 0; r < rows.size(); ++r) {
            if (r == 0 || gaps[r - 1] > apart) {
                blocks.push_back({Kind::text, {}});
            }
            blocks.back().rows.push_back(rows[r]);
        }
        return blocks;
    }

    std::vector<Interval> common(const std::vector<Interval>& a, const std::vector<Interval>& b) const {
        std::vector<Interval> shared;
        for (const Interval& x : a) {
            for (const Interval& y : b) {
                const Interval both{std::max(x.low, y.low), std::min(x.high, y.high)};
                if (both.high - both.low >= gutter) {
                    shared.push_back(both);
                }
            }
        }
        return shared;
    }

    // A region with a gutter from top to bottom is cut into strips. Otherwise
    // it is cut into bands, and runs of bands that share a gutter (columns or a
    // table below a heading that spans them) are arranged on their own; the
    // bands between them are read line by line. A single line with a wide gap
    // (a heading and its page number) is no such run.
    std::vector<Block> arrange(const std::vector<size_t>& region, int depth) {
        if (region.empty()) {
            return {};
        }
        if (depth > max_depth) {
            return text_blocks(region);
        }
        const std::vector<Interval> gaps = gutters_of(region);
        if (side_by_side(region, gaps)) {
            return arrange_strips(region, gaps, depth);
        }
        const std::vector<std::vector<size_t>> bands = bands_of(region);
        std::vector<Block> blocks;
        std::vector<size_t> plain;
        const auto flush_plain = [&] {
            if (!plain.empty()) {
                append(blocks, text_blocks(plain));
                plain.clear();
            }
        };
        size_t i = 0;
        while (i < bands.size()) {
            std::vector<Interval> shared = gutters_of(bands[i]);
            size_t end = i + 1;
            while (!shared.empty() && end < bands.size()) {
                std::vector<Interval> next = common(shared, gutters_of(bands[end]));
                if (next.empty()) {
                    break;
                }
                shared = std::move(next);
                ++end;
            }
            std::vector<size_t> run;
            for (size_t k = i; k < end; ++k) {
                run.insert(run.end(), bands[k].begin(), bands[k].end());
            }
            if (!side_by_side(run, shared)) {
                plain.insert(plain.end(), bands[i].begin(), bands[i].end());
                ++i;
                continue;
            }
            flush_plain();
            append(blocks, arrange(run, depth + 1));
            i = end;
        }
        flush_plain();
        return blocks;
    }

    struct Strip {
        std::vector<size_t> members;
        Rect rect;
    };

    // Share of a's lines that have a line of b beside them.
    float partnered(const Strip& a, const Strip& b) const {
        size_t count = 0;
        for (size_t i : a.members) {
            for (size_t j : b.members) {
                if (same_row(segments[i].rect, segments[j].rect)) {
                    ++count;
                    break;
                }
            }
        }
        return static_cast<float>(count) / static_cast<float>(a.members.size());
    }

    bool is_figures(const Strip& strip) const { return strip.rect.width() <= figures * line_height; }

    // A narrow or ragged strip is a column of a table with b when most of its lines
    // have a line of b beside them and b is not mostly without partners (a
    // note beside a long column is), and b is clearly wider (an entry and
    // its page number, an option and its description), or both are figures,
    // or the space between them is wide for their width, or both are narrow,
    // one is ragged, and nearly every line of each has a partner in the other
    // (cells of a dense table). Two columns of running text are none of these.
    bool table_with(const Strip& a, const Strip& b, float space) const {
        const float wa = a.rect.width();
        const float wb = b.rect.width();
        const float wider = std::max(wa, wb);
        if (wa > narrow * line_height && !ragged(a)) {
            return false;
        }
        const float a_beside_b = partnered(a, b);
        const float b_beside_a = partnered(b, a);
        if (a_beside_b < 0.6f || b_beside_a < 0.3f) {
            return false;
        }
        // Lines set one under the other beside a column whose lines mostly
        // have nothing beside them: a note, not the cells of a table (a
        // table's rows leave a row's space between its stacked cells).
        if (b_beside_a < 0.6f && stacked(a) >= 0.5f) {
            return false;
        }
        return wb >= 1.5f * wa || (is_figures(a) && is_figures(b)) || space >= 0.5f * wider ||
               (a_beside_b >= 0.8f && b_beside_a >= 0.8f && (ragged(a) || ragged(b)) &&
                wider <= narrow * line_height);
    }

    // Share of the strip's lines that have another of its lines right above or below.
    float stacked(const Strip& strip) const {
        std::vector<Rect> lines;
        for (size_t i : strip.members) {
            lines.push_back(segments[i].rect);
        }
        std::sort(lines.begin(), lines.end(), [](const Rect& a, const Rect& b) { return a.y0 < b.y0; });
        std::vector<bool> close(lines.size(), false);
        for (size_t k = 1; k < lines.size(); ++k) {
            if (lines[k].y0 - lines[k - 1].y1 < 0.5f * line_height) {
                close[k] = close[k - 1] = true;
            }
        }
        return static_cast<float>(std::count(close.begin(), close.end(), true)) /
               static_cast<float>(std::max<size_t>(1, lines.size()));
    }

    // Lines set flush right, as an index sets its page numbers: their right
    // ends line up and their left ends do not. A scan's skew slants both.
    bool flush_right(const Strip& strip) const { return flush_right(strip.members); }

    bool flush_right(const std::vector<size_t>& lines) const {
        if (lines.size() < 3) {
            return false;
        }
        std::vector<float> middles;
        std::vector<float> lefts;
        std::vector<float> rights;
        for (size_t i : lines) {
            middles.push_back(segments[i].rect.middle());
            lefts.push_back(segments[i].rect.x0);
            rights.push_back(segments[i].rect.x1);
        }
        return spread_about_slant(middles, rights) <= 0.5f * line_height &&
               spread_about_slant(middles, lefts) >= line_height;
    }

    // A whole column of an index in one strip: most of its rows hold an entry
    // and, apart from it, numbers set flush right.
    bool index_column(const Strip& strip) const {
        const std::vector<Row> rows = rows_of(strip.members);
        std::vector<size_t> ends;
        for (const Row& row : rows) {
            if (row.size() >= 2) {
                ends.push_back(row.back());
            }
        }
        return 2 * ends.size() >= rows.size() && flush_right(ends);
    }

    // How far the xs stray from the straight line through them (least
    // squares, x as a function of y), between the 10th and the 90th
    // percentile: a stray box does not count.
    static float spread_about_slant(const std::vector<float>& ys, const std::vector<float>& xs) {
        const float n = static_cast<float>(ys.size());
        const float mean_y = std::accumulate(ys.begin(), ys.end(), 0.0f) / n;
        const float mean_x = std::accumulate(xs.begin(), xs.end(), 0.0f) / n;
        float yy = 0.0f;
        float xy = 0.0f;
        for (size_t k = 0; k < ys.size(); ++k) {
            yy += (ys[k] - mean_y) * (ys[k] - mean_y);
            xy += (ys[k] - mean_y) * (xs[k] - mean_x);
        }
        const float slope = yy > 0.0f ? xy / yy : 0.0f;
        std::vector<float> residuals;
        for (size_t k = 0; k < ys.size(); ++k) {
            residuals.push_back(xs[k] - mean_x - slope * (ys[k] - mean_y));
        }
        std::sort(residuals.begin(), residuals.end());
        const size_t last = residuals.size() - 1;
        return residuals[last - last / 10] - residuals[last / 10];
    }

    // Most lines of the strip end well short of its width: cells, not a
    // column of running text, whose lines fill it.
    bool ragged(const Strip& strip) const {
        std::vector<float> widths;
        for (size_t i : strip.members) {
            widths.push_back(segments[i].rect.width());
        }
        return median(widths) < 0.7f * strip.rect.width();
    }

    // A block of a group of strips, with the notes to be read after it.
    struct Placed {
        Block block;
        Rect bounds;
        size_t part;  // the group of strips it came from
        std::vector<Block> notes;
    };

    // Puts a note's block after the paragraph beside its top, in the nearer
    // neighbouring part (`part` is the note's own) that it overlaps most. The
    // rest of that block after the paragraph becomes a block of its own.
    void place_note(Block note_block, size_t part, std::vector<Placed>& placed) const {
        const Rect note = block_extent(note_block);
        size_t best = placed.size();
        float best_score = -HUGE_VALF;
        for (size_t b = 0; b < placed.size(); ++b) {
            const size_t q = placed[b].part;
            if (q + 1 != part && q != part + 1) {
                continue;
            }
            const Rect& bounds = placed[b].bounds;
            const float overlap = std::min(note.y1, bounds.y1) - std::max(note.y0, bounds.y0);
            const float distance = q < part ? note.x0 - bounds.x1 : bounds.x0 - note.x1;
            if (overlap - distance > best_score) {
                best_score = overlap - distance;
                best = b;
            }
        }
        if (best == placed.size()) {
            placed.push_back({std::move(note_block), note, part, {}});
            return;
        }
        const std::vector<bool> starts = paragraph_starts(placed[best].block);
        std::vector<Row>& rows = placed[best].block.rows;
        size_t beside = 0;
        while (beside + 1 < rows.size() && extent(rows[beside + 1]).y0 <= note.y0 + 0.5f * line_height) {
            ++beside;
        }
        size_t cut = beside + 1;
        while (cut < rows.size() && !starts[cut]) {
            ++cut;
        }
        if (cut < rows.size()) {
            Placed rest{{placed[best].block.kind, std::vector<Row>(rows.begin() + static_cast<std::ptrdiff_t>(cut), rows.end())},
                        {}, placed[best].part, std::move(placed[best].notes)};
            rest.bounds = block_extent(rest.block);
            rows.resize(cut);
            placed[best].bounds = block_extent(placed[best].block);
            placed[best].notes.clear();
            placed.insert(placed.begin() + static_cast<std::ptrdiff_t>(best) + 1, std::move(rest));
        }
        placed[best].notes.push_back(std::move(note_block));
    }

    std::vector<Block> arrange_strips(const std::vector<size_t>& region, const std::vector<Interval>& gaps, int depth) {
        columns = true;
        std::vector<Strip> strips(gaps.size() + 1);
        for (size_t i : region) {
            const float x = core(i).low;
            size_t s = 0;
            while (s < gaps.size() && x >= gaps[s].high) {
                ++s;
            }
            strips[s].members.push_back(i);
        }
        for (Strip& strip : strips) {
            strip.rect = extent(strip.members);
        }
        const size_t n = strips.size();

        // Groups of neighbouring strips read together as a table: each narrow
        // strip joins its left neighbour, or else its right one. Figures that
        // joined the text on their left and are followed by text as wide with
        // figures again (an index's page numbers) end a row: that text starts
        // a group.
        std::vector<size_t> group(n);
        std::iota(group.begin(), group.end(), size_t{0});
        std::vector<bool> numbers_of_left(n, false);
        for (size_t s = 0; s < n; ++s) {
            const auto space = [&](size_t gap) { return strips[gap + 1].rect.x0 - strips[gap].rect.x1; };
            const auto width = [&](size_t k) { return strips[k].rect.width(); };
            const auto alike = [&](size_t j, size_t k) {
                return std::fabs(width(j) - width(k)) <= 0.3f * std::max(width(j), width(k));
            };
            // An index: text and its page numbers (figures, or set flush right),
            // then text as wide and numbers again. The numbers of a column may
            // also share its strip, when an entry reaches close to them.
            const bool numbers_before = s > 1 && numbers_of_left[s - 1];
            const bool after_numbers =
                s + 1 < n &&
                ((numbers_before && is_figures(strips[s + 1]) && width(s) >= 3.0f * width(s - 1) &&
                  width(s) >= 0.5f * width(s - 2)) ||
                 (numbers_before && flush_right(strips[s - 1]) && flush_right(strips[s + 1]) && alike(s, s - 2) &&
                  alike(s + 1, s - 1)) ||
                 (s > 0 && index_column(strips[s - 1]) && flush_right(strips[s + 1]) &&
                  std::fabs(strips[s + 1].rect.x1 - strips[s].rect.x0 - width(s - 1)) <= 0.3f * width(s - 1)));
            // A sparse column of a table, with cells on some rows only: every
            // one of its lines sits on a row of the table to its left.
            const bool on_table_rows = s > 1 && group[s - 1] == group[s - 2] &&
                                       width(s) <= narrow * line_height && partnered(strips[s], strips[s - 1]) >= 0.9f;
            if (s > 0 && !after_numbers && (on_table_rows || table_with(strips[s], strips[s - 1], space(s - 1)))) {
                group[s] = group[s - 1];
                numbers_of_left[s] = (is_figures(strips[s]) && !is_figures(strips[s - 1])) ||
                                     (flush_right(strips[s]) && !flush_right(strips[s - 1]));
            } else if (s + 1 < n && table_with(strips[s], strips[s + 1], space(s))) {
                group[s + 1] = group[s];
            }
        }

        struct Part {
            std::vector<Block> blocks;
            bool note;
        };
        std::vector<Part> parts;
        for (size_t s = 0; s < n;) {
            size_t end = s + 1;
            while (end < n && group[end] == group[s]) {
                ++end;
            }
            Part part{{}, false};
            if (end - s > 1) {
                std::vector<size_t> members;
                for (size_t k = s; k < end; ++k) {
                    members.insert(members.end(), strips[k].members.begin(), strips[k].members.end());
                }
                part.blocks.push_back({Kind::table, rows_of(members)});
            } else {
                const Strip& strip = strips[s];
                // Notes: a narrow strip of fewer lines beside a clearly wider one.
                const auto wider_beside = [&](size_t k) {
                    return k < n && group[k] != group[s] && strips[k].rect.width() >= 2.0f * strip.rect.width() &&
                           4 * strip.members.size() <= 3 * strips[k].members.size();
                };
                part.note = strip.rect.width() <= narrow * line_height &&
                            ((s > 0 && wider_beside(s - 1)) || wider_beside(s + 1));
                part.blocks = arrange(strip.members, depth + 1);
            }
            parts.push_back(std::move(part));
            s = end;
        }

        std::vector<Placed> placed;
        for (size_t p = 0; p < parts.size(); ++p) {
            if (!parts[p].note) {
                for (Block& block : parts[p].blocks) {
                    const Rect bounds = block_extent(block);
                    placed.push_back({std::move(block), bounds, p, {}});
                }
            }
        }
        for (size_t p = 0; p < parts.size(); ++p) {
            if (parts[p].note) {
                for (Block& note_block : parts[p].blocks) {
                    place_note(std::move(note_block), p, placed);
                }
            }
        }
        std::vector<Block> ordered;
        for (Placed& block : placed) {
            ordered.push_back(std::move(block.block));
            append(ordered, std::move(block.notes));
        }
        return ordered;
    }

public:
    // Where the block's paragraphs begin: after a gap clearly wider than
    // between its lines, at an indented first line, or after a short last
    // line. A table is one paragraph.
    std::vector<bool> paragraph_starts(const Block& block) const {
        std::vector<Rect> lines;
        std::vector<float> gaps;
        std::vector<float> pitches;
        for (const Row& row : block.rows) {
            lines.push_back(extent(row));
            if (lines.size() > 1) {
                gaps.push_back(lines.back().y0 - lines[lines.size() - 2].y1);
                pitches.push_back(lines.back().middle() - lines[lines.size() - 2].middle());
            }
        }
        const Rect bounds = block_extent(block);
        const float usual_gap = std::max(0.0f, median(gaps));
        const float usual_pitch = median(pitches);
        const auto indented = [&](const Rect& line) { return line.x0 - bounds.x0 > line_height; };
        const bool wide_block = bounds.width() > 10.0f * line_height;
        std::vector<bool> starts(lines.size(), false);
        starts[0] = true;
        for (size_t r = 1; r < lines.size() && block.kind != Kind::table; ++r) {
            const Rect& line = lines[r];
            const Rect& before = lines[r - 1];
            const bool next_back = r + 1 == lines.size() || !indented(lines[r + 1]);
            const bool short_before = bounds.x1 - before.x1 > std::max(4.0f * line_height, 0.3f * bounds.width());
            // Space between paragraphs shows as a wider step from line to line
            // (measured between middles, which ascents and descents move least)
            // or, in a block of few lines, as a wide gap.
            starts[r] = line.middle() - before.middle() > 1.25f * usual_pitch ||
                        line.y0 - before.y1 > std::max(0.5f * line_height, 1.8f * usual_gap) ||
                        (indented(line) && !indented(before) && next_back) ||
                        (wide_block && short_before && !indented(line));
        }
        return starts;
    }

    Rect block_extent(const Block& block) const {
        std::vector<size_t> members;
        for (const Row& row : block.rows) {
            members.insert(members.end(), row.begin(), row.end());
        }
        return extent(members);
    }

private:
    // In line heights: a column narrower than this may be part of a table or a
    // note; table columns of figures are at most `figures` wide.
    static constexpr float narrow = 8.0f;
    static constexpr float figures = 4.0f;
    static constexpr int max_depth = 64;

    std::vector<Segment> segments;
    float line_height;
    float gutter;
};

// Pieces on one baseline whose gap is less than the smaller one's height are
// one segment (word spaces are narrower), unless no line near them crosses
// the gap: then the gap is a column gutter or lies between table cells, which
// ends of lines may come close to.
std::vector<Segment> join_lines(const std::vector<Rect>& pieces, const std::vector<bool>& blank, float line_height) {
    const auto crossed = [&](size_t a, size_t b) {
        const Interval gap{core_of(pieces[a], line_height).high, core_of(pieces[b], line_height).low};
        const float middle = pieces[b].middle();
        for (size_t k = 0; k < pieces.size(); ++k) {
            const Interval c = core_of(pieces[k], line_height);
            if (k != a && k != b && std::fabs(pieces[k].middle() - middle) < 4.0f * line_height &&
                c.low <= gap.low && c.high >= gap.high) {
                return true;
            }
        }
        return false;
    };
    std::vector<size_t> by_left(pieces.size());
    std::iota(by_left.begin(), by_left.end(), size_t{0});
    std::sort(by_left.begin(), by_left.end(), [&](size_t a, size_t b) { return pieces[a].x0 < pieces[b].x0; });
    std::vector<Segment> segments;
    for (size_t i : by_left) {
        const Rect& piece = pieces[i];
        Segment* joined = nullptr;
        for (Segment& segment : segments) {
            const size_t last = segment.pieces.back();
            if (same_row(pieces[last], piece) &&
                piece.x0 - pieces[last].x1 < std::min(pieces[last].height(), piece.height()) && crossed(last, i)) {
                joined = &segment;
                break;
            }
        }
        if (joined == nullptr) {
            segments.push_back({piece, {i}, blank[i]});
        } else {
            joined->rect.add(piece);
            joined->pieces.push_back(i);
            joined->blank = joined->blank && blank[i];
        }
    }
    return segments;
}

}  // namespace

std::vector<GutterCrossing> gutter_crossings(const std::vector<std::vector<cv::Point2f>>& boxes, bool quarter) {
    std::vector<Rect> rects;
    std::vector<float> heights;
    for (const auto& box : boxes) {
        rects.push_back(upright_bounds(box, quarter ? 90 : 0));
        heights.push_back(rects.back().height());
    }
    const float line_height = std::max(1.0f, median(heights));
    std::vector<float> widths;
    for (const Rect& r : rects) {
        widths.push_back(r.width());
    }
    // The lines that show where the columns are: not short ones (page numbers,
    // bullets, specks), which may stand in a gutter, nor ones much longer than
    // most, which may be lines run together themselves.
    const float longest = 1.5f * median(widths);
    const auto column_line = [&](const Rect& r) { return r.width() >= 2.0f * line_height && r.width() <= longest; };
    std::vector<GutterCrossing> crossings;
    for (size_t i = 0; i < rects.size(); ++i) {
        const Rect& line = rects[i];
        if (line.width() < 6.0f * line_height) {
            continue;
        }
        std::vector<Interval> cores;
        for (size_t j = 0; j < rects.size(); ++j) {
            if (j != i && column_line(rects[j]) && !same_row(rects[j], line) &&
                std::fabs(rects[j].middle() - line.middle()) <= 6.0f * line_height) {
                cores.push_back(core_of(rects[j], line_height));
            }
        }
        const Interval own = core_of(line, line_height);
        Interval best{0.0f, 0.0f};
        for (const Interval& gap : open_gaps(cores, 0.75f * line_height)) {
            const auto left = static_cast<size_t>(
                std::count_if(cores.begin(), cores.end(), [&](const Interval& c) { return c.high <= gap.low; }));
            if (left >= 2 && cores.size() - left >= 2 && gap.low > own.low && gap.high < own.high &&
                gap.high - gap.low > best.high - best.low) {
                best = gap;
            }
        }
        if (best.high > best.low) {
            const float pad = 0.5f * line_height;
            crossings.push_back({i, cv::Rect2f(best.low - pad, line.y0, best.high - best.low + 2.0f * pad,
                                               line.height())});
        }
    }
    return crossings;
}

std::pair<std::vector<cv::Point2f>, std::vector<cv::Point2f>> split_box(const std::vector<cv::Point2f>& box,
                                                                        bool quarter, float x) {
    if (box.size() != 4) {
        throw std::invalid_argument("split_box: a box has four corners, got " + std::to_string(box.size()));
    }
    const auto to_frame = [&](const cv::Point2f& p) { return quarter ? cv::Point2f(p.y, -p.x) : p; };
    const auto to_image = [&](const cv::Point2f& p) { return quarter ? cv::Point2f(-p.y, p.x) : p; };
    std::vector<cv::Point2f> corners;
    for (const cv::Point2f& p : box) {
        corners.push_back(to_frame(p));
    }
    // The two opposite edges that run most along the lines, each from its lower x.
    const auto along = [&](size_t k) {
        const cv::Point2f d = corners[(k + 1) % 4] - corners[k];
        return std::fabs(d.x) - std::fabs(d.y);
    };
    const size_t first = along(0) + along(2) >= along(1) + along(3) ? 0 : 1;
    std::pair<cv::Point2f, cv::Point2f> edges[2];
    for (size_t e = 0; e < 2; ++e) {
        cv::Point2f a = corners[first + 2 * e];
        cv::Point2f b = corners[(first + 2 * e + 1) % 4];
        if (a.x > b.x) {
            std::swap(a, b);
        }
        edges[e] = {a, b};
    }
    const auto at = [&](const std::pair<cv::Point2f, cv::Point2f>& edge) {
        const float span = edge.second.x - edge.first.x;
        const float t = span > 0.0f ? std::clamp((x - edge.first.x) / span, 0.0f, 1.0f) : 0.5f;
        return edge.first + t * (edge.second - edge.first);
    };
    const cv::Point2f cut0 = at(edges[0]);
    const cv::Point2f cut1 = at(edges[1]);
    std::vector<cv::Point2f> before = {edges[0].first, cut0, cut1, edges[1].first};
    std::vector<cv::Point2f> after = {cut0, edges[0].second, edges[1].second, cut1};
    for (auto* part : {&before, &after}) {
        for (cv::Point2f& p : *part) {
            p = to_image(p);
        }
        *part = box_corner_order(*part);
    }
    return {before, after};
}

ReadingOrder reading_order(const std::vector<std::vector<cv::Point2f>>& boxes, int page_angle,
                           std::vector<bool> blank) {
    if (page_angle != 0 && page_angle != 90 && page_angle != 180 && page_angle != 270) {
        throw std::invalid_argument("reading_order: the page angle must be 0, 90, 180 or 270, got " +
                                    std::to_string(page_angle));
    }
    if (blank.empty()) {
        blank.assign(boxes.size(), false);
    } else if (blank.size() != boxes.size()) {
        throw std::invalid_argument("reading_order: " + std::to_string(blank.size()) + " blank flags for " +
                                    std::to_string(boxes.size()) + " boxes");
    }
    std::vector<Rect> pieces;
    pieces.reserve(boxes.size());
    std::vector<float> heights;
    for (const auto& box : boxes) {
        if (box.size() != 4) {
            throw std::invalid_argument("reading_order: a box has four corners, got " + std::to_string(box.size()));
        }
        for (const cv::Point2f& p : box) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
                throw std::invalid_argument("reading_order: box corner is not finite: (" + std::to_string(p.x) +
                                            ", " + std::to_string(p.y) + ")");
            }
        }
        pieces.push_back(upright_bounds(box, page_angle));
        heights.push_back(pieces.back().height());
    }
    ReadingOrder result;
    if (boxes.empty()) {
        return result;
    }

    const float line_height = std::max(1.0f, median(heights));
    // A speck much smaller than a line (a stray colon or dot of noise) shapes
    // the layout no more than a box read as nothing.
    for (size_t i = 0; i < pieces.size(); ++i) {
        blank[i] = blank[i] || (pieces[i].height() < 0.5f * line_height && pieces[i].width() < line_height);
    }
    Arranger arranger(join_lines(pieces, blank, line_height), line_height);
    const std::vector<Block> blocks = arranger.page();

    // Block and paragraph of every box, and the order the blocks give.
    std::vector<int> block_of(boxes.size());
    std::vector<int> paragraph_of(boxes.size());
    std::vector<size_t> order;
    int paragraph = -1;
    for (size_t b = 0; b < blocks.size(); ++b) {
        const Block& block = blocks[b];
        const std::vector<bool> starts = arranger.paragraph_starts(block);
        for (size_t r = 0; r < block.rows.size(); ++r) {
            if (starts[r]) {
                ++paragraph;
            }
            for (size_t s : block.rows[r]) {
                for (size_t piece : arranger.segment(s).pieces) {
                    block_of[piece] = static_cast<int>(b);
                    paragraph_of[piece] = paragraph;
                    order.push_back(piece);
                }
            }
        }
    }

    if (page_angle == 0 && !arranger.columns) {
        // One upright column: the order pages have always been read in.
        order = sort_polygon_order(boxes);
    }
    // Numbers follow the order, even where sort_polygon's line pass lets a
    // box of the next paragraph come first.
    std::vector<int> block_number(blocks.size(), -1);
    std::vector<int> paragraph_number(static_cast<size_t>(paragraph + 1), -1);
    int blocks_seen = 0;
    int paragraphs_seen = 0;
    for (size_t i : order) {
        int& b = block_number[static_cast<size_t>(block_of[i])];
        if (b < 0) {
            b = blocks_seen++;
        }
        int& p = paragraph_number[static_cast<size_t>(paragraph_of[i])];
        if (p < 0) {
            p = paragraphs_seen++;
        }
        result.block.push_back(b);
        result.paragraph.push_back(p);
    }
    result.order = std::move(order);
    return result;
}

}  // namespace lumo
