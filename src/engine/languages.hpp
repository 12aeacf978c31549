// The languages the engine reads: one entry per language code, each making
// its recogniser and giving that recogniser's reading of every strip. A new
// language is an entry here, its recogniser class and its source files in the
// build list.
#pragma once

#include "lumo/strip_text.hpp"

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumo {

// A recogniser as the engine drives it. May be called from several threads at once.
class StripReader {
public:
    virtual ~StripReader() = default;
    // One reading per strip, in strip order.
    virtual std::vector<StripReading> read(const std::vector<cv::Mat>& crops) = 0;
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
