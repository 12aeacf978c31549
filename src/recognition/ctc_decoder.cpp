#include "lumo/ctc_decoder.hpp"

#include <cmath>
#include <cstddef>

namespace lumo {

std::vector<CtcEmission> greedy_ctc(const float* scores, int steps, int classes) {
    std::vector<CtcEmission> path;
    int previous = -1;
    for (int t = 0; t < steps; ++t) {
        const float* row = scores + static_cast<size_t>(t) * static_cast<size_t>(classes);
        // Strictly greater: among equal maxima the lowest class wins.
        int best = 0;
        for (int k = 1; k < classes; ++k) {
            if (row[k] > row[best]) {
                best = k;
            }
        }
        if (best != 0 && best == previous) {
            path.back().end_frame = t + 1;
        } else if (best != 0) {
            float sum = 0.0f;
            for (int k = 0; k < classes; ++k) {
                sum += std::exp(row[k] - row[best]);
            }
            path.push_back({best, t, t + 1, std::exp(row[best] - row[best]) / sum});
        }
        previous = best;
    }
    return path;
}

CTCDecoder::CTCDecoder() {
    charset.reserve(num_classes);
    charset.emplace_back("blank");
    for (char c = 0x30; c <= 0x7E; ++c) {
        charset.emplace_back(1, c);
    }
    for (char c = 0x21; c <= 0x2F; ++c) {
        charset.emplace_back(1, c);
    }
    charset.emplace_back(" ");
    charset.emplace_back(" ");
}

std::pair<std::string, std::vector<float>> CTCDecoder::decode_single(const float* logits, int steps) const {
    std::string text;
    std::vector<float> probabilities;
    for (const CtcEmission& emission : greedy_ctc(logits, steps, num_classes)) {
        text += charset[emission.label];
        probabilities.push_back(emission.probability);
    }
    return {text, probabilities};
}

}  // namespace lumo
