// RecognitionEn: English text of upright strips, decoded by CTC.
//
// In:  strips, 8-bit, three channels, red-green-blue, at least 1 x 1; not modified.
//      Each becomes a 3 x 48 x W float block normalised as for Classification
//      (red shifted by -0.5, all divided by 0.5), the strip resized to height
//      48 and width ceil(48 * cols / rows) capped to W, at the left edge.
// Net: "recognition.onnx", input 0 (any name) float32 [n, 3, 48, W], n <= 6.
//      W is 320 for a fixed-width network; for a network whose input width is
//      free, W = 48 * max(widest aspect ratio of the batch, 20/3).
//      Output "output" float32 [n, T, C] of class scores, C the size of the
//      model's class table: a JSON array of class texts (entry 0 the blank)
//      in the file beside the model named after it ("recognition.classes.json"),
//      else in the model's metadata under "ctc_classes", else the built-in
//      97-class table (CTCDecoder).
//      A strip more than 100 times as wide as high is read in pieces of at
//      most that width cut at word gaps (cut_columns), their texts joined with
//      a space where a cut lies in a gap.
// Out: per strip in input order, the text and one probability per character;
//      `read` also gives each character's columns in its strip (the frames of
//      its run, each frame an equal share of the batch's input width).
// Throws Ort::Exception for runtime failures and std::runtime_error for a
// class table that cannot be read, one whose size differs from the classes
// the network declares (naming the table's file), or an output that is not
// [n, T, C].
#pragma once

#include "lumo/ctc_decoder.hpp"
#include "lumo/strip_text.hpp"

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

namespace lumo {

class RecognitionEn {
public:
    // threads: runtime threads per network run, 0 for the runtime's default.
    explicit RecognitionEn(const std::string& model_path, int threads = 0);

    std::pair<std::vector<std::string>, std::vector<std::vector<float>>> operator()(
        const std::vector<cv::Mat>& crops);
    // The same with each character's columns; the confidence is the mean probability.
    std::vector<StripReading> read(const std::vector<cv::Mat>& crops);

    std::vector<float> preprocess_single(const cv::Mat& img, int target_width) const;
    // Network input width W for a batch of `members` (indices into `crops`),
    // and the batch's input: their blocks, W wide, one after the other.
    int batch_width(const std::vector<cv::Mat>& crops, const std::vector<size_t>& members) const;
    std::vector<float> batch_input(const std::vector<cv::Mat>& crops, const std::vector<size_t>& members,
                                   int width) const;

    bool has_dynamic_width() const { return dynamic_width; }
    const std::vector<std::string>& classes() const { return decoder.table(); }

    // Where a model's own class table is looked for: "recognition.classes.json"
    // beside "recognition.onnx".
    static std::string class_table_path(const std::string& model_path);

private:
    // Each strip read whole, as one input of the network.
    std::vector<StripReading> read_whole(const std::vector<cv::Mat>& crops);

    Ort::Env env;
    Ort::Session session;
    std::string input_name;
    bool dynamic_width;
    CTCDecoder decoder;
    std::string table_source;  // where the table came from, for errors
};

}  // namespace lumo
