#include "lumo/ctc_decoder.hpp"

#include <cmath>

namespace lumo {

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
    int previous = -1;
    for (int t = 0; t < steps; ++t) {
        const float* row = logits + static_cast<size_t>(t) * num_classes;
        // Strictly greater: among equal maxima the lowest class wins.
        int best = 0;
        for (int k = 1; k < num_classes; ++k) {
            if (row[k] > row[best]) {
                best = k;
            }
        }
        if (best != 0 && best != previous) {
            text += charset[best];
            float sum = 0.0f;
            for (int k = 0; k < num_classes; ++k) {
                sum += std::exp(row[k] - row[best]);
            }
            probabilities.push_back(std::exp(row[best] - row[best]) / sum);
        }
        previous = best;
    }
    return {text, probabilities};
}

}  // namespace lumo
