// Detection: text boxes from the detection network's probability map.
//
// In:  an 8-bit, three-channel image (the engine passes red, green, blue).
//      Both axes are scaled by one ratio, since text squeezed along one axis
//      loses its thin parts (a line squeezed vertically comes back as its two
//      ends). The ratio shrinks the longer side to `max_side`, except that the
//      shorter side is not taken below `min_short_side`, and nothing is
//      enlarged: pages up to 16:9 are read whole at up to 960 x 960, while
//      receipts, long screenshots and long lines keep the scale of a page of
//      their width instead of shrinking to unreadable slivers.
//      An image whose scaled longer side exceeds `max_side` is read in windows
//      of at most `max_side` along that side, overlapping by at least
//      `window_overlap` so that each window's map is only used away from its
//      cut edges; the maps are joined at the middle of each overlap and boxes
//      are extracted from the whole, so a line may cross windows.
//      An image whose scaled shorter side is under `small_side` and whose
//      ink comes closer to an edge than half its height (`cut_close`: a line
//      or a label cut close to its ink) is given to the network inside a
//      border of its own edge pixels, `border` wide on every side: with too
//      little background around its text the network finds a line in pieces
//      or cuts off its accents.
//      Each window is normalised per channel with `mean` and `inv_std` in the
//      order received into planar float [1, 3, H, W], H and W its sides
//      rounded up to multiples of 32 (at least 32), the rest left zero.
// Net: "detection.onnx", input 0 (any name), output "output" float32
//      [1, 1, Hm, Wm] holding per-pixel text probabilities in 0..1.
// Out: boxes of four integer corners, top-left first then clockwise, mapped
//      back by the ratio the image was scaled by into the input image's pixel
//      grid, in the order the contours were found.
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
    // threads: runtime threads per network run, 0 for the runtime's default.
    explicit Detection(const std::string& model_path, int threads = 0);

    std::vector<std::vector<cv::Point>> operator()(const cv::Mat& image);

    // The image scaled by the one ratio of both axes (itself when the ratio is 1).
    cv::Mat resize(const cv::Mat& image) const;

    // A stretch of the scaled image's longer side given to the network in one
    // run; its map is used over [core_start, core_end). Positions in pixels.
    struct Window {
        int start, end, core_start, core_end;
        bool operator==(const Window& other) const;
    };
    // Windows covering a longer side of `length` pixels; one when it fits.
    std::vector<Window> windows(int length) const;

    // The network input size for a window: its sides rounded up to multiples of 32.
    static cv::Size input_size(cv::Size window);
    // The network input for a window: 3 planes of input_size floats, (pixel -
    // mean) * inv_std per channel in the order the window has, top-left, the
    // padding zero.
    std::vector<float> normalize(const cv::Mat& window) const;
    // Text probabilities over the scaled image, at the network's map resolution.
    cv::Mat probability_map(const cv::Mat& scaled);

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
    // Whether the image's ink (the minority of an Otsu threshold) comes closer to
    // an edge than half its own height: a line or a label cut close to it.
    static bool cut_close(const cv::Mat& image);

private:
    int max_side;          // longer side of a network input, at most
    int min_short_side;    // the shorter side is not scaled below this
    int small_side;        // scaled images with a shorter side under this get a border
    int border;            // ... this many pixels of their edge on every side
    int window_overlap;    // least overlap of neighbouring windows
    int min_box_side;      // boxes with a shorter side below this are dropped
    float box_threshold;   // least mean probability of a kept region
    float pixel_threshold; // map values strictly above count as text
    Ort::Env env;
    Ort::Session session;
    std::string input_name;
    std::array<float, 3> mean;
    std::array<float, 3> inv_std;

    // The map over one window (its padding cut off), copied out of the runtime's buffer.
    cv::Mat window_map(const cv::Mat& window);
};

}  // namespace lumo
