// The Python face of the engine: the OcrEngine class and extract_text_cpp,
// which keeps one engine for the whole process per weights directory.
#include "lumo/ocr_engine.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Destroyed by the process's static destructors at exit.
std::unique_ptr<lumo::OcrEngine> module_engine;
std::string module_weights_dir;

py::object to_python(const std::vector<lumo::OcrResult>& records, bool return_dict) {
    py::list result;
    for (const lumo::OcrResult& record : records) {
        // Strict UTF-8: an invalid text fails the whole call with UnicodeDecodeError.
        py::str text(record.text);
        if (!return_dict) {
            result.append(text);
            continue;
        }
        py::dict entry;
        entry["text"] = text;
        entry["confidence"] = py::float_(static_cast<double>(record.confidence));
        py::list box;
        for (const cv::Point& corner : record.box) {
            box.append(py::make_tuple(py::int_(corner.x), py::int_(corner.y)));
        }
        entry["box"] = box;
        result.append(entry);
    }
    return std::move(result);
}

py::object extract_text_cpp(const std::string& filepath, const std::string& weights_dir, bool save_annotated,
                            const std::string& annotated_path, const std::string& lang, bool return_dict) {
    // Compared byte for byte: "w" and "w/" are two directories and two engines.
    if (!module_engine || weights_dir != module_weights_dir) {
        auto engine = std::make_unique<lumo::OcrEngine>(weights_dir);
        module_engine = std::move(engine);
        module_weights_dir = weights_dir;
    }
    return to_python(module_engine->extract(filepath, lang, save_annotated, annotated_path), return_dict);
}

}  // namespace

PYBIND11_MODULE(_lumo_core, m) {
    m.doc() = "LUMO C++ OCR engine with ONNX Runtime backend";

    py::class_<lumo::OcrEngine>(m, "OcrEngine",
                                "Unified OCR pipeline: Detection \u2192 Classification \u2192 Recognition.\n"
                                "\n"
                                "Args:\n"
                                "    weights_dir (str): directory containing all .onnx and vocab.json files.\n")
        .def(py::init<const std::string&>(), py::arg("weights_dir"))
        .def(
            "extract",
            [](lumo::OcrEngine& engine, const std::string& filepath, const std::string& lang, bool save_annotated,
               const std::string& annotated_path, bool return_dict) {
                return to_python(engine.extract(filepath, lang, save_annotated, annotated_path), return_dict);
            },
            py::arg("filepath"), py::arg("lang") = "vi", py::arg("save_annotated") = false,
            py::arg("annotated_path") = "", py::arg("return_dict") = false,
            "Run the full OCR pipeline on an image file.\n"
            "\n"
            "Args:\n"
            "    filepath (str): path to input image.\n"
            "    lang (str): 'vi' for Vietnamese (VietOCR) or 'en' for English (CTC).\n"
            "    save_annotated (bool): write annotated image alongside input.\n"
            "    annotated_path (str): custom path for annotated image.\n"
            "    return_dict (bool): if True return list of dicts with 'text', 'confidence', 'box'; otherwise "
            "return list of strings.\n");

    m.def("extract_text_cpp", &extract_text_cpp, py::arg("filepath"), py::arg("weights_dir"),
          py::arg("save_annotated") = false, py::arg("annotated_path") = "", py::arg("lang") = "vi",
          py::arg("return_dict") = false,
          "Run OCR using the module-level singleton engine.\n"
          "\n"
          "Args:\n"
          "    filepath (str): path to input image.\n"
          "    weights_dir (str): directory containing model weights.\n"
          "    save_annotated (bool): write annotated image.\n"
          "    annotated_path (str): custom annotated image path.\n"
          "    lang (str): 'vi' or 'en'.\n"
          "    return_dict (bool): return structured dicts instead of plain strings.\n");
}
