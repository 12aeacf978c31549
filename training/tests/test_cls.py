"""The orientation classifier's side of the engine contract: the 3 x 48 x 192 block, the
training pairs, the English text split, and the exported graph run through ONNX Runtime."""
import os
import random

import numpy as np
import pytest
import torch

from lumo_cls import data, english, model, onnx_io

needs_ort = pytest.mark.skipif(not onnx_io.have_ort(), reason="onnxruntime-node not installed (training/setup.sh)")


@pytest.mark.parametrize("rows, cols, width", [
    (48, 96, 96),     # kept as it is, padded on the right
    (48, 480, 192),   # squeezed into the whole block
    (30, 1100, 192),  # a full page line
    (100, 1, 1),      # never less than one column
    (33, 64, 94),     # ceil(48 * 64 / 33) = ceil(93.09)
])
def test_block_sizes_and_normalises_as_the_engine(rows, cols, width):
    strip = np.zeros((rows, cols, 3), np.uint8)
    strip[..., 0], strip[..., 1], strip[..., 2] = 255, 51, 0
    b = data.block(strip)
    assert b.shape == (3, 48, 192) and b.dtype == np.float32
    np.testing.assert_allclose(b[0, :, :width], 1.0, atol=1e-6)   # red: 2 * (1 - 0.5)
    np.testing.assert_allclose(b[1, :, :width], 0.4, atol=1e-6)   # green: 2 * 0.2
    np.testing.assert_allclose(b[2, :, :width], 0.0, atol=1e-6)
    assert not b[:, :, width:].any()


def test_pairs_are_a_strip_and_its_half_turn():
    rng = random.Random(3)
    texts = data.Texts("val", english_docs=[["The quick brown fox jumps over the lazy dog again and again"]])
    pool = data.render.FontPool(data.fontmod.discover()["val"])
    for long in (False, True):
        up, turned = data.make_pair(texts, pool, rng, "en", long)
        np.testing.assert_array_equal(turned, np.rot90(up, 2))
    x, y = data.collate([(up, turned)])
    assert x.shape == (2, 3, 48, 192) and y.tolist() == [0, 1]


def test_english_splits_are_disjoint_and_keep_the_benchmark_documents_out():
    assert english.EVAL_PACKAGES.search("shared-mime-info") and english.EVAL_PACKAGES.search("libtasn1-doc")
    packages = [p for p in os.listdir(english.DOC_DIR) if not english.EVAL_PACKAGES.search(p)]
    splits = {english.split_of(p) for p in packages}
    assert splits == {"train", "val"}


@pytest.mark.parametrize("width, filled", [(1, 1), (16, 1), (17, 2), (96, 6), (191, 12), (192, 12)])
def test_pooling_sees_the_columns_the_strip_fills(width, filled):
    strip = np.full((48, width, 3), 90, np.uint8)
    strip[..., 0] = np.arange(width) % 256  # every red level, black included, is not padding
    mask = model.filled_columns(torch.from_numpy(data.block(strip))[None])
    assert mask.tolist() == [[1.0] * filled + [0.0] * (12 - filled)]


@needs_ort
@pytest.mark.parametrize("masked", [False, True])
def test_export_matches_torch_and_gives_two_logits_per_strip(tmp_path, masked):
    torch.manual_seed(0)
    net = model.OrientationNet(masked=masked).eval()
    path = str(tmp_path / "classification.onnx")
    onnx_io.export(net, path)
    blocks = np.random.default_rng(0).uniform(-1, 2, (7, 3, 48, 192)).astype(np.float32)
    blocks[:3, :, :, 40:] = 0  # short strips: padding on the right
    assert onnx_io.check_against_torch(net, path, blocks) <= 1e-4
    logits, dims, _ = onnx_io.run_ort(path, blocks)
    assert logits.shape == (7, 2) and dims == [1, 2]  # the last batch of 6 + 1
