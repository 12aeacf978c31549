#include "engine/languages.hpp"

#include "lumo/recognition_en.hpp"
#include "lumo/recognition_vi.hpp"

#include <algorithm>

namespace lumo {

namespace {

// Mean of the per-character probabilities, summed in single precision; 0 for none.
float mean_probability(const std::vector<float>& probabilities) {
    if (probabilities.empty()) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (float p : probabilities) {
        sum += p;
    }
    return sum / static_cast<float>(probabilities.size());
}

class EnglishReader : public StripReader {
public:
    EnglishReader(const WeightPath& weight_path, int threads)
        : recognition(weight_path("recognition.onnx"), threads) {}

    StripTexts read(const std::vector<cv::Mat>& crops) override {
        auto [texts, probabilities] = recognition(crops);
        StripTexts out{std::move(texts), {}};
        out.confidences.reserve(probabilities.size());
        for (const auto& per_char : probabilities) {
            out.confidences.push_back(mean_probability(per_char));
        }
        return out;
    }

private:
    RecognitionEn recognition;
};

class VietnameseReader : public StripReader {
public:
    VietnameseReader(const WeightPath& weight_path, int threads)
        : recognition(weight_path("model_encoder.onnx"), weight_path("model_decoder.onnx"),
                      weight_path("vocab.json"), threads) {}

    StripTexts read(const std::vector<cv::Mat>& crops) override {
        auto [texts, confidences] = recognition(crops);
        return {std::move(texts), std::move(confidences)};
    }

private:
    RecognitionVi recognition;
};

template <class Reader>
std::unique_ptr<StripReader> make_reader(const WeightPath& weight_path, int threads) {
    return std::make_unique<Reader>(weight_path, threads);
}

}  // namespace

const std::vector<Language>& languages() {
    static const std::vector<Language> table = {
        {"vi", make_reader<VietnameseReader>},
        {"en", make_reader<EnglishReader>},
    };
    return table;
}

size_t language_index(const std::string& code) {
    const std::vector<Language>& table = languages();
    return static_cast<size_t>(
        std::find_if(table.begin(), table.end(), [&](const Language& l) { return l.code == code; }) -
        table.begin());
}

}  // namespace lumo
