/*
 * Checks greedy CTC decoding on synthetic score rows whose best class per step is known in
 * advance. Most tests turn a list of class indices into a flat row-major matrix, decode it, and
 * compare the text, frame ranges or probabilities with values worked out by hand. The decoder
 * takes a raw pointer and a step count, so the matrix must stay alive during the call.
 */
#include "lumo/ctc_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using lumo::CTCDecoder;

// Rows of 97 scores with 10 at each step's best class and 0 elsewhere.
std::vector<float> rows_for(const std::vector<int>& best) {
    std::vector<float> rows(best.size() * CTCDecoder::num_classes, 0.0f);
    for (size_t t = 0; t < best.size(); ++t) {
        // Step t starts at t * 97, so class 18 at step 1 lands at index 115.
        rows[t * CTCDecoder::num_classes + best[t]] = 10.0f;
    }
    return rows;
}

TEST(CTCDecoder, Table) {
    const CTCDecoder decoder;
    const auto& table = decoder.table();
    // Stops the test on a wrong size, since the indexing below would otherwise run past the end.
    ASSERT_EQ(table.size(), 97u);
    EXPECT_EQ(table[0], "blank");
    EXPECT_EQ(table[1], "0");
    EXPECT_EQ(table[18], "A");
    EXPECT_EQ(table[79], "~");
    EXPECT_EQ(table[80], "!");
    EXPECT_EQ(table[94], "/");
    EXPECT_EQ(table[95], " ");
    EXPECT_EQ(table[96], " ");
}

TEST(CTCDecoder, GreedyDecoding) {
    const struct {
        std::vector<int> best;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{0, 0, 0}, ""},
        {{1, 1, 0, 1}, "00"},         // a blank separates repeats
        {{18, 18, 18}, "A"},          // repeats merge
        {{95, 96}, "  "},             // two space classes are two characters
        {{95, 95}, " "},
        {{25, 0, 54, 61, 61, 0, 61, 80}, "Hell!"},
    };
    const CTCDecoder decoder;
    for (const auto& c : cases) {
        const std::vector<float> rows = rows_for(c.best);
        const auto [text, probabilities] = decoder.decode_single(rows.data(), static_cast<int>(c.best.size()));
        EXPECT_EQ(text, c.text);
        // One probability per character; comparing with the byte count works because every
        // expected character here is a single byte.
        EXPECT_EQ(probabilities.size(), c.text.size()) << c.text;
    }
}

TEST(CTCDecoder, EachCharacterKeepsTheFramesOfItsRun) {
    struct Frames {
        // The range is half-open: {18, 1, 4} covers frames 1, 2 and 3.
        int label, first, end;
        bool operator==(const Frames& o) const { return label == o.label && first == o.first && end == o.end; }
    };
    const struct {
        std::vector<int> best;
        std::vector<Frames> path;
    } cases[] = {
        {{}, {}},
        {{0, 18, 18, 18, 0}, {{18, 1, 4}}},
        {{1, 0, 1, 1}, {{1, 0, 1}, {1, 2, 4}}},           // a blank between repeats: two runs
        {{25, 54, 0, 95, 61, 61}, {{25, 0, 1}, {54, 1, 2}, {95, 3, 4}, {61, 4, 6}}},
        {{95, 96, 96}, {{95, 0, 1}, {96, 1, 3}}},
    };
    for (const auto& c : cases) {
        const std::vector<float> rows = rows_for(c.best);
        std::vector<Frames> path;
        for (const lumo::CtcEmission& e :
             lumo::greedy_ctc(rows.data(), static_cast<int>(c.best.size()), CTCDecoder::num_classes)) {
            path.push_back({e.label, e.first_frame, e.end_frame});
            // Softmax of one 10 against 96 zeros: e^10 / (e^10 + 96), about 0.9957.
            EXPECT_NEAR(e.probability, 1.0f / (1.0f + 96.0f * std::exp(-10.0f)), 1e-5);
        }
        EXPECT_TRUE(path == c.path) << c.best.size() << " frames, " << path.size() << " characters";
    }
}

TEST(CTCDecoder, ProbabilityIsTheSoftmaxOfTheEmittingStep) {
    const CTCDecoder decoder;
    std::vector<float> rows = rows_for({18, 18, 0});
    // Class 18 still wins step 1 with 2 against zeros, so the run stays whole, but its softmax
    // there is only about 0.07; averaging over the run would miss the expected value.
    rows[CTCDecoder::num_classes + 18] = 2.0f;  // the repeat does not count
    const auto [text, probabilities] = decoder.decode_single(rows.data(), 3);
    ASSERT_EQ(text, "A");
    const float expected = 1.0f / (1.0f + 96.0f * std::exp(-10.0f));
    EXPECT_NEAR(probabilities[0], expected, 1e-5);
}

TEST(CTCDecoder, TiesGoToTheLowestClass) {
    std::vector<float> row(CTCDecoder::num_classes, 0.0f);
    row[5] = 3.0f;
    row[9] = 3.0f;
    const auto [text, probabilities] = CTCDecoder().decode_single(row.data(), 1);
    EXPECT_EQ(text, "4");
}

TEST(CTCDecoder, NoStepsReadsNothing) {
    const auto [text, probabilities] = CTCDecoder().decode_single(nullptr, 0);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(probabilities.empty());
}

}  // namespace
