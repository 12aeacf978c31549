/*
 * Opens a PDF with Poppler and draws single pages into blue-green-red matrices of 8 bits a
 * channel. The constructor refuses a file that does not load or stays locked. After that, page_dpi
 * and render both take render_mutex, open the page and ask fitting_dpi for a resolution that keeps
 * it within max_pixels. Poppler's reports arrive through a callback that stores them in strings of
 * the calling thread; these are cleared before a step and read after it, to word an exception or
 * to reject a page with a damaged image.
 */
#include "lumo/pdf_document.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace lumo {

namespace {

// Poppler reports problems through one process-wide function, by default onto
// stderr. We keep the latest message of this thread to put it in our errors.
thread_local std::string poppler_message;
// The first report of a fax-coded image that failed to decode: Poppler draws
// it blank, or in part, and the page would read as one without its text.
thread_local std::string damaged_image;

// Each report replaces the one before in poppler_message, while damaged_image keeps its first
// match until render clears it.
void keep_poppler_message(const std::string& message, void*) {
    poppler_message = message;
    if (damaged_image.empty() &&
        (message.find("JBIG2") != std::string::npos || message.find("CCITTFax") != std::string::npos)) {
        damaged_image = message;
    }
}

void catch_poppler_messages() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(keep_poppler_message, nullptr); });
}

// Uses the message up as it appends it, so that it cannot turn up again in a later, unrelated
// error.
std::string with_poppler_message(std::string text) {
    if (!poppler_message.empty()) {
        text += " (" + poppler_message + ")";
        poppler_message.clear();
    }
    return text;
}

}  // namespace

PdfDocument::PdfDocument(const std::string& path, const std::string& password, int64_t max_pixels)
    : path(path), max_pixels(max_pixels) {
    catch_poppler_messages();
    poppler_message.clear();
    // The one password is given as both owner and user password, so either kind opens the
    // document.
    document.reset(poppler::document::load_from_file(path, password, password));
    if (!document) {
        throw std::runtime_error(with_poppler_message("Cannot open PDF: " + path));
    }
    // A document whose password is wrong or missing still opens, locked.
    if (document->is_locked()) {
        throw std::runtime_error((password.empty() ? "PDF needs a password: " : "Wrong password for PDF: ") + path);
    }
}

PdfDocument::~PdfDocument() = default;

int PdfDocument::page_count() const {
    return document->pages();
}

// Both callers hold render_mutex here. The index counts from 0, while page_name, used only in
// errors, counts from 1.
std::unique_ptr<poppler::page> PdfDocument::open_page(int page_index, const std::string& page_name) {
    if (page_index < 0 || page_index >= page_count()) {
        throw std::out_of_range("Page index " + std::to_string(page_index) + " out of range for " + path +
                                ", which has " + std::to_string(page_count()) + " pages");
    }
    poppler_message.clear();
    std::unique_ptr<poppler::page> page(document->create_page(page_index));
    if (!page) {
        throw std::runtime_error(with_poppler_message("Cannot render " + page_name));
    }
    return page;
}

double PdfDocument::fitting_dpi(const poppler::page& page, double dpi, const std::string& page_name) const {
    // Written as a negated range so that NaN, which fails every comparison, is refused as well.
    if (!(dpi >= min_dpi && dpi <= max_dpi)) {
        throw std::invalid_argument("Resolution must be " + std::to_string(static_cast<int>(min_dpi)) + " to " +
                                    std::to_string(static_cast<int>(max_dpi)) + " dpi, got " +
                                    std::to_string(dpi));
    }
    // The box is in points, 72 to the inch. A page of 595 x 842 points at 200 dpi takes 1653 x
    // 2339 = 3866367 pixels, each side rounded up.
    const poppler::rectf box = page.page_rect(poppler::crop_box);
    const auto pixels = [&](double at) {
        return std::ceil(box.width() * at / 72.0) * std::ceil(box.height() * at / 72.0);
    };
    const double limit = static_cast<double>(max_pixels);
    if (pixels(dpi) <= limit) {
        return dpi;
    }
    // Pixels grow with the square of the resolution; the sides' rounding up may leave a few too many.
    double fitting = dpi * std::sqrt(limit / pixels(dpi));
    // With a limit of 1000000, the page above starts at about 101.71 dpi, which still gives 841 x
    // 1190 = 1000790 pixels; one step down to 101.61 gives 840 x 1189 = 998760. The test against
    // min_dpi ends the loop when no allowed resolution fits.
    while (fitting >= min_dpi && pixels(fitting) > limit) {
        fitting *= 0.999;
    }
    // Negated again for NaN, which the square root gives when max_pixels is negative.
    if (!(fitting >= min_dpi)) {
        throw std::runtime_error("Cannot render " + page_name + ": " + std::to_string(box.width()) + " x " +
                                 std::to_string(box.height()) + " points at " + std::to_string(min_dpi) +
                                 " dpi exceed " + std::to_string(max_pixels) + " pixels");
    }
    return fitting;
}

// Answers with the resolution that render would use for the same arguments, without drawing the
// page.
double PdfDocument::page_dpi(int page_index, double dpi) {
    const std::string page_name = "page " + std::to_string(page_index + 1) + " of " + path;
    const std::lock_guard<std::mutex> lock(render_mutex);
    return fitting_dpi(*open_page(page_index, page_name), dpi, page_name);
}

cv::Mat PdfDocument::render(int page_index, double dpi) {
    const std::string page_name = "page " + std::to_string(page_index + 1) + " of " + path;
    const std::lock_guard<std::mutex> lock(render_mutex);
    const std::unique_ptr<poppler::page> page = open_page(page_index, page_name);
    // Chosen before drawing: a page of absurd size would otherwise be allocated whole.
    const double used = fitting_dpi(*page, dpi, page_name);
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
    // The same byte order and depth as CV_8UC3 in OpenCV's convention, so rows can be copied as
    // they are.
    renderer.set_image_format(poppler::image::format_bgr24);
    // Opening the page may have left reports; only those made while drawing may count below.
    poppler_message.clear();
    damaged_image.clear();
    const poppler::image image = renderer.render_page(page.get(), used, used);
    if (!image.is_valid() || image.width() < 1 || image.height() < 1) {
        throw std::runtime_error(with_poppler_message("Cannot render " + page_name));
    }
    if (!damaged_image.empty()) {
        throw std::runtime_error("Cannot render " + page_name + ": a damaged image (" + damaged_image + ")");
    }
    cv::Mat pixels_out(image.height(), image.width(), CV_8UC3);
    // Copied row by row because a row in Poppler's image may be padded beyond width * 3 bytes. The
    // copy also outlives that image, which is freed on return.
    for (int row = 0; row < image.height(); ++row) {
        std::memcpy(pixels_out.ptr(row), image.const_data() + static_cast<size_t>(row) * image.bytes_per_row(),
                    static_cast<size_t>(image.width()) * 3);
    }
    return pixels_out;
}

}  // namespace lumo
