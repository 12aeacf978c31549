// The annotated copy of an input image: green box outlines, labels with the
// recognised text, and where the copy is written. The copy is blue-green-red,
// like the image the records were read from.
#pragma once

#include "lumo/ocr_engine.hpp"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace lumo {

// A copy of `image` with every record's box outlined (closed, green, 2 pixels
// thick) and then labelled with its number in reading order (from 1, the
// records' order) and its text, on a baseline 2 pixels above the box's
// bounding rectangle (row 0 at the least).
cv::Mat annotated_image(const cv::Mat& image, const std::vector<OcrResult>& records);

// Next to the input: "<parent>/<stem>_annotated.png".
std::string derived_annotated_path(const std::string& filepath);

// Refuses, before any work, an annotated image that could not be written as
// asked: std::runtime_error "Cannot write annotated image: <path>: ..." for
// an extension no image writer takes, or for the input image itself
// (`input`, when not empty, compared as a file, not as a spelling).
void check_annotated_target(const std::string& path, const std::string& input);

// Writes `annotated` to `path` in the format its extension names, through a
// temporary file in the same folder renamed over `path`, so that no reader
// sees half a file. Throws std::runtime_error "Cannot write annotated image:
// <path>: <reason>" when it cannot.
void write_annotated(const cv::Mat& annotated, const std::string& path);

}  // namespace lumo
