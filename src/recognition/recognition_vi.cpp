/*
 * Reads strips with an encoder network followed by one of two ways of decoding, chosen by the
 * encoder's metadata. If its output is declared to be CTC scores, greedy_ctc reads them directly
 * and characters get positions; otherwise a decoder network is run token by token until the end
 * token or the step limit. Both ways yield ids of the same vocabulary, whose size has to match the
 * scores. read cuts wide strips, decodes the pieces one at a time, drops special tokens and joins
 * the pieces.
 */
#include "lumo/recognition_vi.hpp"

#include "lumo/ctc_decoder.hpp"

#include "recognition/word_gaps.hpp"
#include "runtime/model_session.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace lumo {

namespace {

constexpr int64_t start_token = 1;
constexpr int64_t end_token = 2;
constexpr int64_t last_special_token = 3;
// Strips more than this many times the network's input height are shrunk by area.
constexpr double shrink_limit = 1.5;

// The encoder's declaration that its "memory" holds CTC scores over the vocabulary.
constexpr const char* output_key = "encoder_output";
constexpr const char* ctc_scores = "ctc_scores";

// No declaration means that the decoder network does the reading. An unknown value throws, because
// falling back would feed the decoder an output of unknown meaning.
bool declares_ctc_scores(const Ort::Session& encoder, const std::string& path) {
    const std::optional<std::string> value = runtime::metadata_value(encoder, output_key);
    if (!value) {
        return false;
    }
    if (*value != ctc_scores) {
        throw std::runtime_error("RecognitionVi: encoder model " + path + " declares " + output_key + " \"" +
                                 *value + "\"; known: \"" + ctc_scores + "\"");
    }
    return true;
}

}  // namespace

RecognitionVi::RecognitionVi(const std::string& encoder_path, const std::string& decoder_path,
                             const std::string& vocab_path, int threads)
    : image_height(32),
      min_width(32),
      max_width(512),
      max_decode_steps(128),
      env(ORT_LOGGING_LEVEL_WARNING, "RecognitionVi"),
      encoder_session(runtime::open_session(env, encoder_path, threads)),
      decoder_session(runtime::open_session(env, decoder_path, threads)),
      vocab_path(vocab_path),
      vocab(vocab_path),
      encoder_input_name(runtime::input_name(encoder_session, 0)),
      tgt_input_name("tgt_inp"),
      memory_input_name("memory"),
      ctc_encoder(declares_ctc_scores(encoder_session, encoder_path)) {
    // A fixed vocabulary size is compared at load; one left open is not positive here and waits
    // for next_token, which sees the real shape.
    const std::vector<int64_t> scores = runtime::declared_output_shape(decoder_session, "output");
    if (scores.size() >= 3 && scores[2] > 0) {
        check_vocab_size(scores[2]);
    }
}

void RecognitionVi::check_vocab_size(int64_t scores_per_position) const {
    if (scores_per_position != static_cast<int64_t>(vocab.size())) {
        throw std::runtime_error("RecognitionVi: vocab file " + vocab_path + " holds " + std::to_string(vocab.size()) +
                                 " tokens, but the decoder model scores " + std::to_string(scores_per_position) +
                                 " per position");
    }
}

// Scales the width along with the height, truncates, rounds up to a multiple of 10 and then
// clamps. At target height 32 and bounds 32 to 512, a 101 x 20 strip gives 161.6, 161, then 170,
// while 1000 x 40 gives 800 and is held at 512. The clamp comes last, so a result at a bound need
// not be a multiple of 10.
std::pair<int, int> RecognitionVi::compute_size(int width, int height, int target_height, int min_width,
                                                int max_width) {
    const float scaled = static_cast<float>(target_height) * static_cast<float>(width) / static_cast<float>(height);
    // Truncating a float outside int's range is undefined (a strip of 2^30 x 1): such widths are held
    // at the largest float below 2^31 first, which the bounds below clamp as they would the true width.
    // A NaN (0 x 0) counts as the lowest.
    constexpr float int_limit = 2147483520.0f;
    const float bounded = scaled >= int_limit ? int_limit : (scaled > -int_limit ? scaled : -int_limit);
    const int truncated = static_cast<int>(bounded);
    int64_t new_width = static_cast<int64_t>(std::ceil(static_cast<float>(truncated) / 10.0f)) * 10;
    if (new_width < min_width) {
        new_width = min_width;
    }
    if (new_width > max_width) {
        new_width = max_width;
    }
    return {static_cast<int>(new_width), target_height};
}

// Returns the pixels as floats from 0 to 1, plane after plane and row after row, the layout that
// encode declares as {1, 3, height, width}. The size chosen is handed back through out_height and
// out_width because encode needs it for that shape.
std::vector<float> RecognitionVi::preprocess(const cv::Mat& img, int& out_height, int& out_width) const {
    // The recogniser was trained on blue-green-red planes; the engine's strips are red-green-blue.
    cv::Mat swapped;
    cv::cvtColor(img, swapped, cv::COLOR_BGR2RGB);
    const auto [width, height] = compute_size(swapped.cols, swapped.rows, image_height, min_width, max_width);
    // OpenCV's Lanczos kernel keeps its width when shrinking, so a strip shrunk
    // more than 1.5 times (text of a 300 dpi page) loses the thin strokes that
    // fall between its samples: the bar of "đ" or "e", a breve. Averaging pixel
    // areas keeps them.
    const int interpolation = swapped.rows > shrink_limit * height ? cv::INTER_AREA : cv::INTER_LANCZOS4;
    cv::Mat resized;
    cv::resize(swapped, resized, cv::Size(width, height), 0, 0, interpolation);
    cv::Mat scaled;
    resized.convertTo(scaled, CV_32FC3, 1.0 / 255.0, 0.0);
    out_height = height;
    out_width = width;

    std::vector<cv::Mat> planes;
    cv::split(scaled, planes);
    const size_t plane_size = static_cast<size_t>(height) * width;
    std::vector<float> buffer(3 * plane_size);
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < height; ++r) {
            // Fetching each row by pointer keeps the copy independent of any gaps between the rows
            // of a plane. Column x of row r in plane c lands at c x plane_size + r x width + x.
            const float* row = planes[c].ptr<float>(r);
            std::copy(row, row + width, buffer.begin() + c * plane_size + static_cast<size_t>(r) * width);
        }
    }
    return buffer;
}

Ort::Value RecognitionVi::encode(const cv::Mat& img) {
    int height = 0;
    int width = 0;
    std::vector<float> image = preprocess(img, height, width);
    const Ort::MemoryInfo memory = runtime::cpu_memory();
    Ort::Value image_tensor = runtime::tensor_over(memory, image, {1, 3, height, width});
    Ort::Value encoded = runtime::run(encoder_session, encoder_input_name, image_tensor, "memory");
    runtime::float_output(encoded, "RecognitionVi encoder", "memory");
    return encoded;
}

// Softmax and choice of the best token in one. vocab_size has to be at least 1, since the maximum
// is dereferenced. Scores 1, 3, 3 become 0.135, 1, 1 with sum 2.135; the strict comparison keeps
// the first of equals, so token 1 is returned with probability 0.468.
std::pair<int64_t, float> RecognitionVi::pick_token(const float* scores, size_t vocab_size) {
    const float top = *std::max_element(scores, scores + vocab_size);
    std::vector<float> exps(vocab_size);
    float sum = 0.0f;
    for (size_t k = 0; k < vocab_size; ++k) {
        // Taking the top score off first keeps exponents at or below 0, so large scores cannot
        // overflow the sum.
        exps[k] = std::exp(scores[k] - top);
        sum += exps[k];
    }
    size_t best = 0;
    for (size_t k = 1; k < vocab_size; ++k) {
        if (exps[k] / sum > exps[best] / sum) {
            best = k;
        }
    }
    return {static_cast<int64_t>(best), exps[best] / sum};
}

// Runs the decoder over the whole sequence so far, as a batch of one, and uses the scores of the
// last position only. Nothing is remembered here between calls, so the caller has to append each
// chosen token before asking for the next.
std::pair<int64_t, float> RecognitionVi::next_token(std::vector<int64_t>& tokens, Ort::Value& encoded) {
    const Ort::MemoryInfo memory = runtime::cpu_memory();
    const int64_t length = static_cast<int64_t>(tokens.size());
    std::vector<Ort::Value> inputs;
    inputs.push_back(runtime::tensor_over(memory, tokens, {length, 1}));
    inputs.push_back(runtime::tensor_over(memory, runtime::float_output(encoded, "RecognitionVi encoder", "memory")));
    std::vector<Ort::Value> decoded =
        runtime::run(decoder_session, {tgt_input_name.c_str(), memory_input_name.c_str()}, inputs, {"output"});

    const runtime::FloatOutput scores = runtime::float_output(decoded.at(0), "RecognitionVi decoder", "output");
    if (scores.shape.size() < 3 || scores.shape[2] < 1 ||
        scores.count < static_cast<size_t>(length) * static_cast<size_t>(scores.shape[2])) {
        runtime::throw_bad_output("RecognitionVi decoder", "output",
                                  "with at least 3 dimensions, V = dimension 2 > 0 and " + std::to_string(length) +
                                      " x V scores",
                                  scores.shape);
    }
    check_vocab_size(scores.shape[2]);
    const size_t vocab_size = static_cast<size_t>(scores.shape[2]);
    // There is one row of V scores per position: with 3 tokens the wanted row starts at 2 x V. The
    // count check above ensures that this row lies within the output.
    return pick_token(scores.data + static_cast<size_t>(length - 1) * vocab_size, vocab_size);
}

std::vector<RecognitionVi::Token> RecognitionVi::decode_strip(const cv::Mat& strip) {
    Ort::Value encoded = encode(strip);
    // That is 129 tokens for 128 steps, and both ways of decoding keep to this limit.
    const int max_tokens = max_decode_steps + 1;
    std::vector<Token> tokens;
    if (ctc_encoder) {
        const runtime::FloatOutput scores = runtime::float_output(encoded, "RecognitionVi encoder", "memory");
        // A wrong number of dimensions becomes -1, which is tested first, so shape[0] and shape[2]
        // are read only when they exist.
        const int64_t frames = scores.shape.size() == 3 ? scores.shape[1] : -1;
        if (frames < 0 || scores.shape[0] != 1 || scores.shape[2] != static_cast<int64_t>(vocab.size()) ||
            scores.count < static_cast<size_t>(frames) * vocab.size()) {
            runtime::throw_bad_output("RecognitionVi encoder", "memory",
                                      "[1, F, " + std::to_string(vocab.size()) +
                                          "] of CTC scores over the vocabulary, as its metadata declares",
                                      scores.shape);
        }
        // The frames share the strip's columns evenly, whatever width it was resized to.
        const float columns_per_frame = static_cast<float>(strip.cols) / static_cast<float>(frames);
        // A strip of 256 columns read in 64 frames has 4 columns per frame, so a token on frames
        // 10 to 12 lies at 40 to 48. Label 0 does not turn up here, as greedy_ctc treats it as the
        // blank.
        for (const CtcEmission& emission :
             greedy_ctc(scores.data, static_cast<int>(frames), static_cast<int>(vocab.size()))) {
            if (emission.label == end_token || static_cast<int>(tokens.size()) == max_tokens) {
                break;
            }
            tokens.push_back({emission.label, emission.probability,
                              static_cast<float>(emission.first_frame) * columns_per_frame,
                              static_cast<float>(emission.end_frame) * columns_per_frame});
        }
        return tokens;
    }
    // The start token gives the decoder its first position and is not part of the result. The
    // strip is encoded once, and that encoding serves each step.
    std::vector<int64_t> sequence = {start_token};
    for (int step = 0; step < max_tokens; ++step) {
        const auto [token, probability] = next_token(sequence, encoded);
        if (token == end_token) {
            break;
        }
        sequence.push_back(token);
        // The decoder network yields no positions, so both ends stay 0; read marks such readings
        // as not placed.
        tokens.push_back({token, probability, 0.0f, 0.0f});
    }
    return tokens;
}

std::vector<StripReading> RecognitionVi::read(const std::vector<cv::Mat>& crops) {
    std::vector<StripReading> readings(crops.size());
    for (size_t i = 0; i < crops.size(); ++i) {
        const cv::Mat& crop = crops[i];
        const std::vector<StripCut> cuts = reader_cuts(crop, image_height, min_width, max_width);
        std::vector<StripReading> pieces;
        for (const cv::Mat& piece : strip_pieces(crop, cuts)) {
            // The reference stays valid while the tokens are added, because pieces does not grow
            // again before the next piece.
            StripReading& reading = pieces.emplace_back();
            reading.placed = ctc_encoder;
            for (const Token& token : decode_strip(piece)) {
                // Start, pad and mask tokens are no characters.
                if (token.id <= last_special_token) {
                    continue;
                }
                reading.chars.push_back(
                    {vocab.text_of(static_cast<int32_t>(token.id)), token.probability, token.begin, token.end});
                reading.text += reading.chars.back().text;
            }
        }
        // Joined even when there is a single piece: the pieces are given no confidence here, so
        // the one that operator() hands out is whatever join_pieces returns.
        readings[i] = join_pieces(pieces, cuts);
    }
    return readings;
}

std::pair<std::vector<std::string>, std::vector<float>> RecognitionVi::operator()(
    const std::vector<cv::Mat>& crops) {
    std::vector<std::string> texts;
    std::vector<float> confidences;
    for (StripReading& reading : read(crops)) {
        texts.push_back(std::move(reading.text));
        confidences.push_back(reading.confidence);
    }
    return {texts, confidences};
}

}  // namespace lumo
