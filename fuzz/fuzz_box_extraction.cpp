// Box extraction from arbitrary probability maps: any size, NaN and
// infinite values; every box must have four corners on the destination grid.
#include "fuzz_input.hpp"
#include "lumo/detection.hpp"

#include <opencv2/imgproc.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static lumo::Detection detection(LUMO_FUZZ_MODELS_DIR "/detection.onnx");
    lumo::fuzz::Input input(data, size);
    const int rows = 1 + input.byte() % 64;
    const int cols = 1 + input.byte() % 64;
    const int dest_width = 1 + input.byte() * 8;
    const int dest_height = 1 + input.byte() * 8;
    cv::Mat pred(rows, cols, CV_32F);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            // Mostly text or background, sometimes anything.
            const uint8_t kind = input.byte();
            pred.at<float>(y, x) = kind < 100 ? 0.0f : kind < 200 ? 0.95f : input.number();
        }
    }
    cv::Mat bitmap;
    cv::threshold(pred, bitmap, 0.8, 1.0, cv::THRESH_BINARY);
    bitmap.convertTo(bitmap, CV_8U, 255.0, 0.0);

    const auto boxes = detection.boxes_from_bitmap(pred, bitmap, dest_width, dest_height);
    for (const auto& box : detection.filter_polygon(boxes, dest_height, dest_width)) {
        for (const cv::Point& p : box) {
            if (box.size() != 4 || p.x < 0 || p.y < 0 || p.x >= dest_width || p.y >= dest_height) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
