// Classification and both recognisers on the tiny contract models that
// tests/models/contract_models.py writes: green levels encode English
// classes per 8-column step, a dark blue bottom half marks a strip upside
// down, and the Vietnamese decoder replays fixed token sequences.
#include "lumo/classification.hpp"
#include "lumo/recognition_en.hpp"
#include "lumo/recognition_vi.hpp"

#include "contract_levels.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using contract::class_level;
using contract::class_of;
using contract::models;

// A 48-row strip (red, green, blue) drawing `text` as green bands of 16
// columns every 32, starting at column 16; blue is light unless turned.
cv::Mat text_strip(const std::string& text, int cols, bool upside_down = false) {
    cv::Mat strip(48, cols, CV_8UC3, cv::Scalar(0, 0, 255));
    for (size_t i = 0; i < text.size(); ++i) {
        const int level = class_level(class_of(text[i]));
        strip(cv::Rect(16 + 32 * static_cast<int>(i), 0, 16, 48)).setTo(cv::Scalar(0, level, 255));
    }
    if (upside_down) {
        cv::rotate(strip, strip, cv::ROTATE_180);
        strip(cv::Rect(0, 24, cols, 24)).forEach<cv::Vec3b>([](cv::Vec3b& p, const int*) { p[2] = 0; });
    }
    return strip;
}

TEST(Classification, TurnsOnlyUpsideDownStripsAndKeepsOrder) {
    lumo::Classification classify(models + "/classification.onnx");
    // 13 strips of assorted widths: two full batches of 6 and one of 1.
    std::vector<cv::Mat> crops;
    std::vector<cv::Mat> originals;
    for (int i = 0; i < 13; ++i) {
        crops.push_back(text_strip("ab", 100 + 37 * ((i * 5) % 13), i % 3 == 0));
        originals.push_back(crops.back().clone());
    }
    const auto results = classify(crops);
    ASSERT_EQ(results.size(), crops.size());
    for (size_t i = 0; i < crops.size(); ++i) {
        const bool turned = i % 3 == 0;
        EXPECT_EQ(results[i].first, turned ? "180" : "0") << i;
        cv::Mat expected = originals[i];
        if (turned) {
            EXPECT_GT(results[i].second, 0.98f);
            cv::rotate(originals[i], expected, cv::ROTATE_180);
        } else {
            EXPECT_FLOAT_EQ(results[i].second, 0.5f);  // equal logits
        }
        ASSERT_EQ(crops[i].size(), expected.size());
        EXPECT_EQ(cv::norm(crops[i], expected, cv::NORM_INF), 0.0) << i;
    }
    std::vector<cv::Mat> none;
    EXPECT_TRUE(classify(none).empty());
}

TEST(Classification, TurnsOnlyAboveTheThreshold) {
    // The contract "180" logit is 20 * (2 / 255) * (blue of the top half - blue of the
    // bottom half) over a full 192 x 48 block; the upright logit is 0.
    struct Case {
        int blue_step;
        float p_turned;
        bool turned;
    };
    const Case cases[] = {
        {22, 0.9692f, false},  // confidently "180", yet below 0.98: left as it is
        {30, 0.9910f, true},
    };
    lumo::Classification classify(models + "/classification.onnx");
    for (const Case& c : cases) {
        cv::Mat strip(48, 192, CV_8UC3, cv::Scalar(0, 0, 255));
        strip(cv::Rect(0, 24, 192, 24)).setTo(cv::Scalar(0, 0, 255 - c.blue_step));
        std::vector<cv::Mat> crops = {strip.clone()};
        const auto results = classify(crops);
        EXPECT_EQ(results[0].first, "180") << c.blue_step;
        EXPECT_NEAR(results[0].second, c.p_turned, 1e-3) << c.blue_step;
        cv::Mat expected = strip;
        if (c.turned) {
            cv::rotate(strip, expected, cv::ROTATE_180);
        }
        EXPECT_EQ(cv::norm(crops[0], expected, cv::NORM_INF), 0.0) << c.blue_step;
    }
}

TEST(Classification, StripsFollowTheOrientationMostAreSureOf) {
    struct Case {
        const char* what;
        std::vector<float> p_turned;
        std::vector<bool> turn;
    };
    const Case cases[] = {
        {"most sure upright: none turned, even one sure upside down",
         {0.01f, 0.999f, 0.6f, 0.001f, 0.015f}, {false, false, false, false, false}},
        {"most sure upside down: all turned, even one sure upright",
         {0.99f, 0.999f, 0.97f, 0.5f, 0.1f, 0.01f, 0.995f, 0.99f, 0.999f},
         {true, true, true, true, true, true, true, true, true}},
        {"no majority: each on its own", {0.99f, 0.99f, 0.5f, 0.01f, 0.97f}, {true, true, false, false, false}},
        {"half is not most", {0.99f, 0.99f, 0.01f, 0.01f}, {true, true, false, false}},
        {"exactly the threshold is unsure", {0.99f, 0.98f, 0.98f}, {true, false, false}},
        {"one strip sure upside down", {0.99f}, {true}},
        {"one unsure strip", {0.9f}, {false}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lumo::Classification::strips_to_turn(c.p_turned, 0.98f), c.turn) << c.what;
    }
}

TEST(Classification, MostIsWeighedByLength) {
    struct Case {
        const char* what;
        std::vector<float> p_turned;
        std::vector<float> lengths;
        std::vector<bool> turn;
    };
    const Case cases[] = {
        {"long lines sure upside down, short unsure figures: all turned",
         {0.99f, 0.5f, 0.995f, 0.6f, 0.01f, 0.5f}, {10, 1, 12, 1, 1, 1}, {true, true, true, true, true, true}},
        {"short lines sure upside down, long unsure ones: each on its own",
         {0.99f, 0.5f, 0.995f, 0.6f}, {1, 10, 1, 12}, {true, false, true, false}},
        {"long lines sure upright outweigh more short ones sure upside down",
         {0.01f, 0.99f, 0.99f, 0.99f}, {20, 1, 1, 1}, {false, false, false, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lumo::Classification::strips_to_turn(c.p_turned, 0.98f, c.lengths), c.turn) << c.what;
    }
}

TEST(Classification, EveryStripFollowsTheOrientationMostAreSureOf) {
    // The contract model is sure of "180" where the bottom half's blue is dark, sure of "0"
    // where the top half's is, and scores 50:50 where both halves are alike.
    enum Blue { alike, sure_upright, sure_turned };
    auto strip = [](int cols, Blue blue) {
        cv::Mat strip = text_strip("ab", cols);
        if (blue != alike) {
            strip(cv::Rect(0, blue == sure_turned ? 24 : 0, cols, 24))
                .forEach<cv::Vec3b>([](cv::Vec3b& p, const int*) { p[2] = 0; });
        }
        return strip;
    };
    struct Case {
        const char* what;
        std::vector<Blue> strips;
        bool turned;  // all of them, or none
    };
    const Case cases[] = {
        {"upside-down page", {sure_turned, alike, sure_turned, sure_upright, sure_turned}, true},
        {"upright page", {sure_upright, sure_turned, sure_upright, alike, sure_upright}, false},
    };
    lumo::Classification classify(models + "/classification.onnx");
    for (const Case& c : cases) {
        std::vector<cv::Mat> crops;
        std::vector<cv::Mat> expected;
        for (size_t i = 0; i < c.strips.size(); ++i) {
            crops.push_back(strip(150 + 50 * static_cast<int>(i), c.strips[i]));
            expected.emplace_back();
            if (c.turned) {
                cv::rotate(crops.back(), expected.back(), cv::ROTATE_180);
            } else {
                expected.back() = crops.back().clone();
            }
        }
        const auto results = classify(crops);
        for (size_t i = 0; i < crops.size(); ++i) {
            // The labels stay the network's own verdicts.
            EXPECT_EQ(results[i].first, c.strips[i] == sure_turned ? "180" : "0") << c.what << " " << i;
            EXPECT_EQ(cv::norm(crops[i], expected[i], cv::NORM_INF), 0.0) << c.what << " " << i;
        }
    }
}

TEST(Classification, PreprocessLayout) {
    // 96 x 48 keeps its size; columns 96..191 stay 0. Red is shifted, green and blue only scaled.
    const cv::Mat strip(48, 96, CV_8UC3, cv::Scalar(255, 255, 0));
    const std::vector<float> block = lumo::Classification::preprocess_single(strip);
    ASSERT_EQ(block.size(), 3u * 48 * 192);
    EXPECT_FLOAT_EQ(block[0], 1.0f);
    EXPECT_FLOAT_EQ(block[9216 + 95], 2.0f);
    EXPECT_FLOAT_EQ(block[2 * 9216 + 47 * 192], 0.0f);
    EXPECT_FLOAT_EQ(block[96], 0.0f);
    EXPECT_FLOAT_EQ(block[9216 + 47 * 192 + 191], 0.0f);
    // A strip 1 wide and 100 high still covers one column.
    const std::vector<float> narrow = lumo::Classification::preprocess_single(cv::Mat(100, 1, CV_8UC3, cv::Scalar::all(255)));
    EXPECT_FLOAT_EQ(narrow[0], 1.0f);
    EXPECT_FLOAT_EQ(narrow[1], 0.0f);
}

TEST(RecognitionEn, BatchesComeBackInInputOrder) {
    lumo::RecognitionEn recognise(models + "/recognition.onnx");
    EXPECT_TRUE(recognise.has_dynamic_width());
    const std::vector<std::string> texts = {"Hello", "a b", "42!", "", "xyz", "{~}", "AA", "  "};
    std::vector<cv::Mat> crops;
    for (size_t i = 0; i < texts.size(); ++i) {
        crops.push_back(text_strip(texts[i], 200 + 32 * static_cast<int>((i * 3) % 8)));
    }
    const cv::Mat before = crops[0].clone();
    const auto [decoded, probabilities] = recognise(crops);
    ASSERT_EQ(decoded.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(decoded[i], texts[i]) << i;
        ASSERT_EQ(probabilities[i].size(), texts[i].size()) << i;
        for (float p : probabilities[i]) {
            EXPECT_GT(p, 0.9f);
            EXPECT_LE(p, 1.0f);
        }
    }
    EXPECT_EQ(cv::norm(crops[0], before, cv::NORM_INF), 0.0);
}

TEST(RecognitionEn, FreeWidthFollowsTheWidestStrip) {
    // 30 repeated characters need 976 columns and a blank step between each
    // two: a free-width network sees them all, a fixed-width one squeezes the
    // strip into 320 columns, 40 steps.
    const std::string text(30, 'x');
    const std::vector<cv::Mat> crops = {text_strip(text, 976), text_strip("ok", 96)};
    lumo::RecognitionEn free_width(models + "/recognition.onnx");
    EXPECT_EQ(free_width(crops).first, (std::vector<std::string>{text, "ok"}));
    lumo::RecognitionEn fixed_width(models + "/variants/recognition_fixed.onnx");
    EXPECT_FALSE(fixed_width.has_dynamic_width());
    const auto fixed = fixed_width(crops).first;
    EXPECT_NE(fixed[0], text);
    EXPECT_EQ(fixed[1], "ok");
}

// A 48-row strip of words: each letter one 8-column step of its class's green
// and one blank step, so the letters of a word stand 8 columns apart and the
// words `gaps[k]` columns (at least the 10 of a word gap at this height).
cv::Mat words_strip(const std::vector<std::string>& words, const std::vector<int>& gaps) {
    int cols = 0;
    for (size_t k = 0; k < words.size(); ++k) {
        cols += 16 * static_cast<int>(words[k].size()) + (k < gaps.size() ? gaps[k] : 0);
    }
    cv::Mat strip(48, cols, CV_8UC3, cv::Scalar(0, 0, 255));
    int x = 0;
    for (size_t k = 0; k < words.size(); ++k) {
        for (char c : words[k]) {
            strip(cv::Rect(x, 0, 8, 48)).setTo(cv::Scalar(0, class_level(class_of(c)), 255));
            x += 16;
        }
        x += k < gaps.size() ? gaps[k] : 0;
    }
    return strip;
}

TEST(RecognitionEn, StripsWiderThanAHundredTimesTheirHeightAreReadInPiecesCutBetweenWords) {
    // At height 48 a piece has 4800 columns at most. Words of 10 letters take 160 columns.
    const std::string word = "abcdefghij";
    auto words = [&](int count) { return std::vector<std::string>(count, word); };
    auto repeated = [&](int count, const std::string& between) {
        std::string text = word;
        for (int k = 1; k < count; ++k) {
            text += between + word;
        }
        return text;
    };
    // 30 words 24 columns apart, the gap after the 15th 48 wide: 5496 columns, cut in that gap's middle.
    std::vector<int> gaps(29, 24);
    gaps[14] = 48;
    const struct {
        const char* name;
        cv::Mat strip;
        std::string text;
    } cases[] = {
        // The contract network reads no space in a gap; the one put in at the cut shows where it was.
        {"cut at the widest gap", words_strip(words(30), gaps), repeated(15, "") + " " + repeated(15, "")},
        // One word all along: cut where there is no ink, joined without a space.
        {"no gap", words_strip({repeated(35, "")}, {}), repeated(35, "")},
        // 100 times the height is read whole.
        {"fits", words_strip(words(30), std::vector<int>(29, 0)), repeated(30, "")},
    };
    lumo::RecognitionEn recognise(models + "/recognition.onnx");
    for (const auto& c : cases) {
        const auto [texts, probabilities] = recognise({text_strip("ok", 96), c.strip});
        EXPECT_EQ(texts[0], "ok") << c.name;
        EXPECT_EQ(texts[1], c.text) << c.name;
        ASSERT_EQ(probabilities[1].size(), c.text.size()) << c.name;
        for (float p : probabilities[1]) {
            EXPECT_GT(p, 0.9f) << c.name;
        }
    }
    EXPECT_EQ(cases[2].strip.cols, 4800);
}

TEST(RecognitionEn, ModelReadsWithTheTableItDeclares) {
    // The declared table puts typeset signs where the built-in one has the digits.
    lumo::RecognitionEn recognise(models + "/variants/recognition_declared.onnx");
    EXPECT_EQ(recognise.classes().size(), 97u);
    const std::vector<lumo::StripReading> readings = recognise.read({text_strip("0123 9", 240)});
    EXPECT_EQ(readings[0].text, "“”‘’ °");
    ASSERT_EQ(readings[0].chars.size(), 6u);
    EXPECT_EQ(readings[0].chars[0].text, "“");
    // Without a declaration the built-in table reads the same strip.
    EXPECT_EQ(lumo::RecognitionEn(models + "/recognition.onnx")({text_strip("0123 9", 240)}).first[0], "0123 9");
}

// A copy of a contract recogniser (`model`, under the models folder) in a folder of its own, with `table` (if
// any) beside it as "recognition.classes.json".
std::string recogniser_with_table_beside(const std::string& model, const std::string* table) {
    const std::filesystem::path folder = std::filesystem::path(models) / "variants" / "table_beside";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(models + "/" + model, folder / "recognition.onnx");
    if (table != nullptr) {
        std::ofstream(folder / "recognition.classes.json") << *table;
    }
    return (folder / "recognition.onnx").string();
}

// The built-in table's JSON with `replace` for its digit 0 and `extra` entries added.
std::string builtin_table_json(const std::string& replace, int extra) {
    nlohmann::json table = lumo::english_classes();
    table[1] = replace;
    for (int i = 0; i < extra; ++i) {
        table.push_back("x");
    }
    return table.dump();
}

TEST(RecognitionEn, TableBesideTheModelComesFirst) {
    const std::string table = builtin_table_json("zero", 0);
    lumo::RecognitionEn recognise(recogniser_with_table_beside("variants/recognition_declared.onnx", &table));
    EXPECT_EQ(recognise({text_strip("0 1", 240)}).first[0], "zero 1");
}

TEST(RecognitionEn, TableOfAnotherSizeThanTheNetworkIsRefusedNamingItsSource) {
    const std::string beside = (std::filesystem::path(models) / "variants/table_beside/recognition.classes.json").string();
    const std::string too_long = builtin_table_json("0", 1);
    const std::string not_json = "[\"blank\", \"a\"";
    const std::string not_strings = "[\"blank\", 7]";
    const struct {
        const char* model;
        const std::string* table;
        std::string expected;
    } cases[] = {
        {"recognition.onnx", &too_long, beside + " has 98 classes, but the network "},
        {"variants/recognition_declared_short.onnx", nullptr,
         "the \"ctc_classes\" metadata of " + (std::filesystem::path(models) / "variants/table_beside/recognition.onnx").string() +
             " has 96 classes, but the network "},
        {"recognition.onnx", &not_json, "Class table is not valid JSON: " + beside},
        {"recognition.onnx", &not_strings, "Class table holds an entry that is not a string (7): " + beside},
    };
    for (const auto& c : cases) {
        const std::string model = recogniser_with_table_beside(c.model, c.table);
        try {
            lumo::RecognitionEn recognise(model);
            ADD_FAILURE() << "accepted " << c.model << " with " << (c.table ? *c.table : "no table beside");
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

TEST(RecognitionVi, ComputeSize) {
    const int table[][3] = {{100, 32, 100}, {100, 50, 70}, {33, 32, 40}, {31, 32, 40},
                            {10, 32, 32},   {300, 64, 150}, {2000, 32, 512}, {320, 20, 512},
                            // absurd strips: widths beyond int's range once scaled, and 0 x 0
                            {1 << 30, 1, 512}, {INT_MAX, 1, 512}, {INT_MAX, 2, 512}, {0, 0, 32}};
    for (const auto& row : table) {
        EXPECT_EQ(lumo::RecognitionVi::compute_size(row[0], row[1], 32, 32, 512), std::make_pair(row[2], 32))
            << row[0] << "x" << row[1];
    }
}

lumo::RecognitionVi vi_with(const std::string& decoder) {
    return lumo::RecognitionVi(models + "/model_encoder.onnx", models + "/" + decoder, models + "/vocab.json");
}

cv::Mat green_crop(int green, int cols = 100) { return cv::Mat(32, cols, CV_8UC3, cv::Scalar(0, green, 0)); }

TEST(RecognitionVi, EachCropIsDecodedOnItsOwn) {
    auto recognise = vi_with("model_decoder.onnx");
    const auto [texts, confidences] = recognise({green_crop(0), green_crop(255, 40), green_crop(10, 300)});
    EXPECT_EQ(texts, (std::vector<std::string>{"Tiếng Việt", "Việt đễ", "Tiếng Việt"}));
    const float p = 1.0f / (1.0f + 16.0f * std::exp(-10.0f));
    for (float c : confidences) {
        EXPECT_NEAR(c, p, 1e-6);
    }
    EXPECT_TRUE(recognise({}).first.empty());
}

TEST(RecognitionVi, ThinStrokesOfTallStripsKeepTheirInk) {
    // A two-row stroke across a strip 100 rows high (the bar of a letter at 300 dpi),
    // at every phase against the 3.125 rows that make one row of the network's input.
    const auto recognise = vi_with("model_decoder.onnx");
    for (int y = 40; y < 48; ++y) {
        cv::Mat strip(100, 320, CV_8UC3, cv::Scalar::all(0));
        strip.rowRange(y, y + 2).setTo(cv::Scalar(0, 255, 0));
        int height = 0;
        int width = 0;
        const std::vector<float> input = recognise.preprocess(strip, height, width);
        ASSERT_EQ(height, 32);
        double ink = 0.0;  // the green plane's sum, in whole rows
        for (int i = 0; i < height * width; ++i) {
            ink += input[height * width + i];
        }
        EXPECT_NEAR(ink / width, 2.0 * 32 / 100, 0.02) << "stroke at row " << y;
    }
}

TEST(RecognitionVi, DecodingRules) {
    const struct {
        const char* decoder;
        std::string text;
        float confidence;
    } cases[] = {
        {"variants/decoder_eos_first.onnx", "", 0.0f},
        {"variants/decoder_forever.onnx", std::string(129, 'a'), 1.0f / (1.0f + 16.0f * std::exp(-10.0f))},
        {"variants/decoder_tie.onnx", "c", std::exp(5.0f) / (2 * std::exp(5.0f) + 15)},  // 6 ("c") beats 9
        {"variants/decoder_probabilities.onnx", "đĐ", (0.9f + 0.7f) / 2},
        // pad and mask add nothing and do not count; an empty character counts but adds nothing
        {"variants/decoder_specials.onnx", "a", 1.0f / (1.0f + 16.0f * std::exp(-10.0f))},
    };
    for (const auto& c : cases) {
        auto recognise = vi_with(c.decoder);
        const auto [texts, confidences] = recognise({green_crop(0)});
        EXPECT_EQ(texts[0], c.text) << c.decoder;
        EXPECT_NEAR(confidences[0], c.confidence, 1e-5) << c.decoder;
    }
}

TEST(RecognitionVi, RedAndBlueAreSwappedBeforeTheEncoder) {
    // This encoder averages the first plane it is given: the strip's blue once swapped, its red if not.
    lumo::RecognitionVi recognise(models + "/variants/encoder_first_plane.onnx", models + "/model_decoder.onnx",
                                  models + "/vocab.json");
    const cv::Mat red(32, 100, CV_8UC3, cv::Scalar(255, 0, 0));
    const cv::Mat blue(32, 100, CV_8UC3, cv::Scalar(0, 0, 255));
    EXPECT_EQ(recognise({red, blue}).first, (std::vector<std::string>{"Tiếng Việt", "Việt đễ"}));
}

// Light words on black, as the banded contract decoder reads them: each word
// is 3-column strokes every 6 columns over the middle half of the rows, red
// for the gap finder to see, and green, whose mean over a piece picks the
// decoder's band (words 80 columns wide and 12 apart average about a fifth of
// their green).
struct Word {
    int begin;
    int end;
    int green;
};

cv::Mat word_strip(int rows, int cols, const std::vector<Word>& words) {
    cv::Mat strip(rows, cols, CV_8UC3, cv::Scalar(0, 0, 0));
    for (const Word& word : words) {
        for (int x = word.begin; x < word.end; x += 6) {
            strip(cv::Rect(x, rows / 4, std::min(3, word.end - x), rows / 2)).setTo(cv::Scalar(255, word.green, 0));
        }
    }
    return strip;
}

// Words of 80 columns, 12 apart, from `begin`, all of one green.
std::vector<Word> words_from(int begin, int count, int green) {
    std::vector<Word> words;
    for (int k = 0; k < count; ++k) {
        words.push_back({begin + 92 * k, begin + 92 * k + 80, green});
    }
    return words;
}

// Greens whose pieces fall in the decoder's bands 0 to 3: 45 times "a", "b", "c" and "đ".
const int band_green[] = {32, 96, 159, 223};

std::string band_text(int band) {
    const char* letters[] = {"a", "b", "c", "đ"};
    std::string text;
    for (int k = 0; k < 45; ++k) {
        text += letters[band];
    }
    return text;
}

TEST(RecognitionVi, StripsWiderThanTheNetworkAreReadInPiecesCutBetweenWords) {
    // Height 24: the network takes 16 x 24 = 384 columns at most, and a piece has 24 at least.
    // Four groups of 3 words every 300 columns, 36 apart, one band each: 1200 columns, 50 times the height.
    std::vector<Word> four_groups;
    for (int g = 0; g < 4; ++g) {
        for (const Word& word : words_from(300 * g + 12, 3, band_green[g])) {
            four_groups.push_back(word);
        }
    }
    const struct {
        const char* name;
        cv::Mat strip;
        std::string text;
    } cases[] = {
        // Four pieces at least; the gaps between the groups are the widest: 183 characters come back.
        {"four groups", word_strip(24, 1200, four_groups),
         band_text(0) + " " + band_text(1) + " " + band_text(2) + " " + band_text(3)},
        // One word all along: four pieces cut where the ink is least, joined without a space.
        {"no gap", word_strip(24, 1200, {{0, 1200, 77}}), band_text(1) + band_text(1) + band_text(1) + band_text(1)},
        // 16 times the height fits and is read whole; one column more is cut at a gap.
        {"fits", word_strip(24, 384, words_from(12, 4, 159)), band_text(2)},
        {"one column too wide", word_strip(24, 385, words_from(12, 4, 159)), band_text(2) + " " + band_text(2)},
    };
    auto recognise = vi_with("variants/decoder_bands.onnx");
    const float p = 1.0f / (1.0f + 16.0f * std::exp(-10.0f));
    for (const auto& c : cases) {
        const auto [texts, confidences] = recognise({c.strip});
        EXPECT_EQ(texts[0], c.text) << c.name;
        EXPECT_NEAR(confidences[0], p, 1e-5) << c.name;
    }
}

// A 32-row strip on which the CTC contract encoder reads token ids, one per 4-column frame.
cv::Mat ctc_strip(int cols, const std::vector<std::pair<int, std::pair<int, int>>>& tokens_at_frames) {
    cv::Mat strip(32, cols, CV_8UC3, cv::Scalar(0, 0, 0));
    for (const auto& [token, frames] : tokens_at_frames) {
        const int level = static_cast<int>(std::lround(token * 255.0 / 16.0));
        strip(cv::Rect(4 * frames.first, 0, 4 * (frames.second - frames.first), 32)).setTo(cv::Scalar(0, level, 0));
    }
    return strip;
}

TEST(RecognitionVi, DeclaredCtcScoresAreDecodedDirectlyWithColumns) {
    // The decoder replays "Tiếng Việt" or "Việt đễ": were it run, neither text below could come back.
    lumo::RecognitionVi recognise(models + "/variants/encoder_ctc.onnx", models + "/model_decoder.onnx",
                                  models + "/vocab.json");
    EXPECT_TRUE(recognise.decodes_ctc_scores());
    const int a = 4, b = 5, space = 8, empty = 16, end = 2;
    const struct {
        const char* what;
        cv::Mat strip;
        std::string text;
        std::vector<std::pair<float, float>> columns;
    } cases[] = {
        {"characters, a space and a token without text",
         ctc_strip(160, {{a, {2, 4}}, {space, {6, 7}}, {b, {9, 11}}, {empty, {12, 13}}, {a, {13, 14}}}), "a ba",
         {{8, 16}, {24, 28}, {36, 44}, {48, 52}, {52, 56}}},
        {"the end token ends the text", ctc_strip(160, {{a, {2, 3}}, {end, {5, 6}}, {b, {8, 9}}}), "a", {{8, 12}}},
        // 100 columns at 32 rows are read at width 100: 25 frames of 4 columns.
        {"repeats apart", ctc_strip(100, {{a, {0, 1}}, {a, {2, 3}}, {b, {24, 25}}}), "aab", {{0, 4}, {8, 12}, {96, 100}}},
    };
    for (const auto& c : cases) {
        const lumo::StripReading reading = recognise.read({c.strip})[0];
        EXPECT_EQ(reading.text, c.text) << c.what;
        EXPECT_TRUE(reading.placed);
        std::vector<std::pair<float, float>> columns;
        float sum = 0.0f;
        for (const auto& ch : reading.chars) {
            columns.emplace_back(ch.begin, ch.end);
            sum += ch.probability;
            EXPECT_GT(ch.probability, 0.9f) << c.what;
        }
        EXPECT_EQ(columns, c.columns) << c.what;
        EXPECT_FLOAT_EQ(reading.confidence, sum / static_cast<float>(reading.chars.size())) << c.what;
    }
}

TEST(RecognitionVi, UndeclaredPairsAreReadTokenByToken) {
    auto recognise = vi_with("model_decoder.onnx");
    EXPECT_FALSE(recognise.decodes_ctc_scores());
    const lumo::StripReading reading = recognise.read({green_crop(0)})[0];
    EXPECT_EQ(reading.text, "Tiếng Việt");
    EXPECT_FALSE(reading.placed);
    ASSERT_EQ(reading.chars.size(), 3u);
    EXPECT_EQ(reading.chars[1].text, " ");
    EXPECT_NEAR(reading.chars[1].probability, 1.0f / (1.0f + 16.0f * std::exp(-10.0f)), 1e-6);
}

TEST(RecognitionVi, DecoderThatDoesNotDeclareItsScoresReadsWithTheRightVocabulary) {
    EXPECT_EQ(vi_with("variants/decoder_free_vocab.onnx")({green_crop(0)}).first[0], "a");
}

// Models and files that break a stage's contract: each is refused with a
// std::runtime_error whose message holds every one of `fragments`.
TEST(ModelStages, BrokenContractsAreReported) {
    const std::string three = models + "/variants/vocab_of_three.json";
    std::ofstream(three) << R"({"chars": ["a", "b", "c"], "total_vocab_size": 17})";
    const std::string four = models + "/variants/vocab_of_four.json";
    std::ofstream(four) << R"({"chars": ["a", "b", "c", "d"], "total_vocab_size": 8})";
    const std::string vocab_error = "vocab file " + three + " holds 7 tokens, but the decoder model scores 17";
    const std::string unknown_encoder = models + "/variants/encoder_ctc_unknown.onnx";
    struct Case {
        const char* what;
        std::function<void()> call;
        std::vector<std::string> fragments;
    };
    const Case cases[] = {
        {"an English recogniser giving the detector's [1, 1, H, W] map",
         [] { lumo::RecognitionEn(models + "/detection.onnx")({text_strip("a", 96)}); },
         {"RecognitionEn model: expected output \"output\" [1, T, 97]"}},
        // A decoder that declares its 17 scores is refused when the recogniser is built...
        {"a vocabulary of 7 tokens for a decoder declaring 17 scores",
         [&] { lumo::RecognitionVi(models + "/model_encoder.onnx", models + "/model_decoder.onnx", three); },
         {vocab_error}},
        // ... one that does not, on its first run.
        {"a vocabulary of 7 tokens for a decoder giving 17 scores",
         [&] {
             lumo::RecognitionVi(models + "/model_encoder.onnx", models + "/variants/decoder_free_vocab.onnx",
                                 three)({green_crop(0)});
         },
         {vocab_error}},
        {"declared CTC scores over another vocabulary",
         [&] {
             lumo::RecognitionVi(models + "/variants/encoder_ctc.onnx", models + "/variants/decoder_free_vocab.onnx",
                                 four)
                 .read({ctc_strip(160, {})});
         },
         {"RecognitionVi encoder model: expected output \"memory\" [1, F, 8] of CTC scores over the vocabulary",
          "got shape [1, 40, 17]"}},
        {"an encoder declaring an unknown output",
         [&] { lumo::RecognitionVi(unknown_encoder, models + "/model_decoder.onnx", models + "/vocab.json"); },
         {"RecognitionVi: encoder model " + unknown_encoder +
          " declares encoder_output \"attention\"; known: \"ctc_scores\""}},
        {"a Vietnamese decoder giving a 2-dimensional output",
         [] { vi_with("variants/decoder_rank2.onnx")({green_crop(0)}); },
         {"RecognitionVi decoder model", "got shape [1, 17]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            for (const std::string& fragment : c.fragments) {
                EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
            }
        }
    }
}

}  // namespace
