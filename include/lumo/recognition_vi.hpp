// RecognitionVi: Vietnamese text of upright strips with an encoder-decoder
// network, decoded greedily token by token.
//
// In:  strips, 8-bit, three channels, red-green-blue; not modified. Each has
//      its first and third channels swapped (planes blue, green, red), is
//      resized to height 32 and width `compute_size` (a multiple of 10 within
//      32..512), with Lanczos, or by pixel area when the strip is more than
//      1.5 times as high (Lanczos would lose thin strokes), scaled to [0, 1],
//      planar.
// Net: "model_encoder.onnx": input 0 (any name) float32 [1, 3, 32, W] ->
//      "memory" float32 (any shape).
//      "model_decoder.onnx": "tgt_inp" int64 [T, 1] and "memory" -> "output"
//      float32 with at least 3 dimensions, V = dimension 2, one row of V
//      scores per position; the last row picks the next token.
// Out: per strip in input order, the text (Vocab) and the mean probability of
//      its character tokens (ids > 3), 0 when there is none.
// Decoding stops at the end token (2) or after 129 decoder runs.
// An encoder whose ONNX metadata holds "encoder_output": "ctc_scores" declares
//      that its "memory" is [1, F, V]: per frame, from left to right over the
//      strip, unnormalised scores of the V token ids, id 0 the CTC blank. Its
//      strips are then decoded directly from that output (greedy CTC, stopping
//      at the end token or after 129 characters), the decoder is never run,
//      and `read` knows each character's columns: the frames of its run, each
//      frame an equal share of the strip's width. Undeclared pairs are decoded
//      token by token, and `read` gives their characters without columns.
// Long strips: the network reads at most 512 columns at height 32, 16 times
//      the height, and a text of at most 129 tokens; a wider strip squeezed
//      into 512 columns is read as garbage and its end is lost. So a strip
//      wider than 16 times its height is cut into pieces of 1 to 16 times its
//      height at the gaps between its words (`cut_columns`), each piece is
//      read as a strip of its own, and the texts are joined with a space
//      where the cut fell in a gap, without one where a word had to be cut.
//      The confidence is the mean over the characters of all pieces. A strip
//      that fits is read whole, exactly as the network was trained to.
// Throws Ort::Exception for runtime failures, std::runtime_error for outputs
// of the wrong type or shape and for a decoder whose number of scores per
// position differs from the vocabulary's size (from the constructor when the
// decoder declares it, else from the first call), and Vocab's errors from the
// constructor.
#pragma once

#include "lumo/strip_text.hpp"
#include "lumo/vocab.hpp"

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumo {

class RecognitionVi {
public:
    // threads: runtime threads per network run, 0 for the runtime's default.
    RecognitionVi(const std::string& encoder_path, const std::string& decoder_path,
                  const std::string& vocab_path, int threads = 0);

    std::pair<std::vector<std::string>, std::vector<float>> operator()(const std::vector<cv::Mat>& crops);
    // The same with each character token (id > 3), its probability and, when
    // the encoder declares CTC scores, its columns.
    std::vector<StripReading> read(const std::vector<cv::Mat>& crops);

    bool decodes_ctc_scores() const { return ctc_encoder; }

    // (new width, new height) for a crop of width x height.
    static std::pair<int, int> compute_size(int width, int height, int target_height, int min_width,
                                            int max_width);
    std::vector<float> preprocess(const cv::Mat& img, int& out_height, int& out_width) const;

    // The steps of operator(), one strip at a time: the encoder's "memory"
    // for a strip; one decoder run on the tokens so far (start token first),
    // giving the next token and its probability; and the choice of that token
    // from one row of V scores (softmax, first of the largest).
    Ort::Value encode(const cv::Mat& img);
    std::pair<int64_t, float> next_token(std::vector<int64_t>& tokens, Ort::Value& encoded);
    static std::pair<int64_t, float> pick_token(const float* scores, size_t vocab_size);

private:
    // A chosen token, its probability and, from a CTC encoder, its columns in the strip.
    struct Token {
        int64_t id;
        float probability;
        float begin;
        float end;
    };
    // The greedy decoding of one strip that fits: the chosen tokens before the end token.
    std::vector<Token> decode_strip(const cv::Mat& strip);
    void check_vocab_size(int64_t scores_per_position) const;

    int image_height;
    int min_width;
    int max_width;
    int max_decode_steps;  // the loop runs while its counter is at most this: 129 decoder runs
    Ort::Env env;
    Ort::Session encoder_session;
    Ort::Session decoder_session;
    std::string vocab_path;
    Vocab vocab;
    std::string encoder_input_name;
    std::string tgt_input_name;
    std::string memory_input_name;
    bool ctc_encoder;
};

}  // namespace lumo
