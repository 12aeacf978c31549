// CTCDecoder: greedy CTC decoding over the built-in 97-class English table.
//
// Class 0 is the blank; 1-79 are the characters 0x30-0x7E in code order;
// 80-94 are 0x21-0x2F; 95 and 96 are both the space.
// In:  `steps` rows of 97 unnormalised scores, row-major.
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

class CTCDecoder {
public:
    static constexpr int num_classes = 97;

    CTCDecoder();

    std::pair<std::string, std::vector<float>> decode_single(const float* logits, int steps) const;

    const std::vector<std::string>& table() const { return charset; }

private:
    std::vector<std::string> charset;
};

}  // namespace lumo
