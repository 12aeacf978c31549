// The CTC decoder on arbitrary score rows, NaN and infinities included.
#include "fuzz_input.hpp"
#include "lumo/ctc_decoder.hpp"

#include <vector>

// Builds zero to seven steps of class scores from the input bytes, decodes them and traps when the
// probabilities and the text differ in size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const lumo::CTCDecoder decoder;
    lumo::fuzz::Input input(data, size);
    const int steps = input.byte() % 8;
    std::vector<float> rows(static_cast<size_t>(steps) * lumo::CTCDecoder::num_classes);
    for (float& value : rows) {
        // Once the bytes run out, zeros fill the rest, so short inputs still give complete rows.
        value = input.remaining() > 0 ? input.number() : 0.0f;
    }
    const auto [text, probabilities] = decoder.decode_single(rows.data(), steps);
    if (probabilities.size() != text.size()) {
        __builtin_trap();
    }
    return 0;
}
