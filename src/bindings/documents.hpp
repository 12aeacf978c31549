// Registers the module's document helpers: PdfDocument, TiffDocument and word_segments.
#pragma once

#include <pybind11/pybind11.h>

void bind_documents(pybind11::module_& m);
