// Words of a strip and where they lie on the image: the words of a reading,
// their columns and ink, the way back through the strip's cut, and the whole
// way through the English contract recogniser (green levels spell classes per
// 8-column step) on strips cut straight, turned a quarter, turned over and
// through a perspective.
#include "engine/words.hpp"
#include "lumo/recognition_en.hpp"
#include "lumo/strips.hpp"

#include "contract_levels.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {

using Spans = std::vector<std::pair<float, float>>;

TEST(Words, PlaceWordsOnInkedRuns) {
    const struct {
        const char* what;
        std::vector<int> lengths;
        Spans runs;
        Spans spans;
    } cases[] = {
        {"one run per word", {2, 2}, {{0, 20}, {30, 50}}, {{0, 20}, {30, 50}}},
        {"letters apart: the widest gaps part the words", {2, 2}, {{0, 8}, {11, 20}, {30, 40}, {42, 50}},
         {{0, 20}, {30, 50}}},
        {"words run together: split by length, the space counted", {3, 1, 2}, {{0, 50}, {60, 80}},
         {{0, 30}, {40, 50}, {60, 80}}},
        {"runs take words by their share of the line", {1, 2, 6}, {{0, 10}, {20, 40}, {50, 110}},
         {{0, 10}, {20, 40}, {50, 110}}},
        {"no words", {}, {{0, 10}}, {}},
        {"no runs", {1}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lumo::place_words(c.lengths, c.runs), c.spans) << c.what;
    }
}

// A strip 40 rows high, light, with dark ink over the given columns and rows.
struct Ink {
    int begin, end, top, bottom;
};

cv::Mat inked(int cols, const std::vector<Ink>& inks) {
    cv::Mat strip(40, cols, CV_8UC3, cv::Scalar::all(240));
    for (const Ink& ink : inks) {
        strip(cv::Rect(ink.begin, ink.top, ink.end - ink.begin, ink.bottom - ink.top)).setTo(cv::Scalar::all(20));
    }
    return strip;
}

lumo::StripReading placed(std::vector<lumo::StripChar> chars) {
    lumo::StripReading reading;
    reading.placed = true;
    for (const auto& c : chars) {
        reading.text += c.text;
    }
    reading.chars = std::move(chars);
    return reading;
}

std::string describe(const std::vector<lumo::StripWord>& words) {
    std::string text;
    for (const auto& w : words) {
        text += w.text + " " + std::to_string(w.confidence) + " [" + std::to_string(w.area.x) + ", " +
                std::to_string(w.area.x + w.area.width) + ") x [" + std::to_string(w.area.y) + ", " +
                std::to_string(w.area.y + w.area.height) + "); ";
    }
    return text;
}

TEST(Words, PlacedCharactersTakeTheInkTheyTouch) {
    const std::vector<lumo::StripChar> chars = {
        {"a", 0.9f, 20, 24}, {"b", 0.6f, 40, 44}, {" ", 0.99f, 58, 62}, {"", 0.3f, 66, 68},
        {"c", 0.8f, 80, 84},  {"d", 0.95f, 100, 104}, {" ", 0.9f, 130, 131},
    };
    const struct {
        const char* what;
        cv::Mat strip;
        std::vector<lumo::StripWord> words;
    } cases[] = {
        {"ink of each word, its rows", inked(200, {{10, 30, 10, 30}, {36, 50, 12, 34}, {70, 120, 5, 35}}),
         {{"ab", 0.6f, {10, 10, 40, 24}}, {"cd", 0.3f, {70, 5, 50, 30}}}},
        // Degraded: ink runs across the gap; the words part in the middle of the space between them.
        {"ink across the gap", inked(200, {{10, 120, 10, 30}}),
         {{"ab", 0.6f, {10, 10, 50, 20}}, {"cd", 0.3f, {60, 10, 60, 20}}}},
        // No ink in reach: the characters' own columns and all rows.
        {"blank", inked(200, {}), {{"ab", 0.6f, {20, 0, 24, 40}}, {"cd", 0.3f, {66, 0, 38, 40}}}},
    };
    for (const auto& c : cases) {
        const std::vector<lumo::StripWord> words = lumo::strip_words(placed(chars), c.strip);
        EXPECT_EQ(describe(words), describe(c.words)) << c.what;
    }
}

TEST(Words, UnplacedCharactersAreLaidOntoTheInk) {
    lumo::StripReading reading;
    for (const char* text : {"a", "b", " ", "c"}) {
        reading.chars.push_back({text, 0.5f});
        reading.text += text;
    }
    reading.chars[3].probability = 0.25f;
    const std::vector<lumo::StripWord> words =
        lumo::strip_words(reading, inked(100, {{10, 20, 5, 30}, {25, 40, 10, 30}, {60, 70, 10, 20}}));
    EXPECT_EQ(describe(words), describe({{"ab", 0.5f, {10, 5, 30, 25}}, {"c", 0.25f, {60, 10, 10, 10}}}));
    EXPECT_TRUE(lumo::strip_words(reading, inked(100, {})).size() == 2);
    EXPECT_TRUE(lumo::strip_words(lumo::StripReading{}, inked(100, {})).empty());
}

// Through the strip's cut and back: a rectangle drawn into a strip, carried
// onto the image by the inverse of the cut, comes back from crop_image where
// strip_area_on_image says it lies.
struct Cut {
    const char* what;
    std::vector<cv::Point2f> box;
    bool half_turned;
};

const Cut cuts[] = {
    {"straight", {{20, 30}, {420, 30}, {420, 78}, {20, 78}}, false},
    {"turned over", {{20, 30}, {420, 30}, {420, 78}, {20, 78}}, true},
    {"tall, turned a quarter", {{200, 10}, {248, 10}, {248, 410}, {200, 410}}, false},
    {"tall, turned a quarter and over", {{200, 10}, {248, 10}, {248, 410}, {200, 410}}, true},
    {"perspective", {{30, 60}, {430, 30}, {436, 78}, {26, 104}}, false},
    {"perspective, turned over", {{30, 60}, {430, 30}, {436, 78}, {26, 104}}, true},
};

const cv::Size page_size(480, 440);

// The page on which crop_image (then a turn by 180 when `half_turned`) cuts exactly `strip`
// from `box`, with `background` around it.
cv::Mat page_of(const cv::Mat& strip, const Cut& cut, const cv::Scalar& background) {
    cv::Mat warped = strip.clone();
    if (cut.half_turned) {
        cv::rotate(warped, warped, cv::ROTATE_180);
    }
    const bool tall = cv::norm(cut.box[3] - cut.box[0]) > cv::norm(cut.box[1] - cut.box[0]);
    if (tall) {
        cv::rotate(warped, warped, cv::ROTATE_90_CLOCKWISE);
    }
    const float w = static_cast<float>(warped.cols);
    const float h = static_cast<float>(warped.rows);
    const std::vector<cv::Point2f> corners = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    cv::Mat page(page_size, strip.type(), background);
    cv::warpPerspective(warped, page, cv::getPerspectiveTransform(corners, cut.box), page_size, cv::INTER_NEAREST,
                        cv::BORDER_TRANSPARENT);
    return page;
}

cv::Size strip_size(const Cut& cut) { return lumo::crop_image(cv::Mat(page_size, CV_8UC1), cut.box).size(); }

cv::Rect bounds(const std::vector<cv::Point2f>& corners) {
    std::vector<cv::Point> points;
    for (const auto& p : corners) {
        points.emplace_back(cvRound(p.x), cvRound(p.y));
    }
    return cv::boundingRect(points);
}

void expect_near(const cv::Rect& a, const cv::Rect& b, int tolerance, const std::string& what) {
    EXPECT_LE(std::abs(a.x - b.x), tolerance) << what << ": " << a << " against " << b;
    EXPECT_LE(std::abs(a.y - b.y), tolerance) << what << ": " << a << " against " << b;
    EXPECT_LE(std::abs(a.br().x - b.br().x), tolerance) << what << ": " << a << " against " << b;
    EXPECT_LE(std::abs(a.br().y - b.br().y), tolerance) << what << ": " << a << " against " << b;
}

TEST(Words, StripAreasComeBackToWhereTheyWereCut) {
    for (const Cut& cut : cuts) {
        const cv::Size size = strip_size(cut);
        const cv::Rect area(size.width / 5, size.height / 4, size.width / 3, size.height / 2);
        cv::Mat strip(size, CV_8UC1, cv::Scalar(0));
        strip(area).setTo(255);
        const cv::Mat page = page_of(strip, cut, cv::Scalar(0));
        // Where the drawn area landed on the page, and where the strip's cut says it lies.
        const std::vector<cv::Point2f> corners = lumo::strip_area_on_image(cut.box, cut.half_turned, area);
        expect_near(bounds(corners), cv::boundingRect(page), 2, cut.what);
        // The corners follow the box's: the first is the one nearest its first corner.
        const auto nearest = std::min_element(corners.begin(), corners.end(), [&](const auto& a, const auto& b) {
            return cv::norm(a - cut.box[0]) < cv::norm(b - cut.box[0]);
        });
        EXPECT_EQ(nearest - corners.begin(), 0) << cut.what;
    }
}

using contract::class_level;
using contract::class_of;
using contract::models;

TEST(Words, ContractRecogniserPlacesWordsOnTheImage) {
    // "ab cd e" as green bands of 16 columns every 32 from column 16, over rows 8 to 40 of 48:
    // the words' ink is known, and what the strip's cut makes of it on the page.
    const std::string text = "ab cd e";
    const std::vector<std::pair<int, int>> word_chars = {{0, 2}, {3, 5}, {6, 7}};
    lumo::RecognitionEn recognise(models + "/recognition.onnx");
    const cv::Scalar background(0, 0, 255);
    for (const Cut& cut : cuts) {
        const cv::Size size = strip_size(cut);
        ASSERT_EQ(size.height, 48) << cut.what;
        cv::Mat strip(size, CV_8UC3, background);
        for (size_t i = 0; i < text.size(); ++i) {
            strip(cv::Rect(16 + 32 * static_cast<int>(i), 8, 16, 32))
                .setTo(cv::Scalar(0, class_level(class_of(text[i])), 255));
        }
        const cv::Mat page = page_of(strip, cut, background);
        cv::Mat crop = lumo::crop_image(page, cut.box);
        if (cut.half_turned) {
            cv::rotate(crop, crop, cv::ROTATE_180);
        }
        ASSERT_EQ(crop.size(), strip.size()) << cut.what;
        // The recogniser reads the strip as drawn: the cut's cubic interpolation rings at the
        // bands' edges, and the contract recogniser takes the brightest green of a step for its
        // class. The ink is the cut's.
        const std::vector<lumo::StripReading> readings = recognise.read({strip});
        ASSERT_EQ(readings[0].text, text) << cut.what;
        const std::vector<lumo::StripWord> words = lumo::strip_words(readings[0], crop);
        ASSERT_EQ(words.size(), word_chars.size()) << cut.what;
        for (size_t k = 0; k < words.size(); ++k) {
            const auto [first, end] = word_chars[k];
            EXPECT_EQ(words[k].text, text.substr(first, end - first)) << cut.what;
            // The word's ink alone, carried onto the page the same way.
            cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
            mask(cv::Rect(16 + 32 * first, 8, 32 * (end - first) - 16, 32)).setTo(255);
            const cv::Rect ink = cv::boundingRect(page_of(mask, cut, cv::Scalar(0)));
            expect_near(bounds(lumo::strip_area_on_image(cut.box, cut.half_turned, words[k].area)), ink, 3,
                        std::string(cut.what) + ", word " + words[k].text);
        }
    }
}

}  // namespace
