#include "lumo/vocab.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace lumo {

namespace {

const char* const special_tokens[] = {"<pad>", "<sos>", "<eos>", "<mask>"};
constexpr int32_t start_token = 1;
constexpr int32_t end_token = 2;

bool is_special(const std::string& text) {
    for (const char* special : special_tokens) {
        if (text == special) {
            return true;
        }
    }
    return false;
}

}  // namespace

Vocab::Vocab(const std::string& path) {
    std::ifstream file(path);
    if (!file.is_open()) {
        throw std::runtime_error("Cannot open vocab file: " + path);
    }
    std::vector<std::string> chars;
    // The library's messages say what is wrong, not in which file.
    try {
        // A non-const root on purpose: a missing key reads as null, so it is
        // reported as a type error naming null, and "chars" is checked first.
        nlohmann::json root = nlohmann::json::parse(file);
        chars = root["chars"].get<std::vector<std::string>>();
        nlohmann::json& declared_size = root["total_vocab_size"];
        // Converting a float outside int's range is undefined behaviour; such a file is refused.
        if (declared_size.is_number_float() && !(std::fabs(declared_size.get<double>()) < 2147483648.0)) {
            throw std::runtime_error("Vocab file " + path + ": total_vocab_size out of range: " +
                                     declared_size.dump());
        }
        total_vocab_size = declared_size.get<int>();
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("Vocab file " + path + ": " + e.what());
    }

    for (int32_t id = 0; id < 4; ++id) {
        id_to_token[id] = special_tokens[id];
    }
    for (size_t k = 0; k < chars.size(); ++k) {
        id_to_token[static_cast<int32_t>(k + 4)] = chars[k];
    }
}

std::string Vocab::decode(const std::vector<int32_t>& ids) const {
    const size_t n = ids.size();
    size_t begin = 0;
    for (size_t i = 0; i < n; ++i) {
        if (ids[i] == start_token) {
            begin = i + 1;
            break;
        }
    }
    size_t end = n;
    for (size_t i = begin; i < n; ++i) {
        if (ids[i] == end_token) {
            end = i;
            break;
        }
    }

    std::string text;
    for (size_t i = begin; i < end; ++i) {
        text += text_of(ids[i]);
    }
    return text;
}

std::string Vocab::text_of(int32_t id) const {
    const auto token = id_to_token.find(id);
    if (token == id_to_token.end() || is_special(token->second)) {
        return {};
    }
    return token->second;
}

std::vector<std::string> Vocab::batch_decode(const std::vector<std::vector<int32_t>>& batch) const {
    std::vector<std::string> texts;
    texts.reserve(batch.size());
    for (const auto& ids : batch) {
        texts.push_back(decode(ids));
    }
    return texts;
}

}  // namespace lumo
