// Detection: text boxes from the detection network's probability map.
//
// In:  an 8-bit, three-channel image (the engine passes red, green, blue).
//      Images whose sides add up to at most 63 are zero-padded to 32 x 32 at
//      least; the network input is resized so both sides are multiples of 32
//      and the longer is at most 960, normalised per channel with `mean` and
//      `inv_std` in the order received, planar float [1, 3, H, W].
// Net: "detection.onnx", input 0 (any name), output "output" float32
//      [1, 1, Hm, Wm] holding per-pixel text probabilities in 0..1.
// Out: boxes of four integer corners, top-left first then clockwise, inside
//      the input image's pixel grid, in the order the contours were found.
// Throws Ort::Exception for runtime failures and std::runtime_error for an
// output that does not hold an Hm x Wm map.
#pragma once

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace lumo {

class Detection {
public:
    explicit Detection(const std::string& model_path);

    std::vector<std::vector<cv::Point>> operator()(const cv::Mat& image);

    cv::Mat resize(const cv::Mat& image) const;
    static cv::Mat zero_pad(const cv::Mat& image);
    // The network input for a padded and resized image: 3 planes of rows x cols
    // floats, (pixel - mean) * inv_std per channel, in the order the image has.
    std::vector<float> normalize(const cv::Mat& prepared) const;

    // Box extraction from the map (values 0..1, Hm x Wm) and its bitmap (0 or 255).
    std::vector<std::vector<cv::Point>> boxes_from_bitmap(const cv::Mat& pred, const cv::Mat& bitmap,
                                                          int dest_width, int dest_height) const;
    std::vector<std::vector<cv::Point>> filter_polygon(const std::vector<std::vector<cv::Point>>& boxes,
                                                       int height, int width) const;
    // Minimum-area rectangle as [top-left, top-right, bottom-right, bottom-left] and its shorter side.
    static std::pair<std::vector<cv::Point2f>, float> get_min_boxes(const std::vector<cv::Point>& contour);
    // Mean probability inside the contour.
    static float box_score(const cv::Mat& pred, const std::vector<cv::Point>& contour);
    static std::vector<cv::Point2f> clockwise_order(const std::vector<cv::Point2f>& corners);
    static std::vector<cv::Point> clip_points(std::vector<cv::Point> corners, int height, int width);

private:
    int max_side;          // longer side of the network input, at most
    int min_box_side;      // boxes with a shorter side below this are dropped
    float box_threshold;   // least mean probability of a kept region
    float pixel_threshold; // map values strictly above count as text
    Ort::Env env;
    Ort::Session session;
    std::string input_name;
    std::array<float, 3> mean;
    std::array<float, 3> inv_std;
};

}  // namespace lumo
