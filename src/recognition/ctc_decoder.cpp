/*
 * Turns per-frame class scores into characters by greedy CTC decoding, and loads the class tables
 * that give each class its text. greedy_ctc works on labels only; decode_single maps those labels
 * through the decoder's charset. A table handed to the constructor takes the place of the built-in
 * one, which is parsed on first use and then shared.
 */
#include "lumo/ctc_decoder.hpp"

#include "recognition/english_classes_text.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <stdexcept>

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
        // A blank resets previous, so a repeat after it is a new character: best classes 0 5 5 0 5
        // give label 5 on frames 1 to 3 and again on 4 to 5, ends exclusive.
        if (best != 0 && best == previous) {
            path.back().end_frame = t + 1;
        } else if (best != 0) {
            // Softmax of the run's first frame only; with the top score subtracted no exponent
            // exceeds 0, so exp cannot overflow.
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

std::vector<std::string> parse_class_table(const std::string& json_text, const std::string& source) {
    // With exceptions off, bad JSON comes back as a discarded value, which lets the error name the
    // source.
    const nlohmann::json table = nlohmann::json::parse(json_text, nullptr, false);
    if (table.is_discarded()) {
        throw std::runtime_error("Class table is not valid JSON: " + source);
    }
    if (!table.is_array() || table.size() < 2) {
        throw std::runtime_error("Class table is not an array of at least two strings (the blank and a character): " +
                                 source);
    }
    std::vector<std::string> classes;
    classes.reserve(table.size());
    for (const nlohmann::json& entry : table) {
        if (!entry.is_string()) {
            throw std::runtime_error("Class table holds an entry that is not a string (" + entry.dump() +
                                     "): " + source);
        }
        classes.push_back(entry.get<std::string>());
    }
    return classes;
}

const std::vector<std::string>& english_classes() {
    static const std::vector<std::string> table =
        parse_class_table(detail::english_classes_json, "the built-in English table");
    return table;
}

CTCDecoder::CTCDecoder() : charset(english_classes()) {}

CTCDecoder::CTCDecoder(std::vector<std::string> table) : charset(std::move(table)) {}

std::pair<std::string, std::vector<float>> CTCDecoder::decode_single(const float* logits, int steps) const {
    std::string text;
    std::vector<float> probabilities;
    for (const CtcEmission& emission : greedy_ctc(logits, steps, classes())) {
        // A class text can take several bytes, so probabilities line up with emissions, not with
        // the bytes of text.
        text += charset[emission.label];
        probabilities.push_back(emission.probability);
    }
    return {text, probabilities};
}

}  // namespace lumo
