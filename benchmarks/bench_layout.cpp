// Layout timings: the reading order of pages of boxes, without any model.
//
// Build: as the other programs (README.md here), target bench_layout.
// Run:
//   build-bench/benchmarks/bench_layout [--reps N] [--lines N]
//
// --reps   timed repetitions per page kind (default 200); medians are printed
// --lines  text lines per page (default 60)
//
// Pages of `lines` lines, 1240 x 1754 pixels (A4 at 150 dpi): one column;
// two columns; three columns under a running head and over a page number; an
// index (two columns, each entry with its page number split off); and the
// two-column page turned a quarter. Each is timed as the engine runs it:
// quarter_turns, gutter_crossings (no box crosses a gutter on these pages),
// then reading_order.
#include "bench_common.hpp"

#include "lumo/layout.hpp"

#include <iostream>
#include <random>

namespace {

using Box = std::vector<cv::Point2f>;

Box rect_box(float x, float y, float w, float h) { return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}; }

// `lines` lines spread over `columns` columns; every `split`th line (0: none)
// is two pieces, the second a short one far to the right (a page number).
std::vector<Box> page(int lines, int columns, int split, bool head, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float gutter = 50.0f;
    const float width = (1060.0f - gutter * (columns - 1)) / columns;
    const int per_column = (lines + columns - 1) / columns;
    std::vector<Box> boxes;
    if (head) {
        boxes.push_back(rect_box(90, 40, 300, 30));
        boxes.push_back(rect_box(1100, 1660, 40, 30));
    }
    for (int i = 0; i < lines; ++i) {
        const int c = i / per_column;
        const int k = i % per_column;
        const float x = 90.0f + c * (width + gutter);
        const float y = 120.0f + 40.0f * k + (k / 8) * 20.0f;
        const float w = width * (k % 8 == 7 ? 0.4f + 0.4f * unit(rng) : 0.97f + 0.03f * unit(rng));
        if (split > 0 && i % split == 0) {
            boxes.push_back(rect_box(x, y + 2.0f * unit(rng), 0.6f * w, 30));
            boxes.push_back(rect_box(x + width - 40.0f, y, 40, 30));
        } else {
            boxes.push_back(rect_box(x, y + 2.0f * unit(rng), w, 30));
        }
    }
    return boxes;
}

std::vector<Box> turned_quarter(const std::vector<Box>& boxes) {
    std::vector<Box> turned;
    for (const Box& box : boxes) {
        const float x0 = 1754.0f - box[2].y, x1 = 1754.0f - box[0].y;
        turned.push_back({{x0, box[0].x}, {x1, box[0].x}, {x1, box[2].x}, {x0, box[2].x}});
    }
    return turned;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Options options(argc, argv);
    if (options.help) {
        std::cout << "bench_layout [--reps N] [--lines N]\n";
        return 0;
    }
    const int reps = options.get_int("--reps", 200);
    const int lines = options.get_int("--lines", 60);
    std::cout << bench::machine_line() << '\n' << "pages of " << lines << " lines, " << reps << " repetitions\n\n";

    struct Kind {
        std::string name;
        std::vector<Box> boxes;
    };
    const std::vector<Box> two = page(lines, 2, 0, false, 2);
    const std::vector<Kind> kinds = {
        {"one column", page(lines, 1, 0, false, 1)},
        {"two columns", two},
        {"three columns, head and foot", page(lines, 3, 0, true, 3)},
        {"index (every line split)", page(lines, 2, 1, false, 4)},
        {"two columns turned a quarter", turned_quarter(two)},
    };
    bench::Table table({"page", "boxes", "median ms", "min ms"});
    for (const Kind& kind : kinds) {
        size_t sink = 0;
        const std::vector<double> samples = bench::samples_ms(reps, 10, [&] {
            const lumo::QuarterTurns quarter = lumo::quarter_turns(kind.boxes);
            sink += lumo::gutter_crossings(kind.boxes, quarter.page).size();
            const std::vector<bool> upside_down(kind.boxes.size(), false);
            sink += lumo::reading_order(kind.boxes, lumo::page_angle(quarter.page, upside_down)).order.size();
        });
        if (sink != kind.boxes.size() * static_cast<size_t>(reps + 10)) {
            std::cerr << "reading order lost boxes on " << kind.name << '\n';
            return 1;
        }
        table.add({kind.name, std::to_string(kind.boxes.size()), bench::fixed(bench::median(samples), 3),
                   bench::fixed(bench::minimum(samples), 3)});
    }
    table.print(std::cout);
    std::cout << '\n' << bench::machine_line() << '\n';
    return 0;
}
