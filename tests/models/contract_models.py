"""Tiny ONNX models that honour the engine's tensor contracts and compute
something a test can predict, so that tests need no trained weights.

Test images use one colour channel per stage (channels named as the models
see them, red-green-blue):

- red carries the layout: the detector's map is high where red is dark;
- green carries the text: the English recogniser reads one class per
  8-column step from the green level (class = round(48 * green / 127.5)),
  so green 0 is the CTC blank and green = class * 255 / 96 draws a class
  (the brightest green of each step counts);
- blue carries the orientation: the classifier's "180" logit grows with how
  much darker the bottom half of a strip's blue channel is than its top half.

A Vietnamese CTC encoder reads one token per 4-column frame from the
brightest green of the frame and declares so in its metadata.

The Vietnamese encoder keeps the mean green level of the crop as its memory
(a variant keeps the mean of the first plane it is given: blue, once the
recogniser has swapped red and blue); the decoder replays one of two fixed
token sequences, chosen by whether that mean is above a threshold, one token
per decoder run. A banded decoder replays one of several sequences, chosen by
the band of width `band` the mean falls in (band k: k * band <= mean <
(k + 1) * band, the last band open above).

Run as a script to write a complete weights folder:
    python3 contract_models.py DEST
"""
import json
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
# The engine's built-in English table, from its one source.
EN_TABLE = json.loads((Path(__file__).resolve().parents[2] / "src/recognition/english_classes.json")
                      .read_text(encoding="utf-8"))
EN_CLASSES = len(EN_TABLE)
# A table of the same size that a model declares for itself: the digits 0-9
# give way to the signs of typeset text.
EN_DECLARED_TABLE = EN_TABLE[:1] + list("“”‘’•–—…©°") + EN_TABLE[11:]
STEP_COLUMNS = 8
# Sharpness of the English class scores: score_k = -SHARPNESS * (48 * v - k)^2.
SHARPNESS = 4.0
ORIENTATION_GAIN = 20.0


def _const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def _save(graph, path, metadata=None):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    helper.set_model_props(model, metadata or {})
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return path


def detection(path, input_name="x", output_name="output", map_scale=1):
    """[1, 3, H, W] -> [1, 1, H/map_scale, W/map_scale]: sigmoid(-10 (red + 1)).

    Normalised red is about -2.1 for black and 2.2 for white, so dark red gives
    probabilities near 1 and light red near 0.
    """
    nodes = [
        helper.make_node("Slice", [input_name, "c0", "c1", "axis1"], ["red"]),
        helper.make_node("Add", ["red", "one"], ["shifted"]),
        helper.make_node("Mul", ["shifted", "gain"], ["scaled"]),
    ]
    last = "scaled"
    if map_scale != 1:
        nodes.append(helper.make_node("AveragePool", [last], ["pooled"],
                                      kernel_shape=[map_scale, map_scale], strides=[map_scale, map_scale]))
        last = "pooled"
    nodes.append(helper.make_node("Sigmoid", [last], [output_name]))
    graph = helper.make_graph(
        nodes, "detection",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, 3, "H", "W"])],
        [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, [1, 1, "h", "w"])],
        [_const("c0", np.array([0], np.int64)), _const("c1", np.array([1], np.int64)),
         _const("axis1", np.array([1], np.int64)), _const("one", np.float32(1.0)),
         _const("gain", np.float32(-10.0))])
    return _save(graph, path)


def classification(path, input_name="x"):
    """[n, 3, 48, 192] -> [n, 2]: logits (0, 20 * (mean blue of top half - mean blue of bottom half))."""
    def half(name):
        return helper.make_node("Slice", [input_name, f"{name}_s", f"{name}_e", "axes"], [name])
    nodes = [
        half("top"), half("bottom"),
        helper.make_node("ReduceMean", ["top"], ["top_mean"], axes=[1, 2, 3], keepdims=0),
        helper.make_node("ReduceMean", ["bottom"], ["bottom_mean"], axes=[1, 2, 3], keepdims=0),
        helper.make_node("Sub", ["top_mean", "bottom_mean"], ["diff"]),
        helper.make_node("Unsqueeze", ["diff", "axis_last"], ["diff2"]),
        helper.make_node("Mul", ["diff2", "gain"], ["turned"]),
        helper.make_node("Mul", ["diff2", "zero"], ["upright"]),
        helper.make_node("Concat", ["upright", "turned"], ["output"], axis=1),
    ]
    graph = helper.make_graph(
        nodes, "classification",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, ["n", 3, 48, 192])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["n", 2])],
        [_const("top_s", np.array([2, 0], np.int64)), _const("top_e", np.array([3, 24], np.int64)),
         _const("bottom_s", np.array([2, 24], np.int64)), _const("bottom_e", np.array([3, 48], np.int64)),
         _const("axes", np.array([1, 2], np.int64)), _const("axis_last", np.array([1], np.int64)),
         _const("gain", np.float32(ORIENTATION_GAIN)), _const("zero", np.float32(0.0))])
    return _save(graph, path)


def en_class_level(k):
    """Green level (0..255) that the English contract recogniser reads as class k."""
    return int(round(k * 255 / 96))


def recognition_en(path, dynamic_width=True, input_name="x", classes=EN_CLASSES, declared_table=None):
    """[n, 3, 48, W] -> [n, W / 8, classes]: one class per 8-column step.

    v = largest normalised green of the step (green / 127.5); score_k = -4 (48 v - k)^2,
    so the chosen class is the nearest to 48 v and a pure level gives a
    probability close to 1. `declared_table` goes into the metadata as the
    model's own class table.
    """
    width = "W" if dynamic_width else 320
    steps = "T" if dynamic_width else 320 // STEP_COLUMNS
    nodes = [
        helper.make_node("Slice", [input_name, "g0", "g1", "axis1"], ["green"]),
        helper.make_node("MaxPool", ["green"], ["pooled"], kernel_shape=[48, STEP_COLUMNS],
                         strides=[48, STEP_COLUMNS]),
        helper.make_node("Reshape", ["pooled", "flat_shape"], ["v"]),            # [n, T]
        helper.make_node("Unsqueeze", ["v", "axis2"], ["v3"]),                   # [n, T, 1]
        helper.make_node("Mul", ["v3", "forty_eight"], ["pos"]),
        helper.make_node("Sub", ["pos", "class_ids"], ["dist"]),                 # [n, T, C]
        helper.make_node("Mul", ["dist", "dist"], ["sq"]),
        helper.make_node("Mul", ["sq", "neg_sharpness"], ["output"]),
    ]
    graph = helper.make_graph(
        nodes, "recognition_en",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, ["n", 3, 48, width])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["n", steps, classes])],
        [_const("g0", np.array([1], np.int64)), _const("g1", np.array([2], np.int64)),
         _const("axis1", np.array([1], np.int64)), _const("flat_shape", np.array([0, -1], np.int64)),
         _const("axis2", np.array([2], np.int64)), _const("forty_eight", np.float32(48.0)),
         _const("class_ids", np.arange(classes, dtype=np.float32)),
         _const("neg_sharpness", np.float32(-SHARPNESS))])
    metadata = {} if declared_table is None else {"ctc_classes": json.dumps(declared_table, ensure_ascii=False)}
    return _save(graph, path, metadata)


def en_text_classes(text, table=EN_TABLE):
    """Class indices of a text in an English table (a space is its first space class)."""
    try:
        return [table.index(ch, 1) for ch in text]
    except ValueError:
        raise ValueError(f"not all of {text!r} is in the table") from None


def encoder(path, input_name="image", plane=1):
    """[1, 3, 32, W] -> "memory" [1, 1, 1]: the mean of one plane (values 0..1).

    The engine swaps the first and third channels, so green stays plane 1;
    plane 0 is the strip's blue.
    """
    nodes = [
        helper.make_node("Slice", [input_name, "g0", "g1", "axis1"], ["green"]),
        helper.make_node("ReduceMean", ["green"], ["mean"], axes=[1, 2, 3], keepdims=1),
        helper.make_node("Reshape", ["mean", "shape"], ["memory"]),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, 3, 32, "W"])],
        [helper.make_tensor_value_info("memory", TensorProto.FLOAT, [1, 1, 1])],
        [_const("g0", np.array([plane], np.int64)), _const("g1", np.array([plane + 1], np.int64)),
         _const("axis1", np.array([1], np.int64)), _const("shape", np.array([1, 1, 1], np.int64))])
    return _save(graph, path)


CTC_FRAME_COLUMNS = 4


def ctc_encoder(path, vocab_size, declared="ctc_scores", input_name="image"):
    """[1, 3, 32, W] -> "memory" [1, W / 4, V]: CTC scores, one frame per 4 columns.

    v = brightest green of the frame (0..1); score_k = -SHARPNESS (16 v - k)^2, so
    green round(k * 255 / 16) is read as token k (green 0 as the blank, id 0).
    The metadata declares "encoder_output": `declared` unless that is None.
    """
    nodes = [
        helper.make_node("Slice", [input_name, "g0", "g1", "axis1"], ["green"]),
        helper.make_node("MaxPool", ["green"], ["pooled"], kernel_shape=[32, CTC_FRAME_COLUMNS],
                         strides=[32, CTC_FRAME_COLUMNS]),                  # [1, 1, 1, F]
        helper.make_node("Reshape", ["pooled", "frames_shape"], ["v"]),    # [1, F, 1]
        helper.make_node("Mul", ["v", "sixteen"], ["pos"]),
        helper.make_node("Sub", ["pos", "token_ids"], ["dist"]),            # [1, F, V]
        helper.make_node("Mul", ["dist", "dist"], ["sq"]),
        helper.make_node("Mul", ["sq", "neg_sharpness"], ["memory"]),
    ]
    graph = helper.make_graph(
        nodes, "ctc_encoder",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, 3, 32, "W"])],
        [helper.make_tensor_value_info("memory", TensorProto.FLOAT, [1, "F", vocab_size])],
        [_const("g0", np.array([1], np.int64)), _const("g1", np.array([2], np.int64)),
         _const("axis1", np.array([1], np.int64)), _const("frames_shape", np.array([1, -1, 1], np.int64)),
         _const("sixteen", np.float32(16.0)), _const("token_ids", np.arange(vocab_size, dtype=np.float32)),
         _const("neg_sharpness", np.float32(-SHARPNESS))])
    return _save(graph, path, None if declared is None else {"encoder_output": declared})


def ctc_level(token):
    """Green level (0..255) that the CTC contract encoder reads as token id `token`."""
    return int(round(token * 255 / 16))


def token_scores(tokens, vocab_size, length=130, fill=None):
    """Score rows [length, vocab_size]: row t prefers tokens[t] (score 10, others 0);
    rows past the list prefer `fill` (default: the end token 2)."""
    fill = 2 if fill is None else fill
    rows = np.zeros((length, vocab_size), np.float32)
    for t in range(length):
        rows[t, tokens[t] if t < len(tokens) else fill] = 10.0
    return rows


def decoder(path, scores_low, scores_high=None, threshold=0.5, output_rank=3, declare_vocab=True):
    """"tgt_inp" [T, 1] int64 and "memory" [1, 1, 1] -> "output" [1, T, V].

    Position t gets row t of `scores_high` when the memory (mean green) is
    above `threshold`, else row t of `scores_low`; the tokens fed in are
    only counted. Without `declare_vocab` V is declared as a free dimension.
    """
    scores_high = scores_low if scores_high is None else scores_high
    nodes = [
        helper.make_node("Shape", ["tgt_inp"], ["tgt_shape"]),
        helper.make_node("Slice", ["tgt_shape", "zero_i", "one_i"], ["length"]),
        helper.make_node("Squeeze", ["length"], ["length_scalar"]),
        helper.make_node("Range", ["zero_s", "length_scalar", "one_s"], ["positions"]),
        helper.make_node("Gather", ["low", "positions"], ["rows_low"], axis=0),
        helper.make_node("Gather", ["high", "positions"], ["rows_high"], axis=0),
        helper.make_node("Reshape", ["memory", "scalar_shape"], ["mem"]),
        helper.make_node("Greater", ["mem", "threshold"], ["is_high"]),
        helper.make_node("Where", ["is_high", "rows_high", "rows_low"], ["rows" if declare_vocab else "chosen"]),
    ]
    vocab_dim = scores_low.shape[1]
    if not declare_vocab:
        # Sliced up to V plus 0 times the largest token fed in: no shape inference can tell V.
        nodes += [
            helper.make_node("ReduceMax", ["tgt_inp"], ["largest"], keepdims=0),
            helper.make_node("Mul", ["largest", "zero_s"], ["nothing"]),
            helper.make_node("Add", ["nothing", "vocab_end"], ["end"]),
            helper.make_node("Unsqueeze", ["end", "zero_i"], ["ends"]),
            helper.make_node("Slice", ["chosen", "zero_i", "ends", "one_i"], ["rows"]),
        ]
        vocab_dim = "V"
    out_shape = [1, "T", vocab_dim]
    if output_rank == 3:
        nodes.append(helper.make_node("Unsqueeze", ["rows", "zero_i"], ["output"]))
    else:
        nodes.append(helper.make_node("Identity", ["rows"], ["output"]))
        out_shape = ["T", vocab_dim]
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("tgt_inp", TensorProto.INT64, ["T", 1]),
         helper.make_tensor_value_info("memory", TensorProto.FLOAT, [1, 1, 1])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, out_shape)],
        [_const("low", scores_low.astype(np.float32)), _const("high", scores_high.astype(np.float32)),
         _const("zero_i", np.array([0], np.int64)), _const("one_i", np.array([1], np.int64)),
         _const("zero_s", np.int64(0)), _const("one_s", np.int64(1)),
         _const("scalar_shape", np.array([], np.int64)), _const("threshold", np.float32(threshold))]
        + ([] if declare_vocab else [_const("vocab_end", np.int64(scores_low.shape[1]))]))
    return _save(graph, path)


def banded_decoder(path, sequences, band, vocab_size):
    """"tgt_inp" [T, 1] int64 and "memory" [1, 1, 1] -> "output" [1, T, V]:
    position t gets row t of token_scores(sequences[k]), k the band of the
    memory: min(floor(memory / band), len(sequences) - 1), at least 0."""
    table = np.stack([token_scores(tokens, vocab_size) for tokens in sequences])   # [K, 130, V]
    nodes = [
        helper.make_node("Shape", ["tgt_inp"], ["tgt_shape"]),
        helper.make_node("Slice", ["tgt_shape", "zero_i", "one_i"], ["length"]),
        helper.make_node("Squeeze", ["length"], ["length_scalar"]),
        helper.make_node("Range", ["zero_s", "length_scalar", "one_s"], ["positions"]),
        helper.make_node("Reshape", ["memory", "scalar_shape"], ["mem"]),
        helper.make_node("Div", ["mem", "band"], ["band_float"]),
        helper.make_node("Floor", ["band_float"], ["band_floor"]),
        helper.make_node("Clip", ["band_floor", "lowest", "highest"], ["band_clipped"]),
        helper.make_node("Cast", ["band_clipped"], ["band_index"], to=TensorProto.INT64),
        helper.make_node("Gather", ["table", "band_index"], ["scores"], axis=0),      # [130, V]
        helper.make_node("Gather", ["scores", "positions"], ["rows"], axis=0),       # [T, V]
        helper.make_node("Unsqueeze", ["rows", "zero_i"], ["output"]),
    ]
    graph = helper.make_graph(
        nodes, "banded_decoder",
        [helper.make_tensor_value_info("tgt_inp", TensorProto.INT64, ["T", 1]),
         helper.make_tensor_value_info("memory", TensorProto.FLOAT, [1, 1, 1])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, "T", vocab_size])],
        [_const("table", table), _const("zero_i", np.array([0], np.int64)), _const("one_i", np.array([1], np.int64)),
         _const("zero_s", np.int64(0)), _const("one_s", np.int64(1)),
         _const("scalar_shape", np.array([], np.int64)), _const("band", np.float32(band)),
         _const("lowest", np.float32(0.0)), _const("highest", np.float32(len(sequences) - 1))])
    return _save(graph, path)


VI_CHARS = ["a", "b", "c", "Tiếng", " ", "Việt", "đ", "Đ", "ư", "ơ", "ễ", "<eos>", ""]


def vi_ids(text_tokens):
    """Token ids of a list of VI_CHARS entries."""
    return [VI_CHARS.index(t) + 4 for t in text_tokens]


def write_vocab(path, chars=VI_CHARS, total=None):
    Path(path).write_text(json.dumps({"chars": chars, "total_vocab_size": total or len(chars) + 4},
                                     ensure_ascii=False), encoding="utf-8")
    return path


# The default Vietnamese contract pair: crops whose mean green is above 0.5
# read "Việt đễ", the others "Tiếng Việt".
VI_LOW_TEXT = ["Tiếng", " ", "Việt"]
VI_HIGH_TEXT = ["Việt", " ", "đ", "ễ"]


def write_weights(dest):
    """A complete weights folder of contract models."""
    dest = Path(dest)
    dest.mkdir(parents=True, exist_ok=True)
    detection(dest / "detection.onnx")
    classification(dest / "classification.onnx")
    recognition_en(dest / "recognition.onnx")
    encoder(dest / "model_encoder.onnx")
    vocab_size = len(VI_CHARS) + 4
    decoder(dest / "model_decoder.onnx",
            token_scores(vi_ids(VI_LOW_TEXT), vocab_size),
            token_scores(vi_ids(VI_HIGH_TEXT), vocab_size))
    write_vocab(dest / "vocab.json")
    return dest


def squashed(path):
    """[n, 3, H, W] -> "output" [n]: one value per image, the wrong shape for every stage."""
    graph = helper.make_graph(
        [helper.make_node("ReduceMean", ["x"], ["output"], axes=[1, 2, 3], keepdims=0)], "squashed",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3, "H", "W"])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["n"])])
    return _save(graph, path)


def detection_int64(path):
    """A detector whose map comes back as int64: the right shape, the wrong element type."""
    graph = helper.make_graph(
        [helper.make_node("Slice", ["x", "c0", "c1", "axis1"], ["red"]),
         helper.make_node("Cast", ["red"], ["output"], to=TensorProto.INT64)], "detection_int64",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, "H", "W"])],
        [helper.make_tensor_value_info("output", TensorProto.INT64, [1, 1, "H", "W"])],
        [_const("c0", np.array([0], np.int64)), _const("c1", np.array([1], np.int64)),
         _const("axis1", np.array([1], np.int64))])
    return _save(graph, path)


def write_variants(dest):
    """Models for the edge cases of each stage, next to a weights folder."""
    dest = Path(dest)
    dest.mkdir(parents=True, exist_ok=True)
    recognition_en(dest / "recognition_fixed.onnx", dynamic_width=False)
    recognition_en(dest / "recognition_declared.onnx", declared_table=EN_DECLARED_TABLE)
    recognition_en(dest / "recognition_declared_short.onnx", declared_table=EN_DECLARED_TABLE[:-1])
    squashed(dest / "squashed.onnx")
    detection_int64(dest / "detection_int64.onnx")
    vocab_size = len(VI_CHARS) + 4
    a = vi_ids(["a"])[0]
    decoder(dest / "decoder_forever.onnx", token_scores([], vocab_size, fill=a))
    decoder(dest / "decoder_eos_first.onnx", token_scores([], vocab_size))
    tie = token_scores([], vocab_size)
    tie[0, :] = 0.0
    tie[0, [6, 9]] = 5.0
    decoder(dest / "decoder_tie.onnx", tie)
    # Chosen ids 10 and 11 with probabilities 0.9 and 0.7, then the end token.
    probs = token_scores([], vocab_size)
    probs[0:2, :] = 0.0
    probs[0, 10] = np.log(0.9 * (vocab_size - 1) / 0.1)
    probs[1, 11] = np.log(0.7 * (vocab_size - 1) / 0.3)
    decoder(dest / "decoder_probabilities.onnx", probs)
    # Pad, mask and a character token whose text is empty.
    decoder(dest / "decoder_specials.onnx", token_scores([0, 3, vi_ids([""])[0], a], vocab_size))
    decoder(dest / "decoder_rank2.onnx", token_scores([a], vocab_size), output_rank=2)
    decoder(dest / "decoder_free_vocab.onnx", token_scores([a], vocab_size), declare_vocab=False)
    encoder(dest / "encoder_first_plane.onnx", plane=0)
    ctc_encoder(dest / "encoder_ctc.onnx", vocab_size)
    ctc_encoder(dest / "encoder_ctc_undeclared.onnx", vocab_size, declared=None)
    ctc_encoder(dest / "encoder_ctc_unknown.onnx", vocab_size, declared="attention")
    # Bands of mean green 0.05 wide: 45 times "a", "b", "c", then "đ" from 0.15 up.
    banded_decoder(dest / "decoder_bands.onnx", [vi_ids([ch] * 45) for ch in ["a", "b", "c", "đ"]],
                   0.05, vocab_size)
    return dest


if __name__ == "__main__":
    out = write_weights(sys.argv[1])
    write_variants(out / "variants")
    print(f"wrote contract models to {out}")
