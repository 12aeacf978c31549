#include "lumo/recognition_vi.hpp"

#include "lumo/model_session.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace lumo {

namespace {

constexpr int64_t start_token = 1;
constexpr int64_t end_token = 2;
constexpr int64_t last_special_token = 3;

}  // namespace

RecognitionVi::RecognitionVi(const std::string& encoder_path, const std::string& decoder_path,
                             const std::string& vocab_path)
    : image_height(32),
      min_width(32),
      max_width(512),
      max_decode_steps(128),
      env(ORT_LOGGING_LEVEL_WARNING, "RecognitionVi"),
      encoder_session(runtime::open_session(env, encoder_path)),
      decoder_session(runtime::open_session(env, decoder_path)),
      vocab(vocab_path),
      encoder_input_name(runtime::input_name(encoder_session, 0)),
      tgt_input_name("tgt_inp"),
      memory_input_name("memory") {}

std::pair<int, int> RecognitionVi::compute_size(int width, int height, int target_height, int min_width,
                                                int max_width) {
    const float scaled = static_cast<float>(target_height) * static_cast<float>(width) / static_cast<float>(height);
    const int truncated = static_cast<int>(scaled);
    int new_width = static_cast<int>(std::ceil(static_cast<float>(truncated) / 10.0f)) * 10;
    if (new_width < min_width) {
        new_width = min_width;
    }
    if (new_width > max_width) {
        new_width = max_width;
    }
    return {new_width, target_height};
}

std::vector<float> RecognitionVi::preprocess(const cv::Mat& img, int& out_height, int& out_width) const {
    // The recogniser was trained on blue-green-red planes; the engine's strips are red-green-blue.
    cv::Mat swapped;
    cv::cvtColor(img, swapped, cv::COLOR_BGR2RGB);
    const auto [width, height] = compute_size(swapped.cols, swapped.rows, image_height, min_width, max_width);
    cv::Mat resized;
    cv::resize(swapped, resized, cv::Size(width, height), 0, 0, cv::INTER_LANCZOS4);
    cv::Mat scaled;
    resized.convertTo(scaled, CV_32FC3, 1.0 / 255.0, 0.0);
    out_height = height;
    out_width = width;

    std::vector<cv::Mat> planes;
    cv::split(scaled, planes);
    const size_t plane_size = static_cast<size_t>(height) * width;
    std::vector<float> buffer(3 * plane_size);
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < height; ++r) {
            const float* row = planes[c].ptr<float>(r);
            std::copy(row, row + width, buffer.begin() + c * plane_size + static_cast<size_t>(r) * width);
        }
    }
    return buffer;
}

std::pair<std::vector<std::string>, std::vector<float>> RecognitionVi::operator()(
    const std::vector<cv::Mat>& crops) {
    std::vector<std::string> texts(crops.size());
    std::vector<float> confidences(crops.size(), 0.0f);
    if (crops.empty()) {
        return {texts, confidences};
    }
    const Ort::MemoryInfo memory = runtime::cpu_memory();
    const char* decoder_inputs[] = {tgt_input_name.c_str(), memory_input_name.c_str()};
    const char* decoder_outputs[] = {"output"};

    for (size_t i = 0; i < crops.size(); ++i) {
        int height = 0;
        int width = 0;
        std::vector<float> image = preprocess(crops[i], height, width);
        Ort::Value image_tensor = runtime::tensor_over(memory, image, {1, 3, height, width});
        Ort::Value encoded = runtime::run(encoder_session, encoder_input_name, image_tensor, "memory");
        const runtime::FloatOutput encoder_out = runtime::float_output(encoded, "RecognitionVi encoder", "memory");

        std::vector<int64_t> tokens = {start_token};
        std::vector<float> probabilities = {1.0f};
        for (int step = 0; step <= max_decode_steps; ++step) {
            if (std::find(tokens.begin(), tokens.end(), end_token) != tokens.end()) {
                break;
            }
            const int64_t length = static_cast<int64_t>(tokens.size());
            Ort::Value inputs[] = {
                runtime::tensor_over(memory, tokens, {length, 1}),
                Ort::Value::CreateTensor<float>(memory, encoder_out.data, encoder_out.count,
                                                encoder_out.shape.data(), encoder_out.shape.size()),
            };
            std::vector<Ort::Value> decoded =
                decoder_session.Run(Ort::RunOptions{nullptr}, decoder_inputs, inputs, 2, decoder_outputs, 1);

            const runtime::FloatOutput scores = runtime::float_output(decoded.at(0), "RecognitionVi decoder", "output");
            if (scores.shape.size() < 3 || scores.shape[2] < 1 ||
                scores.count < static_cast<size_t>(length) * static_cast<size_t>(scores.shape[2])) {
                runtime::throw_bad_output("RecognitionVi decoder", "output",
                                          "with at least 3 dimensions, V = dimension 2 > 0 and " +
                                              std::to_string(length) + " x V scores",
                                          scores.shape);
            }
            const size_t vocab_size = static_cast<size_t>(scores.shape[2]);
            const float* last = scores.data + static_cast<size_t>(length - 1) * vocab_size;

            const float top = *std::max_element(last, last + vocab_size);
            std::vector<float> exps(vocab_size);
            float sum = 0.0f;
            for (size_t k = 0; k < vocab_size; ++k) {
                exps[k] = std::exp(last[k] - top);
                sum += exps[k];
            }
            size_t best = 0;
            for (size_t k = 1; k < vocab_size; ++k) {
                if (exps[k] / sum > exps[best] / sum) {
                    best = k;
                }
            }
            tokens.push_back(static_cast<int64_t>(best));
            probabilities.push_back(exps[best] / sum);
        }

        const std::vector<int32_t> ids(tokens.begin(), tokens.end());
        texts[i] = vocab.decode(ids);
        float sum = 0.0f;
        int count = 0;
        for (size_t k = 0; k < tokens.size(); ++k) {
            if (tokens[k] > last_special_token) {
                sum += probabilities[k];
                ++count;
            }
        }
        confidences[i] = count > 0 ? sum / static_cast<float>(count) : 0.0f;
    }
    return {texts, confidences};
}

}  // namespace lumo
