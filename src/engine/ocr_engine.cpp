#include "lumo/ocr_engine.hpp"

#include "engine/annotation.hpp"
#include "engine/file_format.hpp"
#include "engine/image_input.hpp"
#include "engine/languages.hpp"
#include "engine/words.hpp"
#include "geometry/corners.hpp"
#include "lumo/classification.hpp"
#include "lumo/detection.hpp"
#include "lumo/errors.hpp"
#include "lumo/layout.hpp"
#include "lumo/strips.hpp"
#include "recognition/word_gaps.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace lumo {

namespace {

// Where the detector took a line of each of two columns for one box (a
// narrow gutter, lines set to its edges), the box is cut in two across the
// widest blank stretch of its ink over the gutter, when that stretch is wider
// than any word space (0.6 of the line's height). `frame` is the page as
// gutter_crossings sees it: the image itself, or on a page lying on its side
// the image turned a quarter counter-clockwise. Says whether a box was cut.
bool split_across_gutters(const cv::Mat& frame, bool quarter, std::vector<std::vector<cv::Point2f>>& boxes) {
    // gutter_crossings turns about the origin; the stood-up image's row 0 is at its y = -(rows - 1).
    const float shift = quarter ? static_cast<float>(frame.rows - 1) : 0.0f;
    bool cut = false;
    for (const GutterCrossing& crossing : gutter_crossings(boxes, quarter)) {
        const cv::Rect2f area(crossing.area.x, crossing.area.y + shift, crossing.area.width, crossing.area.height);
        const cv::Rect pixels = cv::Rect(cv::Point(cvCeil(area.x), cvCeil(area.y)),
                                         cv::Point(cvFloor(area.x + area.width), cvFloor(area.y + area.height))) &
                                cv::Rect(0, 0, frame.cols, frame.rows);
        if (pixels.width < 3 || pixels.height < 3) {
            continue;
        }
        const cv::Mat piece = frame(pixels);
        ColumnRange widest{0, 0};
        for (const ColumnRange& gap : word_gaps(piece)) {
            if (gap.end - gap.begin > widest.end - widest.begin) {
                widest = gap;
            }
        }
        if (widest.end - widest.begin < 0.6f * static_cast<float>(pixels.height)) {
            continue;
        }
        const float x = static_cast<float>(pixels.x) + 0.5f * static_cast<float>(widest.begin + widest.end);
        auto parts = split_box(boxes[crossing.box], quarter, x);
        boxes[crossing.box] = std::move(parts.first);
        boxes.push_back(std::move(parts.second));
        cut = true;
    }
    return cut;
}

template <class Model, class Make>
Model* get_or_create(std::mutex& mutex, std::unique_ptr<Model>& model, Make make) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!model) {
        model = make();
    }
    return model.get();
}

// Undecodable bytes, named by `subject`: an image of a format the decoder does
// not read is told apart from bytes that are no image, or a damaged one.
[[noreturn]] void throw_undecodable(const unsigned char* data, size_t size, const std::string& subject) {
    const FileFormat format = sniff_format(data, size);
    if (undecodable_image(format)) {
        throw UnsupportedFormat(format_name(format), "Cannot read image: " + subject + ": " + format_name(format) +
                                                         " is a format the engine does not read");
    }
    throw ImageDecodeError("Cannot read image: " + subject);
}

}  // namespace

OcrEngine::OcrEngine(const std::string& weights_dir, int threads, int64_t max_pixels)
    : weights_dir(weights_dir), threads(threads), max_pixels(max_pixels), readers(languages().size()) {
    if (threads < 0) {
        throw std::invalid_argument("threads must be 0 (the runtime's default) or more, got " +
                                    std::to_string(threads));
    }
    if (max_pixels < 1) {
        throw std::invalid_argument("max_pixels must be positive, got " + std::to_string(max_pixels));
    }
}

OcrEngine::~OcrEngine() = default;

std::string OcrEngine::weight_path(const std::string& file_name) const {
    return (std::filesystem::path(weights_dir) / file_name).string();
}

Detection* OcrEngine::get_detection() {
    return get_or_create(detection.mutex, detection.model, [&] {
        return std::make_unique<Detection>(weight_path("detection.onnx"), threads);
    });
}

Classification* OcrEngine::get_classification() {
    return get_or_create(classification.mutex, classification.model, [&] {
        return std::make_unique<Classification>(weight_path("classification.onnx"), threads);
    });
}

StripReader* OcrEngine::get_reader(size_t language) {
    Lazy<StripReader>& reader = readers.at(language);
    return get_or_create(reader.mutex, reader.model, [&] {
        return languages()[language].create([this](const std::string& file) { return weight_path(file); },
                                             threads);
    });
}

std::vector<std::vector<cv::Point2f>> OcrEngine::detect(const cv::Mat& rgb) {
    const std::vector<std::vector<cv::Point>> detected = (*get_detection())(rgb);
    std::vector<std::vector<cv::Point2f>> boxes;
    boxes.reserve(detected.size());
    for (const auto& box : detected) {
        boxes.emplace_back(box.begin(), box.end());
    }
    return boxes;
}

std::vector<OcrResult> OcrEngine::recognize(const cv::Mat& image, const std::string& lang, bool words) {
    if (image.type() != CV_8UC3 || image.empty()) {
        throw std::invalid_argument("recognize: expected a non-empty 8-bit three-channel image, got type " +
                                    std::to_string(image.type()) + " of " + std::to_string(image.cols) + " x " +
                                    std::to_string(image.rows));
    }
    check_pixel_limit(image.cols, image.rows, max_pixels, "");
    // Before any model runs, so that a blank page is no excuse for a wrong code.
    const size_t language = language_index(lang);
    if (language == languages().size()) {
        throw UnknownLanguage("Unsupported language: " + lang);
    }
    try {
        return read_lines(image, language, words);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::logic_error&) {  // a fault of ours, not of the models
        throw;
    } catch (const std::exception& error) {
        // From the runtime, the models' files or their outputs.
        throw ModelError(error.what());
    }
}

std::vector<OcrResult> OcrEngine::read_lines(const cv::Mat& image, size_t language, bool words) {
    cv::Mat rgb;
    cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB, 0);

    std::vector<std::vector<cv::Point2f>> boxes = detect(rgb);
    QuarterTurns quarter = quarter_turns(boxes);
    cv::Mat stood;
    if (quarter.page) {
        // On a page lying on its side a column of short items (page numbers,
        // figures of a table) lies in a row, and the detector finds it as one
        // line: find the lines again on the page stood up, in this image's pixels.
        cv::rotate(rgb, stood, cv::ROTATE_90_COUNTERCLOCKWISE);
        boxes = detect(stood);
        const float last_column = static_cast<float>(rgb.cols - 1);
        for (auto& box : boxes) {
            for (cv::Point2f& p : box) {
                p = cv::Point2f(last_column - p.y, p.x);
            }
            box = box_corner_order(box);
        }
        quarter = quarter_turns(boxes);
    }
    if (split_across_gutters(quarter.page ? stood : rgb, quarter.page, boxes)) {
        quarter = quarter_turns(boxes);
    }
    const size_t detected = boxes.size();
    boxes = extend_lines_to_ink(rgb, boxes, quarter.lines);
    if (boxes.size() != detected) {
        quarter = quarter_turns(boxes);
    }
    boxes = part_overlaps(rgb, std::move(boxes), quarter.lines);
    const size_t n = boxes.size();

    // Strips are cut in detection order; the records follow the reading order.
    std::vector<cv::Mat> crops;
    crops.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        crops.push_back(cut_strip(rgb, boxes[i]));
        if (quarter.lines[i]) {
            cv::rotate(crops.back(), crops.back(), cv::ROTATE_90_COUNTERCLOCKWISE);
        }
    }
    if (crops.empty()) {
        return {};
    }

    const std::vector<bool> upside_down = get_classification()->turn_upside_down(crops);

    const std::vector<StripReading> readings = get_reader(language)->read(crops);

    std::vector<bool> blank(n, true);
    for (size_t i = 0; i < std::min(n, readings.size()); ++i) {
        blank[i] = readings[i].text.empty();
    }
    const ReadingOrder reading = reading_order(boxes, page_angle(quarter.page, upside_down), blank);
    std::vector<OcrResult> results;
    results.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        const size_t i = reading.order[k];
        OcrResult record;
        if (i < readings.size()) {
            record.text = readings[i].text;
            record.confidence = readings[i].confidence;
        }
        record.box = truncate_corners(boxes[i]);
        record.block = reading.block[k];
        record.paragraph = reading.paragraph[k];
        record.angle = (quarter.lines[i] ? 90 : 0) + (upside_down[i] ? 180 : 0);
        if (words && i < readings.size()) {
            // Back through the turns the strip was read with, not the ones its shape alone would give.
            for (const StripWord& word : strip_words(readings[i], crops[i])) {
                const std::vector<cv::Point2f> corners =
                    strip_area_on_image(boxes[i], quarter.lines[i], upside_down[i], word.area);
                record.words.push_back({word.text, word.confidence, round_corners(corners)});
            }
        }
        results.push_back(std::move(record));
    }
    return results;
}

std::vector<OcrResult> OcrEngine::recognize_and_annotate(const cv::Mat& image, const std::string& lang,
                                                         const std::string& annotated_path, bool words) {
    std::vector<OcrResult> records = recognize(image, lang, words);
    if (!annotated_path.empty() && !records.empty()) {
        write_annotated(annotated_image(image, records), annotated_path);
    }
    return records;
}

std::vector<OcrResult> OcrEngine::extract(const std::string& filepath, const std::string& lang,
                                          bool save_annotated, const std::string& annotated_path, bool words) {
    cv::Mat image;
    {
        // The file's bytes are let go before the pipeline runs.
        const std::vector<unsigned char> data = read_file(filepath);
        image = decode_image(data.data(), data.size(), max_pixels, filepath);
        if (image.empty()) {
            throw_undecodable(data.data(), data.size(), filepath);
        }
    }
    std::string target;
    if (save_annotated) {
        target = annotated_path.empty() ? derived_annotated_path(filepath) : annotated_path;
        check_annotated_target(target, filepath);
    }
    return recognize_and_annotate(to_bgr(image, ChannelOrder::bgr), lang, target, words);
}

std::vector<OcrResult> OcrEngine::extract_encoded(const unsigned char* data, size_t size, const std::string& lang,
                                                  const std::string& annotated_path, bool words) {
    const cv::Mat image = decode_image(data, size, max_pixels, "");
    if (image.empty()) {
        throw_undecodable(data, size, std::to_string(size) + " bytes that are not an image");
    }
    if (!annotated_path.empty()) {
        check_annotated_target(annotated_path, "");
    }
    return recognize_and_annotate(to_bgr(image, ChannelOrder::bgr), lang, annotated_path, words);
}

std::vector<OcrResult> OcrEngine::extract_pixels(const cv::Mat& pixels, ChannelOrder order, const std::string& lang,
                                                 const std::string& annotated_path, bool words) {
    if (pixels.depth() != CV_8U || pixels.empty()) {
        throw std::invalid_argument("extract_pixels: expected non-empty 8-bit pixels, got type " +
                                    std::to_string(pixels.type()) + " of " + std::to_string(pixels.cols) + " x " +
                                    std::to_string(pixels.rows));
    }
    check_pixel_limit(pixels.cols, pixels.rows, max_pixels, "");
    if (!annotated_path.empty()) {
        check_annotated_target(annotated_path, "");
    }
    return recognize_and_annotate(to_bgr(pixels, order), lang, annotated_path, words);
}

}  // namespace lumo
