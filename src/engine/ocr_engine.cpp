#include "lumo/ocr_engine.hpp"

#include "lumo/annotation.hpp"
#include "lumo/classification.hpp"
#include "lumo/detection.hpp"
#include "lumo/recognition_en.hpp"
#include "lumo/recognition_vi.hpp"
#include "lumo/strips.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <stdexcept>
#include <tuple>

namespace lumo {

OcrEngine::OcrEngine(const std::string& weights_dir) : weights_dir(weights_dir) {}

OcrEngine::~OcrEngine() = default;

std::string OcrEngine::weight_path(const std::string& file_name) const {
    return (std::filesystem::path(weights_dir) / file_name).string();
}

Detection* OcrEngine::get_detection() {
    if (!detection) {
        detection = std::make_unique<Detection>(weight_path("detection.onnx"));
    }
    return detection.get();
}

Classification* OcrEngine::get_classification() {
    if (!classification) {
        classification = std::make_unique<Classification>(weight_path("classification.onnx"));
    }
    return classification.get();
}

RecognitionEn* OcrEngine::get_rec_en() {
    if (!rec_en) {
        rec_en = std::make_unique<RecognitionEn>(weight_path("recognition.onnx"));
    }
    return rec_en.get();
}

RecognitionVi* OcrEngine::get_rec_vi() {
    if (!rec_vi) {
        rec_vi = std::make_unique<RecognitionVi>(weight_path("model_encoder.onnx"),
                                                 weight_path("model_decoder.onnx"),
                                                 weight_path("vocab.json"));
    }
    return rec_vi.get();
}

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

}  // namespace

std::vector<OcrResult> OcrEngine::extract(const std::string& filepath, const std::string& lang,
                                          bool save_annotated, const std::string& annotated_path) {
    cv::Mat image = cv::imread(filepath, cv::IMREAD_COLOR);
    if (image.empty()) {
        throw std::runtime_error("Cannot read image: " + filepath);
    }
    cv::Mat annotated;
    image.copyTo(annotated);
    cv::Mat rgb;
    cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB, 0);

    const std::vector<std::vector<cv::Point>> detected = (*get_detection())(rgb);

    std::vector<std::vector<cv::Point2f>> float_boxes;
    float_boxes.reserve(detected.size());
    for (const auto& box : detected) {
        float_boxes.emplace_back(box.begin(), box.end());
    }
    const std::vector<std::vector<cv::Point2f>> boxes = sort_polygon(std::move(float_boxes));
    const size_t n = boxes.size();

    outline_boxes(annotated, boxes);

    std::vector<cv::Mat> crops;
    crops.reserve(n);
    for (const auto& box : boxes) {
        crops.push_back(crop_image(rgb, box));
    }
    if (crops.empty()) {
        return {};
    }

    (*get_classification())(crops);

    std::vector<std::string> texts;
    std::vector<float> confidences;
    if (lang == "vi") {
        std::tie(texts, confidences) = (*get_rec_vi())(crops);
    } else if (lang == "en") {
        std::vector<std::vector<float>> probabilities;
        std::tie(texts, probabilities) = (*get_rec_en())(crops);
        confidences.reserve(probabilities.size());
        for (const auto& per_char : probabilities) {
            confidences.push_back(mean_probability(per_char));
        }
    } else {
        throw std::runtime_error("Unsupported language: " + lang);
    }

    std::vector<OcrResult> results;
    results.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        OcrResult record;
        record.text = i < texts.size() ? texts[i] : std::string();
        record.confidence = i < confidences.size() ? confidences[i] : 0.0f;
        record.box = truncate_corners(boxes[i]);
        label_box(annotated, record.box, record.text);
        results.push_back(std::move(record));
    }

    if (save_annotated) {
        write_annotated(annotated, filepath, annotated_path);
    }
    return results;
}

}  // namespace lumo
