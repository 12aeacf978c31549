// The whole pipeline on arbitrary image file bytes, with the contract models.
#include "fuzz_input.hpp"
#include "lumo/ocr_engine.hpp"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static lumo::OcrEngine engine(LUMO_FUZZ_MODELS_DIR);
    if (size == 0) {
        return 0;
    }
    const std::string path = lumo::fuzz::scratch_file("image", data + 1, size - 1);
    try {
        engine.extract(path, data[0] % 2 ? "en" : "vi", false, "");
    } catch (const std::exception&) {
        // Unreadable images are refused with an exception.
    }
    return 0;
}
