#include "lumo/recognition_en.hpp"

#include "batching/strip_batches.hpp"
#include "recognition/word_gaps.hpp"
#include "runtime/model_session.hpp"

#include <algorithm>
#include <tuple>

namespace lumo {

namespace {

constexpr int block_height = 48;
constexpr int fixed_width = 320;
// The single-precision value nearest to 20/3: batches of ratio up to this run at 320.
constexpr float min_ratio = 6.6666665f;
// The network's attention over a strip's steps takes memory that grows with
// the square of the strip's width: strips more than 100 times as wide as high
// at height 48 (a whole line of an A4 page is about 50) are read in pieces
// cut at word gaps, which bounds the memory of a batch.
constexpr int max_piece_width = 100 * block_height;

}  // namespace

RecognitionEn::RecognitionEn(const std::string& model_path, int threads)
    : env(ORT_LOGGING_LEVEL_WARNING, "RecognitionEn"),
      session(runtime::open_session(env, model_path, threads)),
      input_name(),
      dynamic_width(false),
      decoder() {
    input_name = runtime::input_name(session, 0);
    const std::vector<int64_t> shape = runtime::input_shape(session, 0);
    dynamic_width = shape.size() == 4 && shape[3] < 0;
}

std::vector<float> RecognitionEn::preprocess_single(const cv::Mat& img, int target_width) const {
    return normalized_block(img, target_width);
}

int RecognitionEn::batch_width(const std::vector<cv::Mat>& crops, const std::vector<size_t>& members) const {
    if (!dynamic_width) {
        return fixed_width;
    }
    float widest = 0.0f;
    for (size_t index : members) {
        const cv::Mat& crop = crops[index];
        widest = std::max(widest, static_cast<float>(crop.cols) / static_cast<float>(crop.rows));
    }
    return static_cast<int>(std::max(widest, min_ratio) * 48.0f);
}

std::vector<float> RecognitionEn::batch_input(const std::vector<cv::Mat>& crops, const std::vector<size_t>& members,
                                              int width) const {
    std::vector<float> buffer;
    buffer.reserve(members.size() * 3 * block_height * static_cast<size_t>(width));
    for (size_t index : members) {
        const std::vector<float> block = preprocess_single(crops[index], width);
        buffer.insert(buffer.end(), block.begin(), block.end());
    }
    return buffer;
}

std::pair<std::vector<std::string>, std::vector<std::vector<float>>> RecognitionEn::operator()(
    const std::vector<cv::Mat>& crops) {
    std::vector<std::vector<StripCut>> cuts(crops.size());
    std::vector<cv::Mat> pieces;
    for (size_t i = 0; i < crops.size(); ++i) {
        cuts[i] = reader_cuts(crops[i], block_height, fixed_width, max_piece_width);
        const std::vector<cv::Mat> of_strip = strip_pieces(crops[i], cuts[i]);
        pieces.insert(pieces.end(), of_strip.begin(), of_strip.end());
    }
    auto [piece_texts, piece_probabilities] = read_whole(pieces);
    if (pieces.size() == crops.size()) {
        return {std::move(piece_texts), std::move(piece_probabilities)};
    }
    std::vector<std::string> texts(crops.size());
    std::vector<std::vector<float>> probabilities(crops.size());
    size_t piece = 0;
    for (size_t i = 0; i < crops.size(); ++i) {
        PieceText text;
        std::vector<float>& line = probabilities[i];
        std::vector<size_t> spaces;
        float sum = 0.0f;
        for (const StripCut& cut : cuts[i]) {
            if (text.add(piece_texts[piece], cut)) {
                spaces.push_back(line.size());
                line.push_back(0.0f);
            }
            for (float p : piece_probabilities[piece++]) {
                line.push_back(p);
                sum += p;
            }
        }
        texts[i] = text.text();
        // A space put in at a cut is no reading of the network's: it takes the mean of the
        // network's probabilities, which leaves the strip's confidence as the network gave it.
        for (size_t at : spaces) {
            line[at] = sum / static_cast<float>(line.size() - spaces.size());
        }
    }
    return {texts, probabilities};
}

std::pair<std::vector<std::string>, std::vector<std::vector<float>>> RecognitionEn::read_whole(
    const std::vector<cv::Mat>& crops) {
    std::vector<std::string> texts(crops.size());
    std::vector<std::vector<float>> probabilities(crops.size());
    if (crops.empty()) {
        return {texts, probabilities};
    }
    for (const std::vector<size_t>& members : strip_batches(crops)) {
        const size_t n = members.size();
        const int width = batch_width(crops, members);
        std::vector<float> buffer = batch_input(crops, members, width);

        const Ort::MemoryInfo memory = runtime::cpu_memory();
        const std::vector<int64_t> shape = {static_cast<int64_t>(n), 3, block_height, width};
        Ort::Value input = runtime::tensor_over(memory, buffer, shape);
        Ort::Value output = runtime::run(session, input_name, input, "output");

        const runtime::FloatOutput out = runtime::float_output(output, "RecognitionEn", "output");
        if (out.shape.size() != 3 || out.shape[1] < 0 || out.shape[2] != CTCDecoder::num_classes ||
            out.count < n * static_cast<size_t>(out.shape[1]) * CTCDecoder::num_classes) {
            runtime::throw_bad_output("RecognitionEn", "output",
                                      "[" + std::to_string(n) + ", T, 97] of class scores", out.shape);
        }
        const size_t steps = static_cast<size_t>(out.shape[1]);
        for (size_t i = 0; i < n; ++i) {
            const size_t index = members[i];
            std::tie(texts[index], probabilities[index]) = decoder.decode_single(
                out.data + i * steps * CTCDecoder::num_classes, static_cast<int>(steps));
        }
    }
    return {texts, probabilities};
}

}  // namespace lumo
