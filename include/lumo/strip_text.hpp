// What a recogniser read from one strip, character by character, with where
// along the strip each character was read when the recogniser knows it.
#pragma once

#include <string>
#include <vector>

namespace lumo {

struct StripChar {
    std::string text;          // UTF-8; may be empty (a token without text)
    float probability = 0.0f;  // the recogniser's probability for it
    // Columns [begin, end) of the strip it was read from, when placed.
    float begin = 0.0f;
    float end = 0.0f;
};

struct StripReading {
    std::string text;          // the characters' texts joined
    float confidence = 0.0f;   // the recogniser's confidence for the strip
    // In reading order. A strip read in pieces has a space of probability 1 and
    // no width at each cut between words where the pieces' texts are joined.
    std::vector<StripChar> chars;
    bool placed = false;       // whether the characters carry their columns
};

}  // namespace lumo
