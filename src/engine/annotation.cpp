#include "engine/annotation.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>

namespace lumo {

cv::Mat annotated_image(const cv::Mat& image, const std::vector<OcrResult>& records) {
    cv::Mat annotated = image.clone();
    // All outlines first: a label may run over a neighbouring box's outline, never the reverse.
    for (const OcrResult& record : records) {
        cv::polylines(annotated, record.box, true, cv::Scalar(0, 255, 0), 2, cv::LINE_8, 0);
    }
    for (const OcrResult& record : records) {
        const cv::Rect bounds = cv::boundingRect(record.box);
        const cv::Point origin(bounds.x, std::max(bounds.y - 2, 0));
        cv::putText(annotated, record.text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(200, 200, 0), 1,
                    cv::LINE_AA, false);
    }
    return annotated;
}

std::string derived_annotated_path(const std::string& filepath) {
    const std::filesystem::path input(filepath);
    return (input.parent_path() / (input.stem().string() + "_annotated.png")).string();
}

void write_annotated(const cv::Mat& annotated, const std::string& path) {
    cv::imwrite(path, annotated, std::vector<int>());
}

}  // namespace lumo
