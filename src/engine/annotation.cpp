#include "lumo/annotation.hpp"

#include "lumo/strips.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>

namespace lumo {

void outline_boxes(cv::Mat& annotated, const std::vector<std::vector<cv::Point2f>>& boxes) {
    for (const auto& box : boxes) {
        cv::polylines(annotated, truncate_corners(box), true, cv::Scalar(0, 255, 0), 2, cv::LINE_8, 0);
    }
}

void label_box(cv::Mat& annotated, const std::vector<cv::Point>& box, const std::string& text) {
    const cv::Rect bounds = cv::boundingRect(box);
    const cv::Point origin(bounds.x, std::max(bounds.y - 2, 0));
    cv::putText(annotated, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(200, 200, 0), 1,
                cv::LINE_AA, false);
}

std::string derived_annotated_path(const std::string& filepath) {
    const std::filesystem::path input(filepath);
    return (input.parent_path() / (input.stem().string() + "_annotated.png")).string();
}

void write_annotated(const cv::Mat& annotated, const std::string& filepath,
                     const std::string& annotated_path) {
    const std::string path = annotated_path.empty() ? derived_annotated_path(filepath) : annotated_path;
    cv::imwrite(path, annotated, std::vector<int>());
}

}  // namespace lumo
