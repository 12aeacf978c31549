// The annotated copy of an input image: green box outlines, labels with the
// recognised text, and where the copy is written. The copy is blue-green-red
// as read from file.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace lumo {

// Closed green outlines, 2 pixels thick, corners truncated to whole pixels.
void outline_boxes(cv::Mat& annotated, const std::vector<std::vector<cv::Point2f>>& boxes);

// The text on a baseline 2 pixels above the box's bounding rectangle (row 0 at the least).
void label_box(cv::Mat& annotated, const std::vector<cv::Point>& box, const std::string& text);

// Next to the input: "<parent>/<stem>_annotated.png".
std::string derived_annotated_path(const std::string& filepath);

// Writes to annotated_path, or to the derived path when it is empty. A write
// that fails without an exception is not reported.
void write_annotated(const cv::Mat& annotated, const std::string& filepath,
                     const std::string& annotated_path);

}  // namespace lumo
