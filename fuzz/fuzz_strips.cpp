// Reading order and cropping on arbitrary corners: NaN, huge, negative and
// degenerate boxes must give a strip or an exception, never a crash.
#include "fuzz_input.hpp"
#include "lumo/strips.hpp"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const cv::Mat image(48, 64, CV_8UC3, cv::Scalar(10, 120, 250));
    lumo::fuzz::Input input(data, size);
    std::vector<std::vector<cv::Point2f>> boxes(input.byte() % 8);
    for (auto& box : boxes) {
        for (int i = 0; i < 4; ++i) {
            const float x = input.coordinate();
            const float y = input.coordinate();
            box.emplace_back(x, y);
        }
    }
    const auto sorted = lumo::sort_polygon(boxes);
    if (sorted.size() != boxes.size()) {
        __builtin_trap();
    }
    for (const auto& box : sorted) {
        try {
            const cv::Mat strip = lumo::crop_image(image, box);
            if (strip.empty() || strip.type() != image.type()) {
                __builtin_trap();
            }
        } catch (const std::exception&) {
            // Corners that cannot make a strip are refused.
        }
    }
    return 0;
}
