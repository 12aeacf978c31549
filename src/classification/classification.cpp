/*
 * Decides for each strip image whether it is upside down and rotates the crops that are to be
 * turned. The work is done in classify, which sends crops through the network batch by batch and
 * turns each pair of scores into probabilities. Once every batch is in, strips_to_turn makes the
 * decision over the whole set. Both operator() and orient go through classify, so either call
 * changes the caller's crops, and a second call judges the images as the first one left them.
 */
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

// The session is built from env and input_name from the session, so the class has to declare these
// members in that order.
Classification::Classification(const std::string& model_path, int threads)
    : threshold(0.98f),
      env(ORT_LOGGING_LEVEL_WARNING, "Classification"),
      session(runtime::open_session(env, model_path, threads)),
      input_name(runtime::input_name(session, 0)),
      model_path(model_path) {}

std::vector<float> Classification::preprocess_single(const cv::Mat& img) {
    return normalized_block(img, block_width);
}

// Blocks are laid end to end in the order of members, which lets classify read output row i as the
// strip members[i].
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

// A strict majority of sure strips decides for all; otherwise each strip stands alone. With
// threshold 0.98 and five strips, three at 0.99 turn all five (6 > 5), while two at 0.99 and three
// at 0.6 turn just those two.
std::vector<bool> Classification::strips_to_turn(const std::vector<float>& p_turned, float threshold) {
    size_t sure_turned = 0;
    size_t sure_upright = 0;
    for (float p : p_turned) {
        sure_turned += p > threshold;
        sure_upright += 1.0f - p > threshold;
    }
    // No strip is sure of both, so at most one orientation has most strips.
    const size_t n = p_turned.size();
    std::vector<bool> turn(n);
    for (size_t i = 0; i < n; ++i) {
        turn[i] = 2 * sure_turned > n || (2 * sure_upright <= n && p_turned[i] > threshold);
    }
    return turn;
}

std::vector<std::pair<std::string, float>> Classification::operator()(std::vector<cv::Mat>& crops) {
    return classify(crops).labels;
}

std::vector<bool> Classification::orient(std::vector<cv::Mat>& crops) {
    return classify(crops).turned;
}

Classification::Verdicts Classification::classify(std::vector<cv::Mat>& crops) {
    std::vector<std::pair<std::string, float>> results(crops.size(), {"0", 0.0f});
    if (crops.empty()) {
        return {results, {}};
    }
    std::vector<float> p_turned(crops.size());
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
            // Subtracting the larger score keeps both exponents at or below zero, so exp cannot
            // overflow. Scores 2 and 5 give 0.05 and 1, hence p_turned of about 0.95: labelled
            // "180", yet not sure at 0.98.
            const float e_upright = std::exp(upright - top);
            const float e_turned = std::exp(turned - top);
            const float p_upright = e_upright / (e_upright + e_turned);

            const size_t index = members[i];
            p_turned[index] = e_turned / (e_upright + e_turned);
            results[index] = p_upright < p_turned[index] ? std::make_pair(std::string("180"), p_turned[index])
                                                         : std::make_pair(std::string("0"), p_upright);
        }
    }
    // The vote needs p_turned of every batch, so it waits until here. Labels stay per strip and
    // may disagree with the turn.
    std::vector<bool> turn = strips_to_turn(p_turned, threshold);
    for (size_t i = 0; i < crops.size(); ++i) {
        if (turn[i]) {
            cv::rotate(crops[i], crops[i], cv::ROTATE_180);
        }
    }
    return {results, turn};
}

}  // namespace lumo
