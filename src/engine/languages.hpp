// The languages the engine reads: one entry per language code, each making
// its recogniser and turning that recogniser's own results into one text and
// one confidence per strip. A new language is an entry here, its recogniser
// class and its source files in the build list.
#pragma once

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumo {

// One text and one confidence per strip, in strip order.
struct StripTexts {
    std::vector<std::string> texts;
    std::vector<float> confidences;
};

// A recogniser as the engine drives it. May be called from several threads at once.
class StripReader {
public:
    virtual ~StripReader() = default;
    virtual StripTexts read(const std::vector<cv::Mat>& crops) = 0;
};

// The path of a file in the weights directory.
using WeightPath = std::function<std::string(const std::string& file_name)>;

struct Language {
    std::string code;
    // Builds the recogniser from its files; `threads` as for the model sessions.
    std::function<std::unique_ptr<StripReader>(const WeightPath& weight_path, int threads)> create;
};

// Every language, in a fixed order.
const std::vector<Language>& languages();

// Position of `code` in languages(), compared exactly; languages().size() when absent.
size_t language_index(const std::string& code);

}  // namespace lumo
