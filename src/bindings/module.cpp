// The Python face of the engine: the OcrEngine class and extract_text_cpp,
// which keeps one engine for the whole process per weights directory; the
// engine's errors as exception classes, its languages and its reading of
// file formats.
#include "lumo/ocr_engine.hpp"

#include "bindings/documents.hpp"
#include "engine/file_format.hpp"
#include "engine/languages.hpp"
#include "imaging/pixels.hpp"
#include "lumo/errors.hpp"
#include "lumo/tiff_document.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace {

// Replaced under the lock; a call holds its own reference, so a replacement
// while another thread still reads with the old engine frees it when that call
// ends. Destroyed by the process's static destructors at exit.
std::mutex module_mutex;
std::shared_ptr<lumo::OcrEngine> module_engine;
// The directory module_engine was loaded from. The two change together under module_mutex, and the
// name means nothing while module_engine is empty.
std::string module_weights_dir;

// Builds Python objects, so the GIL must be held. The corners keep their order.
py::list corners_to_python(const std::vector<cv::Point>& corners) {
    py::list box;
    for (const cv::Point& corner : corners) {
        box.append(py::make_tuple(py::int_(corner.x), py::int_(corner.y)));
    }
    return box;
}

// Gives either plain strings or dictionaries, one per record and in the records' order. Must run
// with the GIL held, which is why the callers convert after their GIL-free block has ended.
// `words` has an effect only together with `return_dict`.
py::object to_python(const std::vector<lumo::OcrResult>& records, bool return_dict, bool words) {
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
        // A Python float is a double, so the widening shows the float's exact value: 0.9f appears
        // as 0.8999999761581421.
        entry["confidence"] = py::float_(static_cast<double>(record.confidence));
        entry["box"] = corners_to_python(record.box);
        // The key is left out when words were not asked for; when they were, a record without
        // words gets an empty list.
        if (words) {
            py::list entry_words;
            for (const lumo::OcrWord& word : record.words) {
                py::dict w;
                w["text"] = py::str(word.text);
                w["confidence"] = py::float_(static_cast<double>(word.confidence));
                w["box"] = corners_to_python(word.box);
                entry_words.append(w);
            }
            entry["words"] = entry_words;
        }
        result.append(entry);
    }
    return std::move(result);
}

// The pages of a TIFF; 1 for any other image (or none that can be read).
int tiff_pages(const std::function<lumo::TiffDocument()>& open) {
    // Opening is passed in as a function so that it happens inside this try, for a path and for
    // bytes alike. A runtime_error counts as one page: by now the engine has returned its records,
    // and the count serves only the warning.
    try {
        return open().page_count();
    } catch (const std::runtime_error&) {
        return 1;
    }
}

int tiff_pages_of_file(const std::string& path) {
    // With an error_code, is_regular_file returns false for a missing path instead of throwing, so
    // such a path counts as one page.
    std::error_code error;
    // A named pipe was read to its end by the engine: opening it again would wait for a writer.
    if (!std::filesystem::is_regular_file(path, error)) {
        return 1;
    }
    return tiff_pages([&] { return lumo::TiffDocument(path); });
}

int tiff_pages_of_bytes(const unsigned char* data, size_t size) {
    // Looks at the format first, so bytes of another format are never handed to TiffDocument. The
    // name "bytes" would appear only in error messages, and tiff_pages drops the runtime_errors
    // that carry them.
    if (lumo::sniff_format(data, size) != lumo::FileFormat::tiff) {
        return 1;
    }
    return tiff_pages([&] { return lumo::TiffDocument(data, size, "bytes"); });
}

// The entry points of single images read a TIFF's first page; the others would be lost unseen.
void warn_of_other_pages(int pages, const std::string& what) {
    if (pages <= 1) {
        return;
    }
    const std::string text = what + " is a TIFF of " + std::to_string(pages) +
                             " pages: only page 1 was read (lumo.documents.read_document reads them all)";
    // Returns nonzero when Python's warning filters turn the warning into an exception. That
    // exception is then passed on and the call gives no records. Needs the GIL, so callers come
    // here after their GIL-free block.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) {
        throw py::error_already_set();
    }
}

// Finds or loads the shared engine, reads the image, and counts the pages of a TIFF, all without
// the GIL; the warning and the conversion to Python objects follow once it is held again.
py::object extract_text_cpp(const std::string& filepath, const std::string& weights_dir, bool save_annotated,
                            const std::string& annotated_path, const std::string& lang, bool return_dict) {
    std::vector<lumo::OcrResult> records;
    int pages = 1;
    {
        // Released before module_mutex is waited for: a thread waiting here while another loads an
        // engine would otherwise hold up all Python threads.
        py::gil_scoped_release released;
        std::shared_ptr<lumo::OcrEngine> engine;
        {
            // Held while the engine is looked up or loaded, but not while it reads. Two first
            // calls for the same directory thus load one engine, and calls that share an engine
            // may read at the same time.
            const std::lock_guard<std::mutex> lock(module_mutex);
            // Compared byte for byte: "w" and "w/" are two directories and two engines.
            if (!module_engine || weights_dir != module_weights_dir) {
                // Built before anything is replaced: if the constructor throws, the former engine
                // and its directory name still belong together. Both engines are in memory until
                // the former one is let go. Since one engine is kept, calls that alternate between
                // directories "a" and "b" load an engine each time.
                auto replacement = std::make_shared<lumo::OcrEngine>(weights_dir);
                module_engine = std::move(replacement);
                module_weights_dir = weights_dir;
            }
            // Copied under the lock, because another thread may replace module_engine as soon as
            // the lock is released.
            engine = module_engine;
        }
        records = engine->extract(filepath, lang, save_annotated, annotated_path);
        pages = tiff_pages_of_file(filepath);
    }
    // The GIL is held again from here on, as raising a warning requires.
    warn_of_other_pages(pages, filepath);
    return to_python(records, return_dict, false);
}

// Does the work of extract_text_cpp on an engine the Python caller owns, so it takes no lock here
// and leaves module_engine alone. It can also return words.
py::object extract(lumo::OcrEngine& engine, const std::string& filepath, const std::string& lang,
                   bool save_annotated, const std::string& annotated_path, bool return_dict, bool words) {
    // Words only go into dictionaries: the strings of plain records stay as they are.
    words = words && return_dict;
    std::vector<lumo::OcrResult> records;
    int pages = 1;
    {
        // The strings are C++ copies made by pybind11, so nothing used in this block belongs to a
        // Python object that needs the GIL.
        py::gil_scoped_release released;
        records = engine.extract(filepath, lang, save_annotated, annotated_path, words);
        pages = tiff_pages_of_file(filepath);
    }
    warn_of_other_pages(pages, filepath);
    return to_python(records, return_dict, words);
}

py::object extract_bytes(lumo::OcrEngine& engine, const py::bytes& data, const std::string& lang,
                         const std::string& annotated_path, bool return_dict, bool words) {
    words = words && return_dict;
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    // Gives a pointer into the bytes object itself, without a copy. The length is returned
    // separately, so zero bytes inside the image do not cut it short.
    if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) {
        throw py::error_already_set();
    }
    std::vector<lumo::OcrResult> records;
    int pages = 1;
    {
        // The bytes object cannot change, and the caller's reference keeps it alive.
        py::gil_scoped_release released;
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
        records = engine.extract_encoded(bytes, static_cast<size_t>(size), lang, annotated_path, words);
        // Counted inside the GIL-free block, from the same buffer the engine has just read.
        pages = tiff_pages_of_bytes(bytes, static_cast<size_t>(size));
    }
    warn_of_other_pages(pages, "the image given as bytes");
    return to_python(records, return_dict, words);
}

// Accepts exactly these two lower-case names; "BGR" is refused with a ValueError.
lumo::ChannelOrder channel_order_of(const std::string& name) {
    if (name == "bgr") {
        return lumo::ChannelOrder::bgr;
    }
    if (name == "rgb") {
        return lumo::ChannelOrder::rgb;
    }
    throw py::value_error("channel_order must be 'bgr' or 'rgb', got '" + name + "'");
}

// Writes a shape as Python prints a tuple: "(480, 640, 3)", "(5,)" with its comma for one
// dimension, and "()" for none.
std::string shape_text(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) {
        text += (i ? ", " : "") + std::to_string(array.shape(i));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// A private copy of the array's pixels: the array may change in another
// thread while the engine works without the GIL. Its size is checked against
// max_pixels first: a broadcast array takes no memory until it is copied.
cv::Mat pixels_of(const py::array& array, int64_t max_pixels) {
    // A bool array would otherwise be converted by `ensure` below, giving pixels of 0 and 1 that
    // are both almost black.
    if (!array.dtype().is(py::dtype::of<uint8_t>())) {
        throw py::type_error("image must be a uint8 array, got dtype " + py::str(array.dtype()).cast<std::string>());
    }
    // Both H x W and H x W x 1 count as one channel. An array with any other number of dimensions
    // also gets 1 here, but the next check refuses it by its ndim.
    const py::ssize_t channels = array.ndim() == 3 ? array.shape(2) : 1;
    if (!(array.ndim() == 2 || (array.ndim() == 3 && (channels == 1 || channels == 3 || channels == 4)))) {
        throw py::value_error("image must be H x W (gray), H x W x 3 (colour) or H x W x 4 (colour and alpha), "
                              "got shape " + shape_text(array));
    }
    // cv::Mat counts rows and columns in int, so this range is what allows the casts below. An
    // empty array is refused here too.
    if (array.shape(0) < 1 || array.shape(1) < 1 || array.shape(0) > INT_MAX || array.shape(1) > INT_MAX) {
        throw py::value_error("image must have 1 to " + std::to_string(INT_MAX) + " rows and columns, got shape " +
                              shape_text(array));
    }
    // NumPy's shape is rows first, so shape(1) is passed as the width and shape(0) as the height.
    lumo::check_pixel_limit(static_cast<uint64_t>(array.shape(1)), static_cast<uint64_t>(array.shape(0)), max_pixels,
                            "");
    // Returns the same array when its rows are already dense, else a dense copy, as for a slice
    // such as image[:, ::2]. The view below relies on this, since it is given no step.
    const auto contiguous = py::array_t<uint8_t, py::array::c_style>::ensure(array);
    if (!contiguous) {
        throw py::error_already_set();
    }
    const cv::Mat view(static_cast<int>(array.shape(0)), static_cast<int>(array.shape(1)),
                       CV_8UC(static_cast<int>(channels)), const_cast<uint8_t*>(contiguous.data()));
    // Cloned while `contiguous` still holds the memory behind the view, and with the GIL held. The
    // result owns its pixels and can be used after the GIL is released.
    return view.clone();
}

// Checks the channel order before the pixels are copied, so a wrong name costs no copy. An array
// holds a single image, so there are no other pages to warn of.
py::object extract_array(lumo::OcrEngine& engine, const py::array& image, const std::string& lang,
                         const std::string& channel_order, const std::string& annotated_path, bool return_dict,
                         bool words) {
    words = words && return_dict;
    const lumo::ChannelOrder order = channel_order_of(channel_order);
    // Must come before the GIL is released, as it reads the NumPy array and may raise Python
    // errors.
    const cv::Mat pixels = pixels_of(image, engine.pixel_limit());
    std::vector<lumo::OcrResult> records;
    {
        py::gil_scoped_release released;
        records = engine.extract_pixels(pixels, order, lang, annotated_path, words);
    }
    return to_python(records, return_dict, words);
}

std::vector<std::string> language_codes() {
    std::vector<std::string> codes;
    for (const lumo::Language& language : lumo::languages()) {
        codes.push_back(language.code);
    }
    return codes;
}

std::string file_format(const py::bytes& data) {
    // A view of the bytes object's own buffer, valid because `data` is held for the whole call; a
    // large file is not copied.
    const std::string_view bytes(data);
    return lumo::format_name(lumo::sniff_format(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Each a subclass of the built-in exception the engine's errors were raised
// as before they had classes of their own, so that callers catching that keep
// working. Translators registered later are tried first: UnsupportedFormat's
// comes after ImageDecodeError's.
void register_errors(py::module_& m) {
    // The reference is kept because the Python class behind it serves as the base of
    // UnsupportedFormat below: `except ImageDecodeError` in Python therefore catches both.
    auto& decode = py::register_exception<lumo::ImageDecodeError>(m, "ImageDecodeError", PyExc_RuntimeError);
    decode.doc() = "The bytes are no image the engine decodes: damaged, or not an image at all.";
    // Never destroyed: the translator may run until the interpreter's last moment.
    static auto* unsupported = new py::exception<lumo::UnsupportedFormat>(m, "UnsupportedFormat", decode.ptr());
    unsupported->doc() = "An image of a format the engine cannot decode (GIF, HEIC, SVG, ...), named by its "
                         "attribute `format`.";
    // Written by hand because register_exception would pass on the message alone, without the
    // `format` attribute. The lambda has to convert to a plain function pointer and so captures
    // nothing; it reaches `unsupported` because that is static. An exception of another type
    // leaves the lambda through the rethrow, and pybind11 tries the next translator.
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            std::rethrow_exception(raised);
        } catch (const lumo::UnsupportedFormat& error) {
            // Calls the Python class to make the instance first, so that the attribute can be set
            // before the exception is raised.
            py::object instance = py::handle(unsupported->ptr())(error.what());
            instance.attr("format") = error.format();
            // Python takes its own reference to the instance, so the local one may end here.
            PyErr_SetObject(unsupported->ptr(), instance.ptr());
        }
    });
    py::register_exception<lumo::ImageTooLarge>(m, "ImageTooLarge", PyExc_RuntimeError).doc() =
        "An image of more pixels than the engine's max_pixels.";
    py::register_exception<lumo::UnknownLanguage>(m, "UnknownLanguage", PyExc_RuntimeError).doc() =
        "A language code the engine does not read (see languages()).";
    py::register_exception<lumo::ModelError>(m, "ModelError", PyExc_RuntimeError).doc() =
        "A model that cannot be loaded or run, or whose output is not what its contract says.";
}

}  // namespace

// The name must match the extension's file name, since Python derives the init function it looks
// for from that name.
PYBIND11_MODULE(_lumo_core, m) {
    m.doc() = "LUMO C++ OCR engine with ONNX Runtime backend";

    // Each OcrEngine made in Python loads its own weights and is separate from the engine that
    // extract_text_cpp shares. The py::arg names are matched to the C++ parameters by position, so
    // a parameter moved in `extract`, `extract_array` or `extract_bytes` must be moved here as
    // well.
    py::class_<lumo::OcrEngine>(m, "OcrEngine",
                                "Unified OCR pipeline: Detection \u2192 Classification \u2192 Recognition.\n"
                                "\n"
                                "Args:\n"
                                "    weights_dir (str): directory containing all .onnx and vocab.json files.\n")
        .def(py::init<const std::string&, int, int64_t>(), py::arg("weights_dir"), py::arg("threads") = 0,
             py::arg("max_pixels") = lumo::OcrEngine::default_max_pixels)
        .def_property_readonly("max_pixels", &lumo::OcrEngine::pixel_limit,
                               "The largest image accepted, in pixels (width x height).")
        .def("extract", &extract, py::arg("filepath"), py::arg("lang") = "vi", py::arg("save_annotated") = false,
            py::arg("annotated_path") = "", py::arg("return_dict") = false, py::arg("words") = false,
            "Run the full OCR pipeline on an image file.\n"
            "\n"
            "Args:\n"
            "    filepath (str): path to input image.\n"
            "    lang (str): the language's code, one of languages().\n"
            "    save_annotated (bool): write annotated image alongside input.\n"
            "    annotated_path (str): custom path for annotated image.\n"
            "    return_dict (bool): if True return list of dicts with 'text', 'confidence', 'box'; otherwise "
            "return list of strings.\n"
            "    words (bool): with return_dict, each dict also has 'words': a list of dicts with 'text', "
            "'confidence' (the lowest of its characters' probabilities) and 'box' (four (x, y) corners in the "
            "order of the line's box), in reading order.\n")
        .def("extract_array", &extract_array, py::arg("image"), py::arg("lang") = "vi",
             py::arg("channel_order") = "bgr", py::arg("annotated_path") = "", py::arg("return_dict") = false,
             py::arg("words") = false,
             "Run the full OCR pipeline on an image held in a NumPy array.\n"
             "\n"
             "Args:\n"
             "    image (numpy.ndarray): uint8 pixels, H x W (gray), H x W x 3 (colour) or H x W x 4 (colour and "
             "alpha, composited onto white).\n"
             "    lang (str): the language's code, one of languages().\n"
             "    channel_order (str): 'bgr' as OpenCV gives (default) or 'rgb' as PIL gives.\n"
             "    annotated_path (str): write the annotated image there when not empty.\n"
             "    return_dict (bool): if True return list of dicts with 'text', 'confidence', 'box'; otherwise "
             "return list of strings.\n"
             "    words (bool): with return_dict, each dict also has 'words': a list of dicts with 'text', "
             "'confidence' (the lowest of its characters' probabilities) and 'box' (four (x, y) corners in the "
             "order of the line's box), in reading order.\n")
        .def("extract_bytes", &extract_bytes, py::arg("data"), py::arg("lang") = "vi",
             py::arg("annotated_path") = "", py::arg("return_dict") = false, py::arg("words") = false,
             "Run the full OCR pipeline on the bytes of an encoded image file.\n"
             "\n"
             "Args:\n"
             "    data (bytes): the content of an image file (PNG, JPEG, ...).\n"
             "    lang (str): the language's code, one of languages().\n"
             "    annotated_path (str): write the annotated image there when not empty.\n"
             "    return_dict (bool): if True return list of dicts with 'text', 'confidence', 'box'; otherwise "
             "return list of strings.\n"
             "    words (bool): with return_dict, each dict also has 'words': a list of dicts with 'text', "
             "'confidence' (the lowest of its characters' probabilities) and 'box' (four (x, y) corners in the "
             "order of the line's box), in reading order.\n");

    // `lang` is the fifth argument here but the second of OcrEngine.extract, which matters to
    // callers that pass it by position. The engine is built from the directory alone, so it has
    // the default thread count and pixel limit.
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
          "    lang (str): the language's code, one of languages().\n"
          "    return_dict (bool): return structured dicts instead of plain strings.\n");

    m.def("languages", &language_codes,
          "The codes of the languages the engine reads, in the engine's order.\n");
    m.def("file_format", &file_format, py::arg("data"),
          "The format that a file's first bytes (256 are enough) say it is.\n"
          "\n"
          "Returns its name (\"PNG\", \"JPEG\", \"TIFF\", \"PDF\", \"GIF\", \"HEIC\", ...), or \"\" when they name none.\n");

    // Runs at import, so the exception classes exist before any engine or document can throw.
    register_errors(m);
    bind_documents(m);
}
