// Pages of PDF files and TIFFs as NumPy images, and where the words of a found line lie
// on the page: what a searchable output (hOCR, a PDF text layer) needs.
#include "bindings/documents.hpp"

#include "lumo/pdf_document.hpp"
#include "lumo/strips.hpp"
#include "lumo/tiff_document.hpp"
#include "recognition/word_gaps.hpp"

#include <opencv2/imgproc.hpp>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Hands the rendered pixels to NumPy without a copy: the array owns the Mat.
py::array to_numpy(cv::Mat pixels) {
    // Moving the Mat to the heap keeps its pixel buffer referenced after this function returns.
    // The capsule becomes the array's base object, and NumPy drops it with the last array that
    // uses the memory, which deletes the Mat.
    auto* owner = new cv::Mat(std::move(pixels));
    py::capsule release(owner, [](void* mat) { delete static_cast<cv::Mat*>(mat); });
    // The row stride comes from the Mat, so rows with padding at their ends are described
    // correctly. The fixed 3 and the one-byte stride require an 8-bit, three-channel Mat.
    return py::array_t<uint8_t>({owner->rows, owner->cols, 3},
                                {static_cast<py::ssize_t>(owner->step[0]), py::ssize_t{3}, py::ssize_t{1}},
                                owner->data, release);
}

// The pixels are declared outside the inner block so that they outlive it: the GIL is released
// while the page is drawn and held again before to_numpy creates Python objects.
py::array render(lumo::PdfDocument& document, int page_index, double dpi) {
    cv::Mat pixels;
    {
        py::gil_scoped_release released;
        pixels = document.render(page_index, dpi);
    }
    return to_numpy(std::move(pixels));
}

// Follows the same GIL pattern as render. Several Python threads may call this on one document;
// the document itself makes their reads take turns.
py::array read_frame(lumo::TiffDocument& document, int page_index) {
    cv::Mat pixels;
    {
        py::gil_scoped_release released;
        pixels = document.read(page_index);
    }
    return to_numpy(std::move(pixels));
}

using Quad = std::vector<std::pair<double, double>>;

// A view of a page held by NumPy; the GIL stays held while it is read.
cv::Mat page_view(const py::array_t<uint8_t, py::array::c_style>& image) {
    // The number of dimensions is tested first because shape(2) exists only for an array with
    // three.
    const bool colour = image.ndim() == 3 && image.shape(2) == 3;
    if (!(image.ndim() == 2 || colour) || image.shape(0) < 1 || image.shape(1) < 1) {
        throw py::value_error("image must be a non-empty H x W or H x W x 3 uint8 array");
    }
    // The view has no step argument because c_style guarantees rows without gaps. The const_cast
    // is needed by cv::Mat's constructor; the pixels still belong to the caller's array and must
    // not be written through this view.
    return cv::Mat(static_cast<int>(image.shape(0)), static_cast<int>(image.shape(1)), colour ? CV_8UC3 : CV_8UC1,
                   const_cast<uint8_t*>(image.data()));
}

// The strip's pieces between word gaps, mapped back onto the page.
std::vector<Quad> segments_of(const cv::Mat& page, const std::vector<cv::Point2f>& box) {
    cv::Mat strip = lumo::crop_image(page, box);
    // crop_image keeps the page's type, so a gray page gives a one-channel strip with no channels
    // to reorder.
    if (strip.channels() == 3) {
        cv::cvtColor(strip, strip, cv::COLOR_BGR2RGB);
    }
    // Holds the begin and end of each piece in turn. A strip 200 columns wide with gaps [50, 60)
    // and [120, 130) gives 0, 50, 60, 120, 130, 200, so the pieces are 0-50, 60-120 and 130-200.
    // This relies on the gaps coming from left to right; without gaps the whole strip is one
    // piece.
    std::vector<int> edges = {0};
    for (const lumo::ColumnRange& gap : lumo::word_gaps(strip)) {
        edges.push_back(gap.begin);
        edges.push_back(gap.end);
    }
    edges.push_back(strip.cols);

    std::vector<Quad> segments;
    const float rows = static_cast<float>(strip.rows);
    // Steps of two go from piece to piece and pass over the gaps. The count of edges is even, two
    // plus two per gap, so edges[i + 1] is there for every piece.
    for (size_t i = 0; i + 1 < edges.size(); i += 2) {
        const cv::Rect2f piece(static_cast<float>(edges[i]), 0.0f, static_cast<float>(edges[i + 1] - edges[i]), rows);
        Quad quad;
        for (const cv::Point2f& corner : lumo::strip_area_on_image(box, false, piece)) {
            quad.emplace_back(corner.x, corner.y);
        }
        segments.push_back(quad);
    }
    return segments;
}

// Gives one list per box, in the order of the boxes. A box that is refused fails the whole call,
// and the pieces already found for earlier boxes are dropped.
std::vector<std::vector<Quad>> word_segments(const py::array_t<uint8_t, py::array::c_style>& image,
                                             const std::vector<std::vector<std::pair<double, double>>>& boxes) {
    const cv::Mat page = page_view(image);
    std::vector<std::vector<Quad>> lines;
    for (const auto& corners : boxes) {
        // The argument's type fixes two numbers per corner but not the number of corners, so that
        // is checked before the box is cut.
        if (corners.size() != 4) {
            throw py::value_error("a box has four corners, got " + std::to_string(corners.size()));
        }
        std::vector<cv::Point2f> box;
        for (const auto& [x, y] : corners) {
            box.emplace_back(static_cast<float>(x), static_cast<float>(y));
        }
        lines.push_back(segments_of(page, box));
    }
    return lines;
}

}  // namespace

// Errors thrown by these classes reach Python through the translators in place when they are
// thrown, so TiffDocument's ImageDecodeError and ImageTooLarge arrive as the classes that
// register_errors creates. std::out_of_range for a bad page index becomes IndexError by pybind11's
// own translation.
void bind_documents(py::module_& m) {
    py::class_<lumo::PdfDocument>(m, "PdfDocument",
                                  "The pages of a PDF file, rendered one at a time with Poppler.\n"
                                  "\n"
                                  "Args:\n"
                                  "    path (str): the PDF file.\n"
                                  "    password (str): its password, if it is encrypted.\n")
        .def(py::init<const std::string&, const std::string&, int64_t>(), py::arg("path"), py::arg("password") = "",
             py::arg("max_pixels") = lumo::PdfDocument::default_max_pixels)
        .def_property_readonly("page_count", &lumo::PdfDocument::page_count, "Number of pages.")
        .def("page_dpi", &lumo::PdfDocument::page_dpi, py::arg("page_index"), py::arg("dpi") = 300.0,
             "The resolution render draws a page at: dpi, or less for a page that would exceed max_pixels.\n")
        .def("render", &render, py::arg("page_index"), py::arg("dpi") = 300.0,
             "Render one page (counted from 0) at dpi pixels per inch, or at page_dpi when that is less.\n"
             "\n"
             "Returns a new uint8 array H x W x 3 in blue, green, red order.\n");

    // Binds the path constructor alone. The one over bytes needs a buffer that outlives the
    // document, which a binding would have to keep alive.
    py::class_<lumo::TiffDocument>(m, "TiffDocument",
                                   "The frames (pages) of a TIFF file, decoded one at a time with libtiff.\n"
                                   "\n"
                                   "Args:\n"
                                   "    path (str): the TIFF file.\n"
                                   "    max_pixels (int): the largest frame read, in pixels; larger ones are "
                                   "refused before they are decoded.\n")
        .def(py::init<const std::string&, int64_t>(), py::arg("path"),
             py::arg("max_pixels") = lumo::TiffDocument::default_max_pixels)
        .def_property_readonly("page_count", &lumo::TiffDocument::page_count, "Number of pages.")
        .def("read", &read_frame, py::arg("page_index"),
             "Decode one page (counted from 0).\n"
             "\n"
             "Returns a new uint8 array H x W x 3 in blue, green, red order.\n");

    m.def("word_segments", &word_segments, py::arg("image"), py::arg("boxes"),
          "The pieces of each box's text between word gaps, as four-corner boxes on the image.\n"
          "\n"
          "Args:\n"
          "    image (numpy.ndarray): the page the boxes were found on, uint8 H x W x 3 (blue, green, red) "
          "or H x W.\n"
          "    boxes (list): four (x, y) corners per line, top-left first, clockwise, as the engine returns.\n"
          "\n"
          "Returns one list per box of its pieces in reading order along the line, each four (x, y) corners.\n");
}
