#include "lumo/classification.hpp"

#include "runtime/model_session.hpp"
#include "batching/strip_batches.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace lumo {

namespace {

constexpr int block_height = 48;
constexpr int block_width = 192;
constexpr size_t block_size = 3 * block_height * block_width;

}  // namespace

Classification::Classification(const std::string& model_path, int threads)
    : threshold(0.98f),
      env(ORT_LOGGING_LEVEL_WARNING, "Classification"),
      session(runtime::open_session(env, model_path, threads)),
      input_name(runtime::input_name(session, 0)),
      model_path(model_path) {}

std::vector<float> Classification::preprocess_single(const cv::Mat& img) {
    return normalized_block(img, block_width);
}

std::vector<float> Classification::batch_input(const std::vector<cv::Mat>& crops,
                                               const std::vector<size_t>& members) {
    std::vector<float> buffer;
    buffer.reserve(members.size() * block_size);
    for (size_t index : members) {
        const std::vector<float> block = preprocess_single(crops[index]);
        buffer.insert(buffer.end(), block.begin(), block.end());
    }
    return buffer;
}

std::vector<bool> Classification::strips_to_turn(const std::vector<float>& p_turned, float threshold) {
    return strips_to_turn(p_turned, threshold, std::vector<float>(p_turned.size(), 1.0f));
}

std::vector<bool> Classification::strips_to_turn(const std::vector<float>& p_turned, float threshold,
                                                 const std::vector<float>& weights) {
    float sure_turned = 0.0f;
    float sure_upright = 0.0f;
    float total = 0.0f;
    for (size_t i = 0; i < p_turned.size(); ++i) {
        sure_turned += p_turned[i] > threshold ? weights[i] : 0.0f;
        sure_upright += 1.0f - p_turned[i] > threshold ? weights[i] : 0.0f;
        total += weights[i];
    }
    // No strip is sure of both, so at most one orientation has most weight.
    const size_t n = p_turned.size();
    std::vector<bool> turn(n);
    for (size_t i = 0; i < n; ++i) {
        turn[i] = 2.0f * sure_turned > total || (2.0f * sure_upright <= total && p_turned[i] > threshold);
    }
    return turn;
}

std::vector<Classification::Scores> Classification::scores(const std::vector<cv::Mat>& crops) {
    std::vector<Scores> p(crops.size());
    for (const std::vector<size_t>& members : strip_batches(crops)) {
        const size_t n = members.size();
        std::vector<float> buffer = batch_input(crops, members);

        const Ort::MemoryInfo memory = runtime::cpu_memory();
        const std::vector<int64_t> shape = {static_cast<int64_t>(n), 3, block_height, block_width};
        Ort::Value input = runtime::tensor_over(memory, buffer, shape);
        Ort::Value output = runtime::run(session, input_name, input, "output");

        const runtime::FloatOutput out = runtime::float_output(output, "Classification", "output");
        // Any other network fed these blocks (a recogniser put in this file's place) also
        // yields at least two numbers per strip; reading them as logits would turn strips at random.
        const std::vector<int64_t> expected = {static_cast<int64_t>(n), 2};
        if (out.shape != expected) {
            runtime::throw_bad_output("Classification", "output",
                                      runtime::shape_string(expected) + " (two scores per strip) from " +
                                          model_path,
                                      out.shape);
        }
        for (size_t i = 0; i < n; ++i) {
            const float upright = out.data[2 * i];
            const float turned = out.data[2 * i + 1];
            const float top = std::max(upright, turned);
            const float e_upright = std::exp(upright - top);
            const float e_turned = std::exp(turned - top);
            p[members[i]] = {e_upright / (e_upright + e_turned), e_turned / (e_upright + e_turned)};
        }
    }
    return p;
}

std::vector<bool> Classification::turn_by(std::vector<cv::Mat>& crops, const std::vector<Scores>& p) const {
    std::vector<float> p_turned;
    std::vector<float> lengths;
    p_turned.reserve(p.size());
    lengths.reserve(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
        p_turned.push_back(p[i].turned);
        lengths.push_back(static_cast<float>(crops[i].cols) / static_cast<float>(crops[i].rows));
    }
    const std::vector<bool> turn = strips_to_turn(p_turned, threshold, lengths);
    for (size_t i = 0; i < crops.size(); ++i) {
        if (turn[i]) {
            cv::rotate(crops[i], crops[i], cv::ROTATE_180);
        }
    }
    return turn;
}

std::vector<bool> Classification::turn_upside_down(std::vector<cv::Mat>& crops) {
    return turn_by(crops, scores(crops));
}

std::vector<std::pair<std::string, float>> Classification::operator()(std::vector<cv::Mat>& crops) {
    const std::vector<Scores> p = scores(crops);
    std::vector<std::pair<std::string, float>> results;
    results.reserve(crops.size());
    for (const Scores& strip : p) {
        results.push_back(strip.upright < strip.turned ? std::make_pair(std::string("180"), strip.turned)
                                                       : std::make_pair(std::string("0"), strip.upright));
    }
    turn_by(crops, p);
    return results;
}

}  // namespace lumo
