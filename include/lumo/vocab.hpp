// Vocab: the Vietnamese recogniser's token table, read from vocab.json.
//
// File: a JSON object with "chars" (array of strings: the texts of ids 4, 5, ...)
// and "total_vocab_size" (a number; stored only). Ids 0-3 are the built-in
// "<pad>", "<sos>", "<eos>", "<mask>". Token texts are UTF-8, taken unchanged.
// Throws std::runtime_error: "Cannot open vocab file: <path>", or
// "Vocab file <path>: " and what is wrong (the JSON library's message for a
// file that is not such an object).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumo {

class Vocab {
public:
    explicit Vocab(const std::string& path);

    // Text of the ids after the first start token (1) and before the first
    // end token (2) after it; special texts and unknown ids add nothing.
    std::string decode(const std::vector<int32_t>& ids) const;
    // Text of one id as `decode` adds it: empty for special texts and unknown ids.
    std::string text_of(int32_t id) const;
    std::vector<std::string> batch_decode(const std::vector<std::vector<int32_t>>& batch) const;

    int32_t vocab_size_declared() const { return total_vocab_size; }
    size_t size() const { return id_to_token.size(); }

private:
    std::unordered_map<int32_t, std::string> id_to_token;
    int32_t total_vocab_size = 0;
};

}  // namespace lumo
