/*
 * Reads strips of text with one network and CTC decoding, several strips to a batch. read cuts
 * overlong strips into pieces, read_whole runs the pieces batch by batch and stores each result
 * under its piece's own index, and read then joins the pieces in order. The class table is settled
 * in the constructor and has to match the network's class count, since labels index it directly.
 * The strips of a batch share one width, so character positions are scaled back from network
 * frames to strip columns.
 */
#include "lumo/recognition_en.hpp"

#include "batching/strip_batches.hpp"
#include "recognition/word_gaps.hpp"
#include "runtime/model_session.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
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
// The metadata key under which a model declares its class table.
constexpr const char* classes_key = "ctc_classes";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Cannot open class table: " + path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Only the last extension is replaced: models/en.onnx gives models/en.classes.json.
std::string RecognitionEn::class_table_path(const std::string& model_path) {
    return std::filesystem::path(model_path).replace_extension(".classes.json").string();
}

// Settles the class table in order of preference: a file beside the model, the model's metadata,
// then the built-in table that the default decoder already holds. table_source follows the choice
// so that later errors can name the table in use.
RecognitionEn::RecognitionEn(const std::string& model_path, int threads)
    : env(ORT_LOGGING_LEVEL_WARNING, "RecognitionEn"),
      session(runtime::open_session(env, model_path, threads)),
      input_name(),
      dynamic_width(false),
      decoder(),
      table_source("the built-in table") {
    input_name = runtime::input_name(session, 0);
    const std::vector<int64_t> shape = runtime::input_shape(session, 0);
    // ONNX Runtime reports a dimension left open as negative; only then may a batch choose its own
    // width, otherwise it runs at 320.
    dynamic_width = shape.size() == 4 && shape[3] < 0;

    // A file beside the model overrides what the model declares, so that a
    // table can be changed without exporting the network again.
    const std::string beside = class_table_path(model_path);
    std::optional<std::string> declared;
    if (std::filesystem::exists(beside)) {
        declared = read_file(beside);
        table_source = beside;
    } else if ((declared = runtime::metadata_value(session, classes_key))) {
        table_source = std::string("the \"") + classes_key + "\" metadata of " + model_path;
    }
    if (declared) {
        decoder = CTCDecoder(parse_class_table(*declared, table_source));
    }
    const std::vector<int64_t> scores = runtime::declared_output_shape(session, "output");
    // Catches a mismatch at load when the model states its class count; a model that leaves it
    // open is checked on each batch in read_whole.
    if (scores.size() == 3 && scores[2] > 0 && scores[2] != decoder.classes()) {
        throw std::runtime_error("RecognitionEn: " + table_source + " has " + std::to_string(decoder.classes()) +
                                 " classes, but the network " + model_path + " scores " + std::to_string(scores[2]));
    }
}

std::vector<float> RecognitionEn::preprocess_single(const cv::Mat& img, int target_width) const {
    return normalized_block(img, target_width);
}

// The batch's widest strip sets the width at height 48, with 320 as the least. A strip of 500 x 50
// has ratio 10 and gives 480; ratio 5 is raised to min_ratio, whose product with 48 rounds to
// exactly 320 in single precision before the truncation.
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
    // Blocks are appended in the order of members, so block i of the input, and row i of the
    // output, belongs to crops[members[i]].
    for (size_t index : members) {
        const std::vector<float> block = preprocess_single(crops[index], width);
        buffer.insert(buffer.end(), block.begin(), block.end());
    }
    return buffer;
}

std::vector<StripReading> RecognitionEn::read(const std::vector<cv::Mat>& crops) {
    std::vector<std::vector<StripCut>> cuts(crops.size());
    std::vector<cv::Mat> pieces;
    for (size_t i = 0; i < crops.size(); ++i) {
        cuts[i] = reader_cuts(crops[i], block_height, fixed_width, max_piece_width);
        const std::vector<cv::Mat> of_strip = strip_pieces(crops[i], cuts[i]);
        pieces.insert(pieces.end(), of_strip.begin(), of_strip.end());
    }
    std::vector<StripReading> piece_readings = read_whole(pieces);
    // Equal counts are taken to mean that no strip was cut, which relies on each strip yielding at
    // least one piece; the readings then match the crops one to one.
    if (pieces.size() == crops.size()) {
        return piece_readings;
    }
    std::vector<StripReading> readings;
    auto first = piece_readings.begin();
    for (const std::vector<StripCut>& strip_cuts : cuts) {
        // The pieces lie in one flat list, so each strip takes as many readings as it has cuts:
        // with 1, 3 and 1 cuts the second strip owns readings 1 to 3.
        const auto end = first + static_cast<std::ptrdiff_t>(strip_cuts.size());
        readings.push_back(join_pieces(std::vector<StripReading>(first, end), strip_cuts));
        first = end;
    }
    return readings;
}

std::vector<StripReading> RecognitionEn::read_whole(const std::vector<cv::Mat>& crops) {
    std::vector<StripReading> readings(crops.size());
    for (const std::vector<size_t>& members : strip_batches(crops)) {
        const size_t n = members.size();
        const int width = batch_width(crops, members);
        std::vector<float> buffer = batch_input(crops, members, width);

        const Ort::MemoryInfo memory = runtime::cpu_memory();
        const std::vector<int64_t> shape = {static_cast<int64_t>(n), 3, block_height, width};
        Ort::Value input = runtime::tensor_over(memory, buffer, shape);
        Ort::Value output = runtime::run(session, input_name, input, "output");

        const runtime::FloatOutput out = runtime::float_output(output, "RecognitionEn", "output");
        const size_t classes = static_cast<size_t>(decoder.classes());
        // The number of dimensions is tested first because the later conditions index into the
        // shape. The count has to cover n x T x classes floats, which is what the loop below
        // reads.
        if (out.shape.size() != 3 || out.shape[1] < 0 || out.shape[2] != decoder.classes() ||
            out.count < n * static_cast<size_t>(out.shape[1]) * classes) {
            runtime::throw_bad_output("RecognitionEn", "output",
                                      "[" + std::to_string(n) + ", T, " + std::to_string(classes) +
                                          "] of class scores (" + table_source + ")",
                                      out.shape);
        }
        const size_t steps = static_cast<size_t>(out.shape[1]);
        // The frames share the batch's columns evenly; the strip covers the first of them.
        const float columns_per_frame = steps > 0 ? static_cast<float>(width) / static_cast<float>(steps) : 0.0f;
        for (size_t i = 0; i < n; ++i) {
            const cv::Mat& crop = crops[members[i]];
            // Undoes the resize into the block. If a strip 200 columns wide fills 100 of 320 block
            // columns and there are 40 frames, a frame spans 8 x 2 = 16 strip columns, and a
            // character on frames 2 to 4 lies at 32 to 64.
            const float strip_per_block =
                static_cast<float>(crop.cols) / static_cast<float>(block_columns(crop, width));
            const float scale = columns_per_frame * strip_per_block;
            const float last = static_cast<float>(crop.cols);
            StripReading& reading = readings[members[i]];
            reading.placed = true;
            for (const CtcEmission& emission :
                 greedy_ctc(out.data + i * steps * classes, static_cast<int>(steps), decoder.classes())) {
                const std::string& text = decoder.table()[emission.label];
                reading.text += text;
                // Frames beyond the strip's part of the block map past its right edge, hence the
                // cap at its width.
                reading.chars.push_back({text, emission.probability,
                                         std::min(last, static_cast<float>(emission.first_frame) * scale),
                                         std::min(last, static_cast<float>(emission.end_frame) * scale)});
            }
            float sum = 0.0f;
            for (const StripChar& c : reading.chars) {
                sum += c.probability;
            }
            // The mean over the characters; a strip with none gets 0 instead of a division by
            // zero.
            reading.confidence = reading.chars.empty() ? 0.0f : sum / static_cast<float>(reading.chars.size());
        }
    }
    return readings;
}

std::pair<std::vector<std::string>, std::vector<std::vector<float>>> RecognitionEn::operator()(
    const std::vector<cv::Mat>& crops) {
    std::vector<std::string> texts;
    std::vector<std::vector<float>> probabilities;
    for (StripReading& reading : read(crops)) {
        texts.push_back(std::move(reading.text));
        probabilities.emplace_back();
        for (const StripChar& c : reading.chars) {
            probabilities.back().push_back(c.probability);
        }
    }
    return {texts, probabilities};
}

}  // namespace lumo
