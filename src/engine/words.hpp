// The words of a recognised strip and the area of the strip each one covers.
//
// A word is a maximal run of characters whose text is not white space (a
// character of empty text belongs to the word around it); its confidence is
// the lowest probability of its characters, since one misread letter makes
// the whole word wrong, however sure the others are.
//
// Where a word lies along the strip:
// - when the recogniser placed its characters, the word covers the inked
//   stretches between word gaps that its characters' columns touch, but not
//   past the middle of the space toward a neighbouring word (degraded ink may
//   run across a word gap), nor beyond the strip;
// - otherwise the words are laid onto the inked stretches in order
//   (`place_words`).
// Across the strip, a word covers the rows that hold ink in its columns (all
// rows when none does).
#pragma once

#include "lumo/strip_text.hpp"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace lumo {

struct StripWord {
    std::string text;
    float confidence;
    cv::Rect2f area;  // in the strip's pixels
};

std::vector<StripWord> strip_words(const StripReading& reading, const cv::Mat& strip);

// Spans [first, second) along a line for words of `lengths` characters laid
// onto the inked `runs` of the line (in order along it). With at least as many
// runs as words, the widest gaps between runs separate the words and the runs
// between are joined; with fewer, each run takes the words whose share of the
// characters best matches its share of the inked length, split by their
// lengths (a space between two words counting as one character).
std::vector<std::pair<float, float>> place_words(const std::vector<int>& lengths,
                                                 const std::vector<std::pair<float, float>>& runs);

}  // namespace lumo
