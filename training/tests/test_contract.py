"""The recogniser's side of the engine contract: input tensor, vocab, and the two ONNX
graphs run through ONNX Runtime the way the engine runs them."""
import json
import unicodedata

import numpy as np
import pytest
import torch

from lumo_rec import model, onnx_io, render, vocab

needs_ort = pytest.mark.skipif(not onnx_io.have_ort(), reason="onnxruntime-node not installed (training/setup.sh)")


@pytest.mark.parametrize("w,h,expected", [
    (100, 32, 100), (100, 50, 70), (31, 32, 40), (10, 32, 32), (300, 64, 150), (2000, 32, 512),
    (64, 33, 70), (1, 1, 40), (513, 32, 512), (95, 30, 110),
])
def test_target_width(w, h, expected):
    assert render.target_width(w, h) == expected


def test_preprocess_swaps_to_bgr_planes_and_scales():
    rgb = np.zeros((40, 90, 3), np.uint8)
    rgb[:, :, 0] = 255  # red
    rgb[:, :, 1] = 51
    x = render.preprocess(rgb)
    assert x.dtype == np.float32 and x.shape == (3, 32, render.target_width(90, 40))
    np.testing.assert_allclose(x[0], 0.0, atol=1e-6)     # blue plane
    np.testing.assert_allclose(x[1], 0.2, atol=1e-6)
    np.testing.assert_allclose(x[2], 1.0, atol=1e-6)     # red plane


@pytest.mark.parametrize("row", range(40, 48))
def test_preprocess_keeps_the_ink_of_thin_strokes_in_tall_strips(row):
    # As the engine: a two-row stroke of a strip 100 rows high keeps its ink at any phase.
    rgb = np.zeros((100, 320, 3), np.uint8)
    rgb[row:row + 2, :, 1] = 255
    x = render.preprocess(rgb)
    assert x[1].sum() / x.shape[2] == pytest.approx(2 * 32 / 100, abs=0.02)


def test_vocab_covers_vietnamese_and_round_trips(tmp_path):
    p = tmp_path / "vocab.json"
    vocab.write_vocab_json(p)
    d = json.loads(p.read_text(encoding="utf-8"))
    assert d["total_vocab_size"] == 4 + len(d["chars"]) == vocab.TOTAL
    assert len(set(d["chars"])) == len(d["chars"])
    assert all(len(c) == 1 and unicodedata.normalize("NFC", c) == c for c in d["chars"])
    letters = [c for c in d["chars"] if c.isalpha()]
    # 12 vowels x 6 tones x 2 cases, đ/Đ, the 20 other Latin letters in 2 cases, the micro sign
    assert len(letters) == 144 + 2 + 40 + 1
    for text in ["Đường Nguyễn Thị Minh Khai", "GIÁ: 1.250.000₫", "“Hà Nội” – 25°C, 100% …", "ửỵẫỡ ‘x’ {a|b}~",
                 "• © 2024 — 3 × 4 ± ½ § 2 ¶ 5 µm €9 £1 ÷ ®"]:
        assert vocab.decode(vocab.encode(text)) == text
    # decomposed input is folded to precomposed characters
    assert vocab.normalize(unicodedata.normalize("NFD", "Tiếng Việt")) == "Tiếng Việt"
    assert vocab.normalize("漢字") is None


def _memory(frame_ids, p=0.9, n=vocab.TOTAL):
    """log-probs [1, F, V] whose per-frame argmax is frame_ids, with probability p."""
    m = np.full((len(frame_ids), n), (1 - p) / (n - 1), np.float32)
    for f, i in enumerate(frame_ids):
        m[f, i] = p
    return np.log(m)[None]


A, B, C = vocab.CHAR_TO_ID["a"], vocab.CHAR_TO_ID["ư"], vocab.CHAR_TO_ID["₫"]
CASES = [
    ([0, 0, 0], []),
    ([A], [A]),
    ([A, A, A, 0, A, B, B, 0, C, 0], [A, A, B, C]),
    ([0, B, 0, B, B, A, A, C], [B, B, A, C]),
    ([A, B] * 80, ([A, B] * 80)[:129]),   # longer than the engine's 129 decoder runs
]


@needs_ort
def test_decoder_replays_ctc_path_in_onnxruntime(tmp_path):
    torch.manual_seed(0)
    onnx_io.export(model.Recognizer(channels=(4, 4, 4, 4, 8), dim=8, heads=2, ff=8, layers=1), str(tmp_path))
    mems = [_memory(ids, p=0.5 + 0.04 * k) for k, (ids, _) in enumerate(CASES)]
    res = onnx_io.run_ort(str(tmp_path), mems, threads=1, memories=True)
    for k, ((_, path), r) in enumerate(zip(CASES, res)):
        assert r["ids"] == path
        np.testing.assert_allclose(r["probs"], [0.5 + 0.04 * k] * len(path), atol=1e-5)


@needs_ort
def test_exported_model_matches_torch_and_names(tmp_path):
    import onnx
    torch.manual_seed(1)
    net = model.Recognizer(channels=(8, 8, 16, 16, 16), dim=16, heads=2, ff=16, layers=2)
    with torch.no_grad():  # sharpen the head so the greedy path is long and non-trivial
        net.head.weight.mul_(40)
    net.eval()
    onnx_io.export(net, str(tmp_path))
    enc = onnx.load(str(tmp_path / "model_encoder.onnx"))
    dec = onnx.load(str(tmp_path / "model_decoder.onnx"))
    assert [o.name for o in enc.graph.output] == ["memory"]
    assert sorted(i.name for i in dec.graph.input) == ["memory", "tgt_inp"]
    assert [o.name for o in dec.graph.output] == ["output"]
    rng = np.random.default_rng(0)
    xs = [rng.random((3, 32, w), dtype=np.float32) for w in (32, 70, 250, 512)]
    assert onnx_io.check_against_torch(net, str(tmp_path), xs) < 1e-4
    # the torch-side greedy decoder used for validation agrees with the engine-side replay
    res = onnx_io.run_ort(str(tmp_path), xs, threads=1)
    with torch.no_grad():
        for x, r in zip(xs, res):
            ids, probs = model.greedy_decode(net(torch.from_numpy(x)[None]))[0]
            assert r["ids"] == ids[:129]
            np.testing.assert_allclose(r["probs"], probs[:129], atol=1e-4)
    assert sum(len(r["ids"]) for r in res) > 0
