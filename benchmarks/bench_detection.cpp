// Detection timings: box extraction on a synthetic map, and each step of one
// detection run on a rendered page.
//
// Build (a build folder of its own, next to build/):
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DONNXRUNTIME_ROOT=$PWD/.cache/onnxruntime
//         -DPython_EXECUTABLE=/usr/bin/python3 -DLUMO_BUILD_BENCHMARKS=ON -DLUMO_BUILD_TESTS=OFF
//         -DLUMO_BUILD_PYTHON=OFF   (one command)
//   cmake --build build-bench -j2 --target bench_detection
// Run:
//   build-bench/benchmarks/bench_detection [--weights DIR] [--reps N] [--blobs N]
//
// --weights  folder with detection.onnx (default: weights/ of the repository,
//            else the contract models, written into the build folder;
//            "contract" forces those)
// --reps     timed repetitions of each measurement (default 15); medians are printed
// --blobs    text blobs on the synthetic map (default 300)
//
// (a) A 960 x 960 probability map with text-line blobs (0.95 inside, soft
//     edges, a few slightly turned), its bitmap made as the detector makes it
//     (above 0.8, times 255): time of boxes_from_bitmap then filter_polygon,
//     with its parts (findContours, get_min_boxes, box_score, inflate_paths)
//     timed alone for reference.
// (b) A 1280 x 960 page of rendered text lines: resize, normalisation into
//     the planar buffer (the loop of Detection::operator(), copied here to be
//     timed alone), the network run (a raw Ort::Session on the same tensor),
//     thresholding, box extraction on the network's map, and the whole
//     Detection::operator() on the page. The steps are timed in turn within
//     each repetition, so that changes of load hit them alike.
#include "bench_common.hpp"

#include "lumo/detection.hpp"
#include "runtime/model_session.hpp"
#include "detection/polygon_offset.hpp"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <iostream>
#include <random>

namespace {

constexpr float pixel_threshold = 0.8f;

// A map of about `blobs` text lines laid out in a grid of cells, one line per
// cell: heights 8-20, lengths 24-88 map pixels, one in five turned by up to 6 degrees.
cv::Mat synthetic_map(int size, int blobs, unsigned seed) {
    cv::Mat map(size, size, CV_32F, cv::Scalar(0.02f));
    std::mt19937 rng(seed);
    const int columns = 10;
    const int rows = (blobs + columns - 1) / columns;
    const int cell_w = size / columns;
    const int cell_h = size / rows;
    std::uniform_int_distribution<int> height_of(8, std::min(20, cell_h - 6));
    std::uniform_int_distribution<int> length_of(24, cell_w - 8);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < blobs; ++i) {
        const int r = i / columns;
        const int c = i % columns;
        const float h = static_cast<float>(height_of(rng));
        const float w = static_cast<float>(length_of(rng));
        const float cx = c * cell_w + cell_w / 2.0f + (unit(rng) - 0.5f) * (cell_w - w - 6);
        const float cy = r * cell_h + cell_h / 2.0f + (unit(rng) - 0.5f) * (cell_h - h - 6) * 0.5f;
        const float angle = i % 5 == 0 ? (unit(rng) - 0.5f) * 12.0f : 0.0f;
        cv::Point2f corners[4];
        cv::RotatedRect(cv::Point2f(cx, cy), cv::Size2f(w, h), angle).points(corners);
        std::vector<cv::Point> polygon;
        for (const cv::Point2f& p : corners) {
            polygon.emplace_back(cvRound(p.x), cvRound(p.y));
        }
        cv::fillConvexPoly(map, polygon, cv::Scalar(0.95f), cv::LINE_8);
    }
    cv::GaussianBlur(map, map, cv::Size(3, 3), 0.0);
    return map;
}

cv::Mat bitmap_of(const cv::Mat& pred) {
    cv::Mat bitmap;
    cv::threshold(pred, bitmap, pixel_threshold, 1.0, cv::THRESH_BINARY);
    bitmap.convertTo(bitmap, CV_8U, 255.0, 0.0);
    return bitmap;
}

// Black text lines on white, red-green-blue: 28 lines of words of 2-9
// letters, heights and gaps varying like a printed page.
cv::Mat rendered_page(int width, int height, unsigned seed) {
    cv::Mat page(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> word_length(2, 9);
    std::uniform_real_distribution<double> scale_of(0.7, 1.1);
    int y = 40;
    while (y < height - 20) {
        const double scale = scale_of(rng);
        int x = 40 + static_cast<int>(rng() % 60);
        const int line_end = width - 40 - static_cast<int>(rng() % 400);
        while (true) {
            std::string word;
            for (int k = word_length(rng); k > 0; --k) {
                word += static_cast<char>(letter(rng));
            }
            int baseline = 0;
            const cv::Size size = cv::getTextSize(word, cv::FONT_HERSHEY_SIMPLEX, scale, 2, &baseline);
            if (x + size.width > line_end) {
                break;
            }
            cv::putText(page, word, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), 2,
                        cv::LINE_AA);
            x += size.width + static_cast<int>(18 * scale);
        }
        y += static_cast<int>(34 * scale);
    }
    return page;
}

struct Row {
    std::string name;
    std::vector<double> samples;
};

void print_rows(const std::vector<Row>& rows, const std::string& total_name, double total_median) {
    bench::Table table({"step", "median ms", "min ms", "share of " + total_name});
    for (const Row& row : rows) {
        const double med = bench::median(row.samples);
        table.add({row.name, bench::fixed(med, 3), bench::fixed(bench::minimum(row.samples), 3),
                   total_median > 0 ? bench::fixed(100.0 * med / total_median, 1) + " %" : "-"});
    }
    table.print(std::cout);
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Options options(argc, argv);
    if (options.help) {
        std::cout << "bench_detection [--weights DIR] [--reps N] [--blobs N]\n";
        return 0;
    }
    const int reps = options.get_int("--reps", 15);
    const int blobs = options.get_int("--blobs", 300);
    const bench::Weights weights = bench::choose_weights(options, {"detection.onnx"});
    const std::string model_path = weights.dir + "/detection.onnx";
    std::cout << bench::machine_line() << '\n'
              << "figures: median and minimum of " << reps << " timed runs after warm-up\n\n";

    lumo::Detection detection(model_path);

    // (a) Box extraction on a synthetic 960 x 960 map.
    {
        const cv::Mat pred = synthetic_map(960, blobs, 7);
        const cv::Mat bitmap = bitmap_of(pred);
        std::vector<std::vector<cv::Point>> contours;
        cv::Mat scratch = bitmap.clone();
        cv::findContours(scratch, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
        const auto boxes = detection.boxes_from_bitmap(pred, bitmap, 960, 960);
        const auto kept = detection.filter_polygon(boxes, 960, 960);

        std::vector<Row> rows;
        rows.push_back({"findContours alone", bench::samples_ms(reps, 2, [&] {
                            std::vector<std::vector<cv::Point>> found;
                            cv::Mat copy = bitmap.clone();
                            cv::findContours(copy, found, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
                        })});
        // The parts of boxes_from_bitmap, each over all contours of the map.
        rows.push_back({"  get_min_boxes over all contours", bench::samples_ms(reps, 2, [&] {
                            float sides = 0.0f;
                            for (const auto& contour : contours) {
                                sides += lumo::Detection::get_min_boxes(contour).second;
                            }
                            volatile float v = sides;
                            (void)v;
                        })});
        rows.push_back({"  box_score over all contours", bench::samples_ms(reps, 2, [&] {
                            float scores = 0.0f;
                            for (const auto& contour : contours) {
                                scores += lumo::Detection::box_score(pred, contour);
                            }
                            volatile float v = scores;
                            (void)v;
                        })});
        std::vector<lumo::PathD> rectangles;
        std::vector<double> deltas;
        for (const auto& contour : contours) {
            const auto corners = lumo::Detection::get_min_boxes(contour).first;
            lumo::PathD path;
            double twice_area = 0.0;
            double perimeter = 0.0;
            for (size_t k = 0; k < 4; ++k) {
                path.emplace_back(corners[k].x, corners[k].y);
                const cv::Point2f& a = corners[k];
                const cv::Point2f& b = corners[(k + 1) % 4];
                twice_area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
                perimeter += std::hypot(b.x - a.x, b.y - a.y);
            }
            rectangles.push_back(path);
            deltas.push_back(std::fabs(twice_area) / 2.0 / perimeter * 1.5);
        }
        rows.push_back({"  inflate_paths over all contours", bench::samples_ms(reps, 2, [&] {
                            size_t points = 0;
                            for (size_t k = 0; k < rectangles.size(); ++k) {
                                const lumo::PathsD grown = lumo::inflate_paths({rectangles[k]}, deltas[k]);
                                points += grown.empty() ? 0 : grown[0].size();
                            }
                            volatile size_t v = points;
                            (void)v;
                        })});
        rows.push_back({"boxes_from_bitmap", bench::samples_ms(reps, 2, [&] {
                            volatile size_t n = detection.boxes_from_bitmap(pred, bitmap, 960, 960).size();
                            (void)n;
                        })});
        rows.push_back({"filter_polygon", bench::samples_ms(reps, 2, [&] {
                            volatile size_t n = detection.filter_polygon(boxes, 960, 960).size();
                            (void)n;
                        })});
        rows.push_back({"boxes_from_bitmap + filter_polygon", bench::samples_ms(reps, 2, [&] {
                            const auto found = detection.boxes_from_bitmap(pred, bitmap, 960, 960);
                            volatile size_t n = detection.filter_polygon(found, 960, 960).size();
                            (void)n;
                        })});
        std::cout << "(a) box extraction, synthetic 960 x 960 map: " << blobs << " blobs drawn, "
                  << contours.size() << " contours, " << boxes.size() << " boxes, " << kept.size()
                  << " kept\n";
        print_rows(rows, "extraction", bench::median(rows.back().samples));
        std::cout << '\n';
    }

    // (b) One 1280 x 960 page, step by step.
    {
        const cv::Mat page = rendered_page(1280, 960, 11);
        const cv::Mat prepared = detection.resize(page);
        const cv::Size input_size = lumo::Detection::input_size(prepared.size());
        std::vector<float> input = detection.normalize(prepared);

        Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench_detection");
        Ort::Session session = lumo::runtime::open_session(env, model_path);
        const std::string input_name = lumo::runtime::input_name(session, 0);
        const Ort::MemoryInfo memory = lumo::runtime::cpu_memory();
        const std::vector<int64_t> shape = {1, 3, input_size.height, input_size.width};
        auto run_network = [&] {
            Ort::Value tensor = lumo::runtime::tensor_over(memory, input, shape);
            return lumo::runtime::run(session, input_name, tensor, "output");
        };
        Ort::Value output = run_network();
        const lumo::runtime::FloatOutput out = lumo::runtime::float_output(output, "Detection", "output");
        const cv::Mat pred(static_cast<int>(out.shape[2]), static_cast<int>(out.shape[3]), CV_32F, out.data);
        const cv::Mat bitmap = bitmap_of(pred);
        const size_t boxes_found = detection(page).size();

        std::vector<Row> rows = {
            {"resize to " + std::to_string(prepared.cols) + " x " + std::to_string(prepared.rows), {}},
            {"normalise + planar layout", {}},
            {"network run (raw session)", {}},
            {"threshold + bitmap", {}},
            {"box extraction (boxes_from_bitmap + filter_polygon)", {}},
        };
        const auto samples = bench::interleaved_ms(reps, 2, {
            [&] { volatile int r = detection.resize(page).rows; (void)r; },
            [&] { volatile float v = detection.normalize(prepared)[0]; (void)v; },
            [&] { run_network(); },
            [&] { volatile int r = bitmap_of(pred).rows; (void)r; },
            [&] {
                const auto found = detection.boxes_from_bitmap(pred, bitmap, page.cols, page.rows);
                volatile size_t n = detection.filter_polygon(found, page.rows, page.cols).size();
                (void)n;
            },
            [&] { volatile size_t n = detection(page).size(); (void)n; },
        });
        for (size_t i = 0; i + 1 < samples.size(); ++i) {
            rows[i].samples = samples[i];
        }
        const std::vector<double>& whole = samples.back();
        double steps_sum = 0.0;
        for (const Row& row : rows) {
            steps_sum += bench::median(row.samples);
        }
        rows.push_back({"sum of the steps", {steps_sum}});
        rows.push_back({"whole Detection::operator()", whole});

        std::cout << "(b) detection of a 1280 x 960 rendered page: network input " << input_size.width << " x "
                  << input_size.height << ", map " << pred.cols << " x " << pred.rows << ", " << boxes_found
                  << " boxes\n";
        print_rows(rows, "whole", bench::median(whole));
        const double network = bench::median(rows[2].samples);
        const double extraction = bench::median(rows[4].samples);
        std::cout << "\nbox extraction " << bench::fixed(extraction, 3) << " ms vs network run "
                  << bench::fixed(network, 3) << " ms: " << bench::fixed(100.0 * extraction / network, 1)
                  << " % of the network's time\n";
    }
    std::cout << '\n' << bench::machine_line() << '\n';
    return 0;
}
