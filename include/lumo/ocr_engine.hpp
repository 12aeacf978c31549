// OcrEngine: the whole pipeline for one weights directory.
//
//   lumo::OcrEngine engine("weights");
//   for (const lumo::OcrResult& r : engine.extract("scan.png", "en", false, ""))
//       std::cout << r.text << ' ' << r.confidence << '\n';
//
// Reads an image file, detects text boxes, puts them in reading order, cuts
// each out as an upright strip, turns upside-down strips and recognises them
// in Vietnamese ("vi") or English ("en"). One record per detected box, in
// reading order. Each model is created from its file in the weights directory
// the first time a call needs it and kept for the engine's lifetime; a model
// whose constructor throws stays absent and the next call tries again.
//
// Throws std::runtime_error "Cannot read image: <path>" before any model is
// touched, "Unsupported language: <lang>" after detection and orientation
// when boxes were found; model runtime, OpenCV and JSON errors pass through.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace lumo {

class Detection;
class Classification;
class RecognitionEn;
class RecognitionVi;

struct OcrResult {
    std::string text;             // UTF-8, may be empty
    float confidence = 0.0f;      // recogniser's confidence for the strip
    std::vector<cv::Point> box;   // four corners, top-left first, clockwise, image pixels
};

class OcrEngine {
public:
    explicit OcrEngine(const std::string& weights_dir);
    ~OcrEngine();
    OcrEngine(const OcrEngine&) = delete;
    OcrEngine& operator=(const OcrEngine&) = delete;

    // weights_dir joined with file_name; nothing checks that the file exists.
    std::string weight_path(const std::string& file_name) const;

    Detection* get_detection();
    Classification* get_classification();
    RecognitionEn* get_rec_en();
    RecognitionVi* get_rec_vi();

    // Runs the pipeline on an image file. With save_annotated, writes the
    // outlined and labelled copy to annotated_path, or next to the input when
    // that is empty, at the end of a run that found boxes.
    std::vector<OcrResult> extract(const std::string& filepath, const std::string& lang,
                                   bool save_annotated, const std::string& annotated_path);

private:
    std::string weights_dir;
    std::unique_ptr<Detection> detection;
    std::unique_ptr<Classification> classification;
    std::unique_ptr<RecognitionEn> rec_en;
    std::unique_ptr<RecognitionVi> rec_vi;
};

}  // namespace lumo
