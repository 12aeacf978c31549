/*
 * Binds each language code to a recogniser behind the common StripReader interface. A lookup turns
 * a code into a table position, and the entry there builds its reader on demand, resolving weight
 * file names through the caller's function.
 */
#include "engine/languages.hpp"

#include "lumo/recognition_en.hpp"
#include "lumo/recognition_vi.hpp"

#include <algorithm>

namespace lumo {

namespace {

class EnglishReader : public StripReader {
public:
    EnglishReader(const WeightPath& weight_path, int threads)
        : recognition(weight_path("recognition.onnx"), threads) {}

    std::vector<StripReading> read(const std::vector<cv::Mat>& crops) override { return recognition.read(crops); }

private:
    RecognitionEn recognition;
};

class VietnameseReader : public StripReader {
public:
    VietnameseReader(const WeightPath& weight_path, int threads)
        : recognition(weight_path("model_encoder.onnx"), weight_path("model_decoder.onnx"),
                      weight_path("vocab.json"), threads) {}

    std::vector<StripReading> read(const std::vector<cv::Mat>& crops) override { return recognition.read(crops); }

private:
    RecognitionVi recognition;
};

// Gives each reader class a plain function with one shared signature, so the table can store it as
// `create`.
template <class Reader>
std::unique_ptr<StripReader> make_reader(const WeightPath& weight_path, int threads) {
    return std::make_unique<Reader>(weight_path, threads);
}

}  // namespace

const std::vector<Language>& languages() {
    // Built once, on the first call, even with concurrent callers; positions index the engine's
    // `readers`, so the order must not change while running.
    static const std::vector<Language> table = {
        {"vi", make_reader<VietnameseReader>},
        {"en", make_reader<EnglishReader>},
    };
    return table;
}

size_t language_index(const std::string& code) {
    const std::vector<Language>& table = languages();
    // "en" gives 1; an unknown code, or "EN", reaches end() and gives 2, the table's size, so
    // check before indexing.
    return static_cast<size_t>(
        std::find_if(table.begin(), table.end(), [&](const Language& l) { return l.code == code; }) -
        table.begin());
}

}  // namespace lumo
