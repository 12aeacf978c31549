// vocab.json parsing and decoding: malformed files must fail with an
// exception, never crash; decoding any ids must stay in bounds.
#include "fuzz_input.hpp"
#include "lumo/vocab.hpp"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first bytes pick token ids; the rest is the file.
    const size_t id_bytes = size > 0 ? data[0] % 32 : 0;
    const size_t skip = std::min(size, 1 + id_bytes);
    const std::string path = lumo::fuzz::scratch_file("vocab.json", data + skip, size - skip);
    try {
        const lumo::Vocab vocab(path);
        std::vector<int32_t> ids;
        for (size_t i = 1; i < skip; ++i) {
            ids.push_back(static_cast<int32_t>(data[i]) - 8);
        }
        vocab.decode(ids);
        vocab.batch_decode({ids, {}});
    } catch (const std::exception&) {
        // A refused file is a correct outcome.
    }
    return 0;
}
