// Vietnamese recognition per crop, split into the encoder run, the decoder
// runs and our own work: for decoders that emit N = 10, 40 and 128 characters
// (benchmark models), or with --lines on line crops read from a folder and a
// real model (default models/vi), with the texts read and their CER.
//
// Build (a build folder of its own, next to build/):
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DONNXRUNTIME_ROOT=$PWD/.cache/onnxruntime
//         -DPython_EXECUTABLE=/usr/bin/python3 -DLUMO_BUILD_BENCHMARKS=ON -DLUMO_BUILD_TESTS=OFF
//         -DLUMO_BUILD_PYTHON=OFF   (one command)
//   cmake --build build-bench -j2 --target bench_recognition_vi
// Run:
//   build-bench/benchmarks/bench_recognition_vi [--models DIR] [--reps N] [--tokens 10,40,128]
//                                              [--widths 512,256]
//   build-bench/benchmarks/bench_recognition_vi --lines DIR [--models models/vi] [--reps N] [--show 5]
//
// --models  folder written by make_vi_models.py (default: vi_models in the
//           build folder; the script is run with the configured Python when a
//           file is missing, which takes about half a minute)
// --reps    timed repetitions (default 7); figures are medians
// --tokens  characters the decoders emit before the end token
// --widths  network input widths of the crops (crops are 48 high and 1.5 times
//           as wide, so the recogniser resizes them to 32 x width)
// --lines   folder of line crops (PNG) with truth.txt, one "file<TAB>text" line
//           per crop (when truth.txt is missing, make_vi_lines.py is run with
//           the configured Python to write 30 lines there); the models are then
//           model_encoder.onnx, model_decoder.onnx and vocab.json of --models
//           (default: models/vi of the repository). Each crop is read, turned
//           from OpenCV's blue-green-red into the engine's red-green-blue and
//           recognised on its own, the crops in turn in every repetition; the
//           figures per line are medians, and the summary gives the median and
//           mean over the lines, characters decoded, time per character and
//           the CER (edit distance over code points / truth length).
// --show    lines whose text is printed next to the truth (default 5)
//
// The benchmark models (see make_vi_models.py) have the real contract and a realistic
// amount of work: a six-layer CNN encoder giving width / 8 memory positions
// of 256, and a 3-layer transformer decoder of width 256 over 230 tokens,
// biased so that greedy decoding emits exactly N characters, i.e. N + 1
// decoder runs with T = 1 .. N + 1 tokens fed.
//
// How the time is split, all through RecognitionVi's own steps: the whole
// call on one crop; RecognitionVi::preprocess; RecognitionVi::encode (the
// encoder, less the preprocessing it starts with); RecognitionVi::next_token
// for T = 1 .. N + 1 tokens (the decoder runs, less our choice of each
// token); and Vocab::decode of the tokens. "own (whole - nets)" is the whole
// call minus encoder and decoder; on a loaded machine the noise of the runs
// swamps it, so our own work is also measured directly: preprocessing,
// RecognitionVi::pick_token on a row of V scores once per decoder run (the
// per-step work around each run) and Vocab::decode.
#include "bench_common.hpp"

#include "lumo/recognition_vi.hpp"
#include "lumo/vocab.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <iostream>
#include <numeric>
#include <memory>
#include <random>

namespace {

constexpr int64_t start_token = 1;
constexpr int64_t end_token = 2;
constexpr int max_decoder_runs = 129;

cv::Mat rendered_crop(int height, int width, unsigned seed) {
    cv::Mat crop(height, width, CV_8UC3, cv::Scalar(250, 250, 245));
    std::mt19937 rng(seed);
    const std::string letters = "abcdeghiklmnopqrstuvxy";
    std::uniform_int_distribution<size_t> letter(0, letters.size() - 1);
    std::uniform_int_distribution<int> word_length(1, 6);
    const double scale = 0.6 * height / 22.0;
    int x = 6;
    while (true) {
        std::string word;
        for (int k = word_length(rng); k > 0; --k) {
            word += letters[letter(rng)];
        }
        int baseline = 0;
        const cv::Size size = cv::getTextSize(word, cv::FONT_HERSHEY_SIMPLEX, scale, 2, &baseline);
        if (x + size.width > width - 6) {
            break;
        }
        cv::putText(crop, word, cv::Point(x, (height + size.height) / 2), cv::FONT_HERSHEY_SIMPLEX, scale,
                    cv::Scalar(20, 20, 20), 2, cv::LINE_AA);
        x += size.width + height / 2;
    }
    return crop;
}

size_t code_points(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text) {
        count += (c & 0xC0) != 0x80;
    }
    return count;
}

struct DecoderRuns {
    double run_ms = 0.0;   // decoder runs: next_token less pick_token
    double step_ms = 0.0;  // our work around them: pick_token
    double last_ms = 0.0;  // the last next_token (T = N + 1)
    int runs = 0;
    std::vector<int32_t> ids;
};

// Greedy decoding step by step through RecognitionVi::next_token; the choice
// of each token is timed apart with pick_token on a row of scores of the
// decoder's width.
DecoderRuns decode_steps(lumo::RecognitionVi& recognition, Ort::Value& encoded, size_t vocab_size) {
    const std::vector<float> scores(vocab_size, 0.5f);
    DecoderRuns result;
    std::vector<int64_t> tokens = {start_token};
    for (int step = 0; step < max_decoder_runs; ++step) {
        if (std::find(tokens.begin(), tokens.end(), end_token) != tokens.end()) {
            break;
        }
        int64_t token = 0;
        const double ms = bench::time_ms([&] { token = recognition.next_token(tokens, encoded).first; });
        const double pick = bench::time_ms([&] {
            volatile int64_t picked = lumo::RecognitionVi::pick_token(scores.data(), scores.size()).first;
            (void)picked;
        });
        tokens.push_back(token);
        result.run_ms += ms - pick;
        result.step_ms += pick;
        result.last_ms = ms;
        ++result.runs;
    }
    result.ids.assign(tokens.begin(), tokens.end());
    return result;
}

// Code points of UTF-8 text (bytes that are not continuation bytes start one).
std::vector<uint32_t> code_point_list(const std::string& text) {
    std::vector<uint32_t> out;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80 && !out.empty()) {
            out.back() = (out.back() << 6) | (c & 0x3F);
        } else {
            out.push_back(c < 0x80 ? c : c < 0xE0 ? (c & 0x1F) : c < 0xF0 ? (c & 0x0F) : (c & 0x07));
        }
    }
    return out;
}

size_t edit_distance(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    std::vector<size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), size_t{0});
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

double mean(const std::vector<double>& values) {
    return values.empty() ? 0.0 : std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}

struct Line {
    std::string name;
    std::string truth;
    cv::Mat crop;  // red-green-blue, as the engine cuts it
    std::string text;
    float confidence = 0.0f;
    int net_width = 0;
    int runs = 0;
    std::vector<double> whole, encoder, decoder, preprocess, steps, vocab;
};

// --lines DIR: real model, crops read from DIR, each recognised on its own.
int run_lines(const bench::Options& options) {
    const std::string lines_dir = options.get("--lines", "");
    const std::string dir = options.get("--models", std::string(LUMO_SOURCE_DIR) + "/models/vi");
    const int reps = options.get_int("--reps", 7);
    const int show = options.get_int("--show", 5);
    const std::string encoder_path = dir + "/model_encoder.onnx";
    const std::string decoder_path = dir + "/model_decoder.onnx";
    const std::string vocab_path = dir + "/vocab.json";
    if (!bench::has_files(dir, {"model_encoder.onnx", "model_decoder.onnx", "vocab.json"})) {
        throw std::runtime_error("missing model_encoder.onnx, model_decoder.onnx or vocab.json in " + dir);
    }

    if (!bench::file_exists(lines_dir + "/truth.txt")) {
        bench::run_or_throw(std::string(LUMO_BENCH_PYTHON) + " " + LUMO_SOURCE_DIR + "/benchmarks/make_vi_lines.py " +
                            lines_dir);
    }
    std::vector<Line> lines;
    std::ifstream truth_file(lines_dir + "/truth.txt");
    if (!truth_file) {
        throw std::runtime_error("cannot open " + lines_dir + "/truth.txt");
    }
    for (std::string row; std::getline(truth_file, row);) {
        const size_t tab = row.find('\t');
        if (tab == std::string::npos) {
            continue;
        }
        Line line;
        line.name = row.substr(0, tab);
        line.truth = row.substr(tab + 1);
        const cv::Mat bgr = cv::imread(lines_dir + "/" + line.name, cv::IMREAD_COLOR);
        if (bgr.empty()) {
            throw std::runtime_error("cannot read " + lines_dir + "/" + line.name);
        }
        cv::cvtColor(bgr, line.crop, cv::COLOR_BGR2RGB);
        lines.push_back(std::move(line));
    }
    if (lines.empty()) {
        throw std::runtime_error("no lines in " + lines_dir + "/truth.txt");
    }

    std::cout << "models: " << dir << '\n'
              << "lines: " << lines.size() << " crops from " << lines_dir << '\n'
              << bench::machine_line() << " (2 cores shared with a training job: figures are medians)\n"
              << "figures: per line, medians of " << reps
              << " timed runs after one warm-up run, the lines in turn in every run\n\n";

    lumo::RecognitionVi recognition(encoder_path, decoder_path, vocab_path);
    const lumo::Vocab vocab(vocab_path);

    for (int rep = -1; rep < reps; ++rep) {
        for (Line& line : lines) {
            const std::vector<cv::Mat> crops = {line.crop};
            std::pair<std::vector<std::string>, std::vector<float>> result;
            const double w = bench::time_ms([&] { result = recognition(crops); });
            int height = 0;
            std::vector<float> image;
            const double p = bench::time_ms([&] { image = recognition.preprocess(line.crop, height, line.net_width); });
            Ort::Value encoded{nullptr};
            const double e = bench::time_ms([&] { encoded = recognition.encode(line.crop); }) - p;
            const DecoderRuns d = decode_steps(recognition, encoded, vocab.size());
            std::string raw_text;
            const double v = bench::time_ms([&] { raw_text = vocab.decode(d.ids); });
            line.text = result.first.at(0);
            line.confidence = result.second.at(0);
            line.runs = d.runs;
            if (raw_text != line.text) {
                std::cout << "warning: " << line.name << ": step by step read \"" << raw_text
                          << "\", RecognitionVi \"" << line.text << "\"\n";
            }
            if (rep >= 0) {
                line.whole.push_back(w);
                line.preprocess.push_back(p);
                line.encoder.push_back(e);
                line.decoder.push_back(d.run_ms);
                line.steps.push_back(d.step_ms);
                line.vocab.push_back(v);
            }
        }
    }

    bench::Table table({"line", "width", "truth chars", "chars", "runs", "whole ms", "encoder ms", "decoder ms",
                        "own (whole-nets)", "preproc ms", "steps ms", "decode ms", "own measured", "ms per char",
                        "errors"});
    std::vector<double> whole, encoder_ms, decoder_ms, own, measured, chars_list;
    size_t errors = 0;
    size_t truth_chars = 0;
    for (const Line& line : lines) {
        const double w = bench::median(line.whole);
        const double e = bench::median(line.encoder);
        const double d = bench::median(line.decoder);
        const double m = bench::median(line.preprocess) + bench::median(line.steps) + bench::median(line.vocab);
        const std::vector<uint32_t> truth = code_point_list(line.truth);
        const std::vector<uint32_t> read = code_point_list(line.text);
        const size_t distance = edit_distance(read, truth);
        errors += distance;
        truth_chars += truth.size();
        whole.push_back(w);
        encoder_ms.push_back(e);
        decoder_ms.push_back(d);
        own.push_back(w - e - d);
        measured.push_back(m);
        chars_list.push_back(static_cast<double>(read.size()));
        table.add({line.name, std::to_string(line.net_width), std::to_string(truth.size()),
                   std::to_string(read.size()), std::to_string(line.runs), bench::fixed(w, 2), bench::fixed(e, 2),
                   bench::fixed(d, 3), bench::fixed(w - e - d, 2), bench::fixed(bench::median(line.preprocess), 3),
                   bench::fixed(bench::median(line.steps), 3), bench::fixed(bench::median(line.vocab), 3),
                   bench::fixed(m, 3),
                   bench::fixed(read.empty() ? 0.0 : w / read.size(), 3), std::to_string(distance)});
    }

    std::cout << "texts read (first " << std::min<size_t>(show, lines.size()) << "):\n";
    for (size_t i = 0; i < lines.size() && i < static_cast<size_t>(std::max(show, 0)); ++i) {
        std::cout << "  " << lines[i].name << " truth: " << lines[i].truth << "\n  " << std::string(lines[i].name.size(), ' ')
                  << " read:  " << lines[i].text << "   (confidence " << bench::fixed(lines[i].confidence, 3) << ")\n";
    }

    std::cout << "\nRecognitionVi, one crop per call (width: network input width; runs: decoder runs; "
                 "own measured = preproc + steps + decode; errors: edit distance to the truth)\n";
    table.print(std::cout);

    const double total_chars = std::accumulate(chars_list.begin(), chars_list.end(), 0.0);
    const double per_char = std::accumulate(whole.begin(), whole.end(), 0.0) / total_chars;
    bench::Table summary({"over " + std::to_string(lines.size()) + " lines", "median", "mean"});
    summary.add({"whole ms per line", bench::fixed(bench::median(whole), 2), bench::fixed(mean(whole), 2)});
    summary.add({"  encoder run ms", bench::fixed(bench::median(encoder_ms), 2), bench::fixed(mean(encoder_ms), 2)});
    summary.add({"  decoder runs ms", bench::fixed(bench::median(decoder_ms), 3), bench::fixed(mean(decoder_ms), 3)});
    summary.add({"  own (whole - nets) ms", bench::fixed(bench::median(own), 2), bench::fixed(mean(own), 2)});
    summary.add({"  own measured ms", bench::fixed(bench::median(measured), 3), bench::fixed(mean(measured), 3)});
    summary.add({"characters decoded", bench::fixed(bench::median(chars_list), 1), bench::fixed(mean(chars_list), 1)});
    std::cout << '\n';
    summary.print(std::cout);
    std::cout << "\nms per character (sum of line medians / characters decoded): " << bench::fixed(per_char, 3)
              << "; a 40-character line at that rate: " << bench::fixed(40.0 * per_char, 1) << " ms\n"
              << "CER: " << errors << " edits / " << truth_chars << " truth characters = "
              << bench::fixed(100.0 * errors / std::max<size_t>(truth_chars, 1), 2) << " %\n\n"
              << bench::machine_line() << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Options options(argc, argv);
    if (options.help) {
        std::cout << "bench_recognition_vi [--models DIR] [--reps N] [--tokens 10,40,128] [--widths 512,256]\n"
                     "bench_recognition_vi --lines DIR [--models models/vi] [--reps N] [--show 5]\n";
        return 0;
    }
    if (!options.get("--lines", "").empty()) {
        return run_lines(options);
    }
    const int reps = options.get_int("--reps", 7);
    const std::vector<int> token_counts = options.get_ints("--tokens", {10, 40, 128});
    const std::vector<int> widths = options.get_ints("--widths", {512, 256});
    const std::string dir = options.get("--models", std::string(LUMO_BENCH_BINARY_DIR) + "/vi_models");

    bool complete = bench::has_files(dir, {"model_encoder.onnx", "vocab.json"});
    std::string token_list;
    for (int n : token_counts) {
        complete = complete && bench::file_exists(dir + "/model_decoder_n" + std::to_string(n) + ".onnx");
        token_list += " " + std::to_string(n);
    }
    if (!complete) {
        bench::run_or_throw(std::string(LUMO_BENCH_PYTHON) + " " + LUMO_SOURCE_DIR +
                            "/benchmarks/make_vi_models.py " + dir + " --tokens" + token_list);
    }
    std::cout << "models: benchmark encoder-decoder (random weights, realistic size) in " << dir << '\n'
              << bench::machine_line() << '\n'
              << "figures: medians of " << reps << " timed runs after one warm-up run\n\n";

    const std::string encoder_path = dir + "/model_encoder.onnx";
    const std::string vocab_path = dir + "/vocab.json";

    const lumo::Vocab vocab(vocab_path);
    bench::Table table({"width", "N", "runs", "whole ms", "encoder ms", "decoder ms", "per run ms", "T=N+1 ms",
                        "own (whole-nets)", "preproc ms", "steps ms", "decode ms", "own measured",
                        "own share", "ms per char"});
    for (int n : token_counts) {
        lumo::RecognitionVi recognition(encoder_path, dir + "/model_decoder_n" + std::to_string(n) + ".onnx",
                                        vocab_path);

        for (int width : widths) {
            const cv::Mat crop = rendered_crop(48, width * 3 / 2, static_cast<unsigned>(width));
            const std::vector<cv::Mat> crops = {crop};
            int height = 0;
            int net_width = 0;
            recognition.preprocess(crop, height, net_width);

            const auto [texts, confidences] = recognition(crops);
            if (code_points(texts[0]) != static_cast<size_t>(n)) {
                std::cout << "warning: N = " << n << " but " << code_points(texts[0]) << " characters decoded\n";
            }

            std::vector<double> whole, encoder_ms, decoder_ms, last_ms, preprocess_ms, step_ms, vocab_ms;
            int runs = 0;
            for (int rep = -1; rep < reps; ++rep) {
                const double w = bench::time_ms([&] { recognition(crops); });
                const double p = bench::time_ms([&] {
                    int h = 0, wd = 0;
                    volatile float v = recognition.preprocess(crop, h, wd)[0];
                    (void)v;
                });
                Ort::Value encoded{nullptr};
                const double e = bench::time_ms([&] { encoded = recognition.encode(crop); }) - p;
                const DecoderRuns d = decode_steps(recognition, encoded, vocab.size());
                const double v = bench::time_ms([&] {
                    volatile size_t length = vocab.decode(d.ids).size();
                    (void)length;
                });
                runs = d.runs;
                if (rep >= 0) {
                    whole.push_back(w);
                    preprocess_ms.push_back(p);
                    encoder_ms.push_back(e);
                    decoder_ms.push_back(d.run_ms);
                    last_ms.push_back(d.last_ms);
                    step_ms.push_back(d.step_ms);
                    vocab_ms.push_back(v);
                }
            }
            const double total = bench::median(whole);
            const double own = total - bench::median(encoder_ms) - bench::median(decoder_ms);
            const double measured = bench::median(preprocess_ms) + bench::median(step_ms) + bench::median(vocab_ms);
            table.add({std::to_string(net_width), std::to_string(n), std::to_string(runs), bench::fixed(total, 2),
                       bench::fixed(bench::median(encoder_ms), 2), bench::fixed(bench::median(decoder_ms), 2),
                       bench::fixed(bench::median(decoder_ms) / runs, 3), bench::fixed(bench::median(last_ms), 3),
                       bench::fixed(own, 2), bench::fixed(bench::median(preprocess_ms), 3),
                       bench::fixed(bench::median(step_ms), 3), bench::fixed(bench::median(vocab_ms), 3),
                       bench::fixed(measured, 3), bench::fixed(100.0 * measured / total, 2) + " %",
                       bench::fixed(total / n, 3)});
            std::cout << "width " << net_width << ", N = " << n << ": decoded " << code_points(texts[0])
                      << " characters, confidence " << bench::fixed(confidences[0], 3) << std::endl;
        }
    }
    std::cout << "\nRecognitionVi, one crop per call (width: network input width, a multiple of 10; "
                 "own measured = preproc + steps + decode; own share = own measured / whole)\n";
    table.print(std::cout);
    std::cout << '\n' << bench::machine_line() << '\n';
    return 0;
}
