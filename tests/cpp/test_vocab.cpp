/*
 * Writes small JSON files to the temporary directory, loads each as a vocabulary and checks the
 * decoded text or the error message. The decoding table fixes how ids map to text: the first four
 * are special tokens, so the entries of "chars" start at id 4. The error table checks that every
 * failure in loading names the file and its cause.
 */
#include "lumo/vocab.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

std::string write_file(const std::string& name, const std::string& content) {
    const auto path = std::filesystem::temp_directory_path() / ("lumo_vocab_" + name);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to the reader. A later call with the same name overwrites the
    // file.
    std::ofstream(path) << content;
    return path.string();
}

const char* const table_json =
    R"({"chars": ["<eos>", "a", "bc", "", "\u1ec7", "x"], "total_vocab_size": 99, "extra": [1, 2]})";

TEST(Vocab, DecodeRules) {
    const lumo::Vocab vocab(write_file("table.json", table_json));
    // Six entries and four special tokens make 10. The declared size of 99 is only reported and
    // does not limit or extend the table.
    EXPECT_EQ(vocab.size(), 10u);
    // Id 1 starts the text and id 2 ends it. For 1, 5, 2, 9 the result is "a": 5 is entry 1 of
    // "chars", and the 9 after the end token is dropped.
    const struct {
        std::vector<int32_t> ids;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{1}, ""},
        {{1, 2}, ""},
        {{5, 6}, "abc"},              // no start token: from the first id
        {{1, 5, 2, 9}, "a"},          // stops at the first end token
        {{2, 1, 5}, "a"},             // an end token before the start is ignored
        {{1, 5, 1, 6}, "abc"},        // a second start token is skipped
        {{1, 0, 3, 5}, "a"},          // pad and mask add nothing
        {{1, -5, 500, 5}, "a"},       // unknown ids add nothing
        {{1, 4, 5}, "a"},             // "<eos>" as a character is skipped by text, not an end
        {{1, 7, 8, 9}, "\xe1\xbb\x87x"},  // an empty entry adds nothing; UTF-8 unchanged
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vocab.decode(c.ids), c.text);
    }
    EXPECT_TRUE(vocab.batch_decode({}).empty());
    EXPECT_EQ(vocab.batch_decode({{1, 5}, {1, 9}}), (std::vector<std::string>{"a", "x"}));
    EXPECT_EQ(vocab.vocab_size_declared(), 99);
}

TEST(Vocab, Errors) {
    // The file with two bad fields reports the one in "chars", so that field is read first. A
    // document that is just null fails like an object without "chars".
    const struct {
        const char* name;
        const char* content;
        const char* message_part;
    } cases[] = {
        {"invalid.json", "{\"chars\": [", "parse_error"},
        {"array.json", "[1, 2]", "type_error.305"},
        {"null.json", "null", "type must be array, but is null"},
        {"no_size.json", R"({"chars": ["a"]})", "type must be number, but is null"},
        {"no_chars.json", R"({"total_vocab_size": 5})", "type must be array, but is null"},
        {"bad_char.json", R"({"chars": ["a", 3], "total_vocab_size": 6})", "type must be string"},
        {"both_bad.json", R"({"chars": 1, "total_vocab_size": "x"})", "type must be array, but is number"},
        {"huge_size.json", R"({"chars": [], "total_vocab_size": -1e300})", "total_vocab_size out of range: -1e+300"},
        {"comment.json", "{\"chars\": [], \"total_vocab_size\": 4} // x", "parse_error"},
    };
    for (const auto& c : cases) {
        const std::string path = write_file(c.name, c.content);
        try {
            lumo::Vocab vocab(path);
            // This records a failure without throwing by default, so the handler below does not
            // swallow it.
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("Vocab file " + path + ": "), std::string::npos) << e.what();
        }
    }
    try {
        lumo::Vocab vocab("no/such/vocab.json");
        ADD_FAILURE() << "missing file was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot open vocab file: no/such/vocab.json");
    }
}

TEST(Vocab, EmptyCharsHoldsTheSpecialTokens) {
    // The declared size may be a fraction and is cut down to a whole number: 1.9 gives 1.
    const lumo::Vocab vocab(write_file("empty.json", R"({"chars": [], "total_vocab_size": 1.9})"));
    EXPECT_EQ(vocab.size(), 4u);
    EXPECT_EQ(vocab.vocab_size_declared(), 1);
}

}  // namespace
