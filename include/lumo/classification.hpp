// Classification: turns upside-down strips by 180 degrees in place.
//
// In:  strips, 8-bit, three channels, red-green-blue, at least 1 x 1.
//      Each becomes a 3 x 48 x 192 float block: resized to height 48 and
//      width ceil(48 * cols / rows) capped to 192, scaled to [0, 1], the red
//      channel shifted by -0.5, all divided by 0.5; columns past the strip are 0.
// Net: "classification.onnx", input 0 (any name) float32 [n, 3, 48, 192],
//      n <= 6; output "output" float32 [n, 2], two logits per strip
//      (upright, upside down); any other shape throws, naming the file.
// Out: one (label, score) per strip in input order, label "0" or "180", score
//      the softmax probability of that label. Strips are rotated in place as
//      `strips_to_turn` decides; no strip is added, removed or reordered.
#pragma once

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

namespace lumo {

class Classification {
public:
    // threads: runtime threads per network run, 0 for the runtime's default.
    explicit Classification(const std::string& model_path, int threads = 0);

    std::vector<std::pair<std::string, float>> operator()(std::vector<cv::Mat>& crops);
    // The same turning; returns for each strip whether it was turned.
    std::vector<bool> orient(std::vector<cv::Mat>& crops);

    // Which strips of one image to turn, given each one's probability of lying
    // upside down. A strip is sure of its orientation when that orientation's
    // probability is above `threshold`. When more than half of the strips are
    // sure of the same orientation, the image lies that way and every strip
    // follows it: all are turned, or none. Otherwise each strip is turned when
    // it is sure to lie upside down. Pages are scanned or photographed whole,
    // yet some lines look alike either way round (figures, brackets, bars,
    // capitals) and the classifier is unsure of them, or even sure and wrong.
    static std::vector<bool> strips_to_turn(const std::vector<float>& p_turned, float threshold);

    static std::vector<float> preprocess_single(const cv::Mat& img);
    // The network input of one batch: the blocks of `members` (indices into
    // `crops`), one after the other.
    static std::vector<float> batch_input(const std::vector<cv::Mat>& crops, const std::vector<size_t>& members);

private:
    struct Verdicts {
        std::vector<std::pair<std::string, float>> labels;
        std::vector<bool> turned;
    };
    Verdicts classify(std::vector<cv::Mat>& crops);

    float threshold;
    Ort::Env env;
    Ort::Session session;
    std::string input_name;
    std::string model_path;
};

}  // namespace lumo
