// How the English contract recogniser (tests/models/contract_models.py) reads
// a strip: the brightest green of each 8-column step is a class of the table.
#pragma once

#include "lumo/ctc_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace contract {

const std::string models = LUMO_TEST_MODELS_DIR;

// The green level read as class k.
inline int class_level(int k) { return static_cast<int>(std::lround(k * 255.0 / 96.0)); }

// The class of a printable ASCII character in the built-in table (the space
// is its first space class).
inline int class_of(char c) {
    const std::vector<std::string>& table = lumo::english_classes();
    return static_cast<int>(std::find(table.begin() + 1, table.end(), std::string(1, c)) - table.begin());
}

}  // namespace contract
