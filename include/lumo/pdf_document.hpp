// PdfDocument: the pages of a PDF file as images, rendered one at a time.
//
//   lumo::PdfDocument pdf("scan.pdf");
//   for (int i = 0; i < pdf.page_count(); ++i)
//       engine.recognize(pdf.render(i, 300), "vi");
//
// Opens the file with Poppler; `render` draws one page (its crop box, turned
// as the page asks) at `dpi` pixels per inch into a new 8-bit, three-channel
// image in blue-green-red order. Nothing of a page is kept between calls, so
// memory holds one page at a time whatever the document's length. One
// document may be rendered from several threads: renders take turns.
//
// Throws std::runtime_error "Cannot open PDF: <path>" (missing, not a PDF or
// damaged beyond repair), "PDF needs a password: <path>", "Wrong password for
// PDF: <path>"; `render` throws std::out_of_range for a page index outside
// the document, std::invalid_argument for a dpi outside [min_dpi, max_dpi],
// and std::runtime_error "Cannot render page <n> of <path>: ..." (n counted
// from 1) for a page that Poppler cannot draw, that Poppler reports damaged
// while drawing it (a broken image stream), or that would exceed max_pixels
// even at min_dpi. Poppler's own messages end up in these errors, not on stderr.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace poppler {
class document;
class page;
}

namespace lumo {

class PdfDocument {
public:
    // Below 20 dpi no text survives; above 1200 a scan holds no more detail.
    static constexpr double min_dpi = 20.0;
    static constexpr double max_dpi = 1200.0;
    // The engine's own image limit; pass the engine's so that a rendered page is never refused later.
    static constexpr int64_t default_max_pixels = 100'000'000;

    explicit PdfDocument(const std::string& path, const std::string& password = "",
                         int64_t max_pixels = default_max_pixels);
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    int page_count() const;
    // The resolution `render` draws a page at when asked for `dpi`: `dpi`
    // itself, or for a page that would have more than max_pixels pixels, the
    // highest that keeps it within them (a 1200 dpi A4 page has 139 million).
    double page_dpi(int page_index, double dpi);
    cv::Mat render(int page_index, double dpi);

private:
    std::unique_ptr<poppler::page> open_page(int page_index, const std::string& page_name);
    double fitting_dpi(const poppler::page& page, double dpi, const std::string& page_name) const;

    std::string path;
    int64_t max_pixels;
    std::unique_ptr<poppler::document> document;
    std::mutex render_mutex;
};

}  // namespace lumo
