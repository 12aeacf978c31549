// How the English contract recogniser (tests/models/contract_models.py) reads
// a strip: the brightest green of each 8-column step is a class of the table.
#pragma once

#include <cmath>
#include <string>

namespace contract {

const std::string models = LUMO_TEST_MODELS_DIR;

// The green level read as class k.
inline int class_level(int k) { return static_cast<int>(std::lround(k * 255.0 / 96.0)); }

// The class of a printable ASCII character (the space is class 95).
inline int class_of(char c) {
    if (c == ' ') return 95;
    if (c >= 0x30 && c <= 0x7E) return c - 0x2F;
    return c + 0x2F;
}

}  // namespace contract
