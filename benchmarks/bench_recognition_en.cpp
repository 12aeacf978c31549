// Orientation classification and English recognition of 30 strips, per strip,
// split into our preprocessing, the network and our decoding.
//
// Build (a build folder of its own, next to build/):
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DONNXRUNTIME_ROOT=$PWD/.cache/onnxruntime
//         -DPython_EXECUTABLE=/usr/bin/python3 -DLUMO_BUILD_BENCHMARKS=ON -DLUMO_BUILD_TESTS=OFF
//         -DLUMO_BUILD_PYTHON=OFF   (one command)
//   cmake --build build-bench -j2 --target bench_recognition_en
// Run:
//   build-bench/benchmarks/bench_recognition_en [--weights DIR] [--reps N] [--strips N] [--per-strip 1]
//
// --weights    folder with classification.onnx and recognition.onnx (default:
//              weights/ of the repository, else the contract models, written
//              into the build folder; "contract" forces those)
// --reps       timed repetitions (default 7); every figure is a median over them
// --strips     number of strips (default 30)
// --per-strip  1 to print one row per strip as well
//
// The strips are black rendered words on white, heights 20-60 pixels, aspect
// ratios spread evenly on a log scale from 2 to 25. They go through the stages
// as the engine feeds them: sorted by aspect ratio, batches of up to six, the
// English batch width taken from its widest strip.
//
// How the time is split, for each stage, all through the stages' own code:
//   batching        strip_batches: the order by aspect ratio cut into batches
//   batch inputs    Classification::batch_input / RecognitionEn::batch_input
//                   (preprocess_single of every strip and the concatenation)
//   decoding        CTCDecoder::decode_single on each strip's rows of the output
//   network         the whole operator() call minus the three above (so it
//                   also holds tensor wrapping, the classifier's softmax and
//                   rotation, all tiny)
// The per-strip table times preprocess_single on each strip alone.
// As a cross-check, raw Ort::Session runs (default options, as the stages
// open theirs) on the same batch tensors are timed too. On a loaded machine
// the two network figures differ by the noise of the runs.
// "our code" = batching + batch inputs + decoding, all measured directly.
#include "bench_common.hpp"

#include "lumo/classification.hpp"
#include "lumo/ctc_decoder.hpp"
#include "runtime/model_session.hpp"
#include "lumo/recognition_en.hpp"
#include "batching/strip_batches.hpp"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <iostream>
#include <random>

namespace {

constexpr int block_height = 48;
constexpr int classifier_width = 192;

// A strip `height` high and about `ratio` times as wide, filled with words.
cv::Mat rendered_strip(int height, float ratio, std::mt19937& rng) {
    const int width = std::max(1, static_cast<int>(std::lround(height * ratio)));
    cv::Mat strip(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
    const double scale = 0.6 * height / 22.0;
    const int thickness = std::max(1, static_cast<int>(std::lround(scale * 1.6)));
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uniform_int_distribution<size_t> letter(0, letters.size() - 1);
    std::uniform_int_distribution<int> word_length(2, 8);
    int baseline = 0;
    const int text_height = cv::getTextSize("Ag", cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline).height;
    const int y = (height + text_height) / 2;
    int x = std::max(1, height / 6);
    while (true) {
        std::string word;
        for (int k = word_length(rng); k > 0; --k) {
            word += letters[letter(rng)];
        }
        const cv::Size size = cv::getTextSize(word, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
        if (x + size.width > width - height / 6) {
            if (x == std::max(1, height / 6)) {  // a strip too short for one word gets a letter
                cv::putText(strip, word.substr(0, 1), cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, scale,
                            cv::Scalar(0, 0, 0), thickness, cv::LINE_AA);
            }
            break;
        }
        cv::putText(strip, word, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0),
                    thickness, cv::LINE_AA);
        x += size.width + static_cast<int>(std::lround(0.5 * height));
    }
    return strip;
}

struct Batch {
    std::vector<size_t> members;  // strip indices
    int rec_width = 0;
    std::vector<float> cls_input;
    std::vector<float> rec_input;
    std::vector<float> rec_output;  // copy of the network output, [n, steps, classes]
    int steps = 0;
};

Ort::Value run(Ort::Session& session, const std::string& input_name, std::vector<float>& buffer,
              const std::vector<int64_t>& shape) {
    static const Ort::MemoryInfo memory = lumo::runtime::cpu_memory();
    Ort::Value tensor = lumo::runtime::tensor_over(memory, buffer, shape);
    return lumo::runtime::run(session, input_name, tensor, "output");
}

std::string us(double ms) { return bench::fixed(ms * 1000.0, 0); }

void print_split(const std::string& title, const std::vector<std::pair<std::string, double>>& ours,
                 double whole, double raw_network, size_t strips) {
    std::cout << title << '\n';
    bench::Table table({"part", "all strips ms", "per strip ms", "share of whole"});
    auto add = [&](const std::string& name, double ms) {
        table.add({name, bench::fixed(ms, 3), bench::fixed(ms / strips, 3), bench::fixed(100.0 * ms / whole, 1) + " %"});
    };
    double own = 0.0;
    for (const auto& [name, ms] : ours) {
        add(name, ms);
        own += ms;
    }
    add("network (whole - the above)", whole - own);
    add("whole operator() call", whole);
    add("our code (the measured parts)", own);
    add("cross-check: raw session runs", raw_network);
    table.print(std::cout);
    std::cout << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Options options(argc, argv);
    if (options.help) {
        std::cout << "bench_recognition_en [--weights DIR] [--reps N] [--strips N] [--per-strip 1]\n";
        return 0;
    }
    const int reps = options.get_int("--reps", 7);
    const int strip_count = options.get_int("--strips", 30);
    const bool per_strip = options.get_int("--per-strip", 0) != 0;
    const bench::Weights weights = bench::choose_weights(options, {"classification.onnx", "recognition.onnx"});
    std::cout << bench::machine_line() << '\n'
              << "figures: medians of " << reps << " timed runs after one warm-up run\n\n";

    std::mt19937 rng(5);
    std::uniform_int_distribution<int> height_of(20, 60);
    std::vector<cv::Mat> strips;
    for (int i = 0; i < strip_count; ++i) {
        const float ratio = 2.0f * std::pow(12.5f, strip_count > 1 ? static_cast<float>(i) / (strip_count - 1) : 0.0f);
        cv::Mat strip = rendered_strip(height_of(rng), ratio, rng);
        strips.push_back(strip);
    }

    const std::string cls_path = weights.dir + "/classification.onnx";
    const std::string rec_path = weights.dir + "/recognition.onnx";
    lumo::Classification classification(cls_path);
    lumo::RecognitionEn recognition(rec_path);
    // Over the model's own table, as the recogniser reads it.
    const lumo::CTCDecoder decoder(recognition.classes());

    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench_recognition_en");
    Ort::Session cls_session = lumo::runtime::open_session(env, cls_path);
    Ort::Session rec_session = lumo::runtime::open_session(env, rec_path);
    const std::string cls_input = lumo::runtime::input_name(cls_session, 0);
    const std::string rec_input = lumo::runtime::input_name(rec_session, 0);

    // Batches as the stages form them.
    std::vector<Batch> batches;
    std::vector<size_t> batch_of(strips.size());
    for (const std::vector<size_t>& members : lumo::strip_batches(strips)) {
        Batch batch;
        batch.members = members;
        for (size_t index : members) {
            batch_of[index] = batches.size();
        }
        batch.rec_width = recognition.batch_width(strips, members);
        batch.cls_input = lumo::Classification::batch_input(strips, members);
        batch.rec_input = recognition.batch_input(strips, members, batch.rec_width);
        batches.push_back(std::move(batch));
    }

    const size_t n_strips = strips.size();
    std::vector<double> ordering, cls_assembly, rec_assembly;
    std::vector<std::vector<double>> cls_pre(n_strips), rec_pre(n_strips), ctc(n_strips);
    std::vector<std::vector<double>> cls_net(batches.size()), rec_net(batches.size());
    std::vector<double> cls_whole, rec_whole;
    std::vector<std::string> texts(n_strips);

    for (int rep = -1; rep < reps; ++rep) {  // rep -1 warms up
        const bool keep = rep >= 0;
        for (size_t i = 0; i < n_strips; ++i) {
            const double a = bench::time_ms([&] {
                volatile float v = lumo::Classification::preprocess_single(strips[i])[0];
                (void)v;
            });
            const double b = bench::time_ms([&] {
                volatile float v = recognition.preprocess_single(strips[i], batches[batch_of[i]].rec_width)[0];
                (void)v;
            });
            if (keep) {
                cls_pre[i].push_back(a);
                rec_pre[i].push_back(b);
            }
        }
        for (size_t b = 0; b < batches.size(); ++b) {
            Batch& batch = batches[b];
            const int64_t n = static_cast<int64_t>(batch.members.size());
            const double c = bench::time_ms([&] {
                run(cls_session, cls_input, batch.cls_input, {n, 3, block_height, classifier_width});
            });
            Ort::Value out{nullptr};
            const double r = bench::time_ms([&] {
                out = run(rec_session, rec_input, batch.rec_input, {n, 3, block_height, batch.rec_width});
            });
            if (keep) {
                cls_net[b].push_back(c);
                rec_net[b].push_back(r);
            }
            const lumo::runtime::FloatOutput scores = lumo::runtime::float_output(out, "RecognitionEn", "output");
            batch.steps = static_cast<int>(scores.shape[1]);
            batch.rec_output.assign(scores.data, scores.data + scores.count);
        }
        for (size_t i = 0; i < n_strips; ++i) {
            const Batch& batch = batches[batch_of[i]];
            const size_t slot = std::find(batch.members.begin(), batch.members.end(), i) - batch.members.begin();
            const float* rows = batch.rec_output.data() + slot * batch.steps * decoder.classes();
            const double d = bench::time_ms([&] { texts[i] = decoder.decode_single(rows, batch.steps).first; });
            if (keep) {
                ctc[i].push_back(d);
            }
        }
        const double o = bench::time_ms([&] {
            volatile size_t count = lumo::strip_batches(strips).size();
            (void)count;
        });
        const double ca = bench::time_ms([&] {
            for (const Batch& batch : batches) {
                volatile float v = lumo::Classification::batch_input(strips, batch.members)[0];
                (void)v;
            }
        });
        const double ra = bench::time_ms([&] {
            for (const Batch& batch : batches) {
                volatile float v = recognition.batch_input(strips, batch.members, batch.rec_width)[0];
                (void)v;
            }
        });
        if (keep) {
            ordering.push_back(o);
            cls_assembly.push_back(ca);
            rec_assembly.push_back(ra);
        }
        std::vector<cv::Mat> copies;
        for (const cv::Mat& strip : strips) {
            copies.push_back(strip.clone());
        }
        const double cw = bench::time_ms([&] { classification(copies); });
        const double rw = bench::time_ms([&] { recognition(strips); });
        if (keep) {
            cls_whole.push_back(cw);
            rec_whole.push_back(rw);
        }
    }

    auto sum_of_medians = [](const std::vector<std::vector<double>>& samples) {
        double sum = 0.0;
        for (const auto& s : samples) {
            sum += bench::median(s);
        }
        return sum;
    };

    if (per_strip) {
        bench::Table table({"strip", "h x w", "ratio", "batch", "rec width", "cls pre us", "rec pre us", "steps",
                            "ctc us", "text"});
        for (size_t i = 0; i < n_strips; ++i) {
            const Batch& batch = batches[batch_of[i]];
            table.add({std::to_string(i), std::to_string(strips[i].rows) + " x " + std::to_string(strips[i].cols),
                       bench::fixed(static_cast<double>(strips[i].cols) / strips[i].rows, 1),
                       std::to_string(batch_of[i]), std::to_string(batch.rec_width), us(bench::median(cls_pre[i])),
                       us(bench::median(rec_pre[i])), std::to_string(batch.steps), us(bench::median(ctc[i])),
                       texts[i].substr(0, 24)});
        }
        table.print(std::cout);
        std::cout << '\n';
    }

    bench::Table batch_table({"batch", "strips", "ratios", "rec width", "steps", "cls net ms", "rec net ms"});
    for (size_t b = 0; b < batches.size(); ++b) {
        const Batch& batch = batches[b];
        const cv::Mat& first = strips[batch.members.front()];
        const cv::Mat& last = strips[batch.members.back()];
        batch_table.add({std::to_string(b), std::to_string(batch.members.size()),
                         bench::fixed(static_cast<double>(first.cols) / first.rows, 1) + "-" +
                             bench::fixed(static_cast<double>(last.cols) / last.rows, 1),
                         std::to_string(batch.rec_width), std::to_string(batch.steps),
                         bench::fixed(bench::median(cls_net[b]), 3), bench::fixed(bench::median(rec_net[b]), 3)});
    }
    std::cout << n_strips << " strips, heights 20-60, ratios 2-25, in " << batches.size()
              << " batches (network times: raw sessions)\n";
    batch_table.print(std::cout);
    std::cout << '\n';

    const double cls_all = bench::median(cls_whole);
    print_split("Classification (" + std::to_string(n_strips) + " strips)",
                {{"batching (strip_batches)", bench::median(ordering)},
                 {"batch inputs (batch_input)", bench::median(cls_assembly)}},
                cls_all, sum_of_medians(cls_net), n_strips);

    const double rec_all = bench::median(rec_whole);
    print_split("English recognition (" + std::to_string(n_strips) + " strips)",
                {{"batching (strip_batches)", bench::median(ordering)},
                 {"batch inputs (batch_input)", bench::median(rec_assembly)},
                 {"decoding (CTCDecoder::decode_single)", sum_of_medians(ctc)}},
                rec_all, sum_of_medians(rec_net), n_strips);

    std::cout << bench::machine_line() << '\n';
    return 0;
}
