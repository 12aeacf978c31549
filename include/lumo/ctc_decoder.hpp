// CTCDecoder: greedy CTC decoding over a class table, by default the built-in
// 97-class English table.
//
// Built-in table: class 0 is the blank; 1-79 are the characters 0x30-0x7E in
// code order; 80-94 are 0x21-0x2F; 95 and 96 are both the space.
// In:  `steps` rows of one unnormalised score per class, row-major.
// Out: the text and one softmax probability per emitted character.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace lumo {

// One character of a greedy CTC path: its class, the frames [first_frame,
// end_frame) of the run of frames whose best class it is, and its softmax
// probability at the first of them.
struct CtcEmission {
    int label;
    int first_frame;
    int end_frame;
    float probability;
};

// The greedy path over `steps` rows of `classes` unnormalised scores, class 0
// the blank: the best class per frame (the lowest of equal maxima), repeats
// merged, blanks dropped. A blank between two equal classes makes two characters.
std::vector<CtcEmission> greedy_ctc(const float* scores, int steps, int classes);

// The built-in table (src/recognition/english_classes.json, compiled in).
const std::vector<std::string>& english_classes();

// A class table from JSON text: an array of at least two strings, one per
// class in class order, entry 0 the blank (never written). `source` says in
// errors where the text came from. Throws std::runtime_error.
std::vector<std::string> parse_class_table(const std::string& json_text, const std::string& source);

class CTCDecoder {
public:
    // The number of classes of the built-in table.
    static constexpr int num_classes = 97;

    CTCDecoder();
    // Over another table (see parse_class_table).
    explicit CTCDecoder(std::vector<std::string> table);

    int classes() const { return static_cast<int>(charset.size()); }

    // `logits`: `steps` rows of classes() scores.
    std::pair<std::string, std::vector<float>> decode_single(const float* logits, int steps) const;

    const std::vector<std::string>& table() const { return charset; }

private:
    std::vector<std::string> charset;
};

}  // namespace lumo
