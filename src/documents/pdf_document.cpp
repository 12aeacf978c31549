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

void keep_poppler_message(const std::string& message, void*) {
    poppler_message = message;
}

void catch_poppler_messages() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(keep_poppler_message, nullptr); });
}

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

cv::Mat PdfDocument::render(int page_index, double dpi) {
    if (page_index < 0 || page_index >= page_count()) {
        throw std::out_of_range("Page index " + std::to_string(page_index) + " out of range for " + path +
                                ", which has " + std::to_string(page_count()) + " pages");
    }
    if (!(dpi >= min_dpi && dpi <= max_dpi)) {
        throw std::invalid_argument("Resolution must be " + std::to_string(static_cast<int>(min_dpi)) + " to " +
                                    std::to_string(static_cast<int>(max_dpi)) + " dpi, got " +
                                    std::to_string(dpi));
    }
    const std::string page_name = "page " + std::to_string(page_index + 1) + " of " + path;
    const std::lock_guard<std::mutex> lock(render_mutex);
    poppler_message.clear();
    const std::unique_ptr<poppler::page> page(document->create_page(page_index));
    if (!page) {
        throw std::runtime_error(with_poppler_message("Cannot render " + page_name));
    }
    // Checked before drawing: a page of absurd size would otherwise be allocated whole.
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    const double pixels = std::ceil(box.width() * dpi / 72.0) * std::ceil(box.height() * dpi / 72.0);
    if (!(pixels <= static_cast<double>(max_pixels))) {
        throw std::runtime_error("Cannot render " + page_name + ": " + std::to_string(box.width()) + " x " +
                                 std::to_string(box.height()) + " points at " + std::to_string(dpi) +
                                 " dpi exceed " + std::to_string(max_pixels) + " pixels");
    }
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
    renderer.set_image_format(poppler::image::format_bgr24);
    const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
    if (!image.is_valid() || image.width() < 1 || image.height() < 1) {
        throw std::runtime_error(with_poppler_message("Cannot render " + page_name));
    }
    cv::Mat pixels_out(image.height(), image.width(), CV_8UC3);
    for (int row = 0; row < image.height(); ++row) {
        std::memcpy(pixels_out.ptr(row), image.const_data() + static_cast<size_t>(row) * image.bytes_per_row(),
                    static_cast<size_t>(image.width()) * 3);
    }
    return pixels_out;
}

}  // namespace lumo
