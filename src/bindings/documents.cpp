// Pages of PDF files and TIFFs as NumPy images.
#include "bindings/documents.hpp"

#include "lumo/pdf_document.hpp"
#include "lumo/tiff_document.hpp"

#include <pybind11/numpy.h>

#include <utility>

namespace py = pybind11;

namespace {

// Hands the rendered pixels to NumPy without a copy: the array owns the Mat.
py::array to_numpy(cv::Mat pixels) {
    auto* owner = new cv::Mat(std::move(pixels));
    py::capsule release(owner, [](void* mat) { delete static_cast<cv::Mat*>(mat); });
    return py::array_t<uint8_t>({owner->rows, owner->cols, 3},
                                {static_cast<py::ssize_t>(owner->step[0]), py::ssize_t{3}, py::ssize_t{1}},
                                owner->data, release);
}

py::array render(lumo::PdfDocument& document, int page_index, double dpi) {
    cv::Mat pixels;
    {
        py::gil_scoped_release released;
        pixels = document.render(page_index, dpi);
    }
    return to_numpy(std::move(pixels));
}

py::array read_frame(lumo::TiffDocument& document, int page_index) {
    cv::Mat pixels;
    {
        py::gil_scoped_release released;
        pixels = document.read(page_index);
    }
    return to_numpy(std::move(pixels));
}

}  // namespace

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
}
