// OcrEngine: the whole pipeline for one weights directory.
//
//   lumo::OcrEngine engine("weights");
//   for (const lumo::OcrResult& r : engine.extract("scan.png", "en", false, ""))
//       std::cout << r.text << ' ' << r.confidence << '\n';
//
// Detects text boxes, puts them in reading order, cuts each out as an upright
// strip, turns upside-down strips and recognises them in Vietnamese ("vi") or
// English ("en"). One record per detected box, in reading order. The image
// comes from a file, from the bytes of an encoded file or from pixels in
// memory; `recognize` is the core that all of them call.
//
// With `words`, each record also holds its words. A word's box covers the ink
// of its characters along the line and across it, in the line's box: where
// the recogniser knows the columns its characters were read from, through the
// strip's cut (perspective, quarter turn, 180-degree turn) back onto the
// image; otherwise the words are laid in order onto the inked stretches
// between the strip's word gaps.
//
// Each model is created from its file in the weights directory the first time
// a call needs it and kept for the engine's lifetime; a model whose
// constructor throws stays absent and the next call tries again. One engine
// may be used by several threads at once: model creation is locked, and a
// call keeps everything it works on to itself.
//
// Throws (include/lumo/errors.hpp) ImageDecodeError "Cannot read image:
// <path>" before any model is touched (UnsupportedFormat when the bytes are
// an image of a format the decoder does not read), ImageTooLarge "Image too
// large: ..." for an image of more than max_pixels pixels, UnknownLanguage
// "Unsupported language: <lang>" before any model runs, ModelError for a
// model that cannot be loaded or run or whose output breaks its contract, and
// std::runtime_error naming the annotated image's path when it cannot be
// written.
#pragma once

#include "lumo/channel_order.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumo {

class Detection;
class Classification;
class StripReader;

// A word of a record: a maximal run of characters that are not white space.
struct OcrWord {
    std::string text;             // UTF-8
    float confidence = 0.0f;      // the lowest probability of its characters
    std::vector<cv::Point> box;   // four corners in image pixels, in the order of its line's box
};

struct OcrResult {
    std::string text;             // UTF-8, may be empty
    float confidence = 0.0f;      // recogniser's confidence for the strip
    std::vector<cv::Point> box;   // four corners, top-left first, clockwise, image pixels
    std::vector<OcrWord> words;   // in reading order, when asked for
};

class OcrEngine {
public:
    // About 10 bytes of memory per pixel at the peak of a call: 100 million
    // pixels (an A4 page at 1000 dpi) stay near 1 GB.
    static constexpr int64_t default_max_pixels = 100'000'000;

    // threads: ONNX Runtime threads per network run, 0 for the runtime's
    // default (one per physical core). max_pixels: the largest image
    // accepted, in pixels (width x height).
    explicit OcrEngine(const std::string& weights_dir, int threads = 0,
                       int64_t max_pixels = default_max_pixels);
    ~OcrEngine();
    OcrEngine(const OcrEngine&) = delete;
    OcrEngine& operator=(const OcrEngine&) = delete;

    // The largest image accepted, in pixels.
    int64_t pixel_limit() const { return max_pixels; }

    // weights_dir joined with file_name; nothing checks that the file exists.
    std::string weight_path(const std::string& file_name) const;

    Detection* get_detection();
    Classification* get_classification();

    // The core: the records of an 8-bit, three-channel, blue-green-red image.
    std::vector<OcrResult> recognize(const cv::Mat& image, const std::string& lang, bool words = false);

    // Runs the pipeline on an image file. With save_annotated, writes the
    // outlined and labelled copy to annotated_path, or next to the input when
    // that is empty, at the end of a run that found boxes.
    std::vector<OcrResult> extract(const std::string& filepath, const std::string& lang,
                                   bool save_annotated, const std::string& annotated_path, bool words = false);

    // The bytes of an encoded image file (any format the file entry point reads).
    // The annotated copy is written to annotated_path when it is not empty.
    std::vector<OcrResult> extract_encoded(const unsigned char* data, size_t size, const std::string& lang,
                                           const std::string& annotated_path, bool words = false);

    // Pixels in memory: 8-bit, one channel (gray), three (colour in `order`)
    // or four (colour in `order`, then alpha, composited onto white).
    std::vector<OcrResult> extract_pixels(const cv::Mat& pixels, ChannelOrder order, const std::string& lang,
                                          const std::string& annotated_path, bool words = false);

private:
    // A model made on first use; the lock makes one thread build it while others wait.
    template <class Model>
    struct Lazy {
        std::mutex mutex;
        std::unique_ptr<Model> model;
    };

    StripReader* get_reader(size_t language);
    // The models' part of `recognize`, for a known language.
    std::vector<OcrResult> read_lines(const cv::Mat& image, size_t language, bool words);
    std::vector<OcrResult> recognize_and_annotate(const cv::Mat& image, const std::string& lang,
                                                  const std::string& annotated_path, bool words);

    std::string weights_dir;
    int threads;
    int64_t max_pixels;
    Lazy<Detection> detection;
    Lazy<Classification> classification;
    std::vector<Lazy<StripReader>> readers;  // one per language, in the table's order
};

}  // namespace lumo
