"""The recogniser exported for the English stage: its character table, the conversion of the
English input into the network's, the 97 scores it hands back, and reading an exported
encoder back into a trainable network."""
import json

import numpy as np
import onnx
import pytest
import torch

from lumo_rec import english, model, onnx_io, vocab

TINY = dict(channels=(4, 4, 4, 4, 8), dim=8, heads=2, ff=8, layers=1)
needs_ort = pytest.mark.skipif(not onnx_io.have_ort(), reason="onnxruntime-node not installed (training/setup.sh)")


def tiny(seed=0):
    torch.manual_seed(seed)
    return model.Recognizer(**TINY).eval()


@pytest.mark.parametrize("index,text", [
    (0, "blank"), (1, "0"), (5, "4"), (10, "9"), (11, ":"), (17, "@"), (18, "A"), (43, "Z"), (44, "["),
    (49, "`"), (50, "a"), (75, "z"), (76, "{"), (79, "~"), (80, "!"), (94, "/"), (95, " "), (96, " "),
])
def test_class_table_is_the_english_stage_table(index, text):
    assert len(english.CLASSES) == 97
    assert english.CLASSES[index] == text


def test_every_class_has_its_token_and_only_the_second_space_repeats():
    tokens, repeats = english.class_tokens()
    assert len(tokens) == 97 and tokens[0] == vocab.BLANK
    assert [vocab.CHARS[t - vocab.N_SPECIAL] for t in tokens[1:]] == english.CLASSES[1:]
    assert [k for k, r in enumerate(repeats) if r] == [96]


def test_an_extended_table_adds_only_what_the_built_in_one_lacks():
    classes = english.extended_classes("“a”“–")
    assert classes == english.CLASSES + ["“", "”", "–"]
    tokens, repeats = english.class_tokens(classes)
    assert [vocab.CHARS[t - vocab.N_SPECIAL] for t in tokens[97:]] == ["“", "”", "–"]
    assert not any(repeats[97:])


@pytest.mark.parametrize("rgb", [(255, 255, 255), (0, 0, 0), (200, 30, 90), (17, 140, 255)])
def test_network_input_is_bgr_planes_in_unit_range(rgb):
    strip = np.empty((30, 120, 3), np.uint8)
    strip[:] = rgb
    img, frames = english.network_input(torch.from_numpy(english.block(strip, 320))[None])
    assert img.shape == (1, 3, 32, 2 * 107)
    for plane, value in zip(img[0], rgb[::-1]):
        np.testing.assert_allclose(plane.numpy(), value / 255.0, atol=1e-6)


@pytest.mark.parametrize("width", [1, 2, 3, 50, 100, 319])
def test_zero_columns_read_as_the_strips_last_column(width):
    rng = np.random.default_rng(width)
    own = rng.uniform(-1, 2, (1, 3, 48, width)).astype(np.float32)
    padded = np.zeros((1, 3, 48, 320), np.float32)
    padded[..., :width] = own
    a, fa = english.network_input(torch.from_numpy(own))
    b, fb = english.network_input(torch.from_numpy(padded))
    n = 2 * -(-width // 3)
    assert a.shape[3] == n
    np.testing.assert_allclose(b[..., :n].numpy(), a.numpy(), atol=1e-6)
    last, _ = english.network_input(torch.from_numpy(own[..., -1:]))
    np.testing.assert_allclose(b[..., n:].numpy(), np.repeat(last[..., :1].numpy(), b.shape[3] - n, axis=3), atol=1e-6)
    assert int(fa[0]) == int(fb[0]) == -(-width // 6)


def strips_block(widths, total):
    """Blocks of random content `widths` wide, zero padded to `total` columns."""
    rng = np.random.default_rng(7)
    x = np.zeros((len(widths), 3, 48, total), np.float32)
    for i, w in enumerate(widths):
        x[i, :, :, :w] = rng.uniform(-1, 2, (3, 48, w))
    return torch.from_numpy(x)


def test_output_holds_the_tables_classes_and_blank_past_each_strip():
    net = tiny()
    exp = english.EnglishExport(net).eval()
    x = strips_block([96, 320, 40], 320)
    with torch.no_grad():
        out = exp(x)
        img, frames = english.network_input(x)
        scores, _ = english.masked_logits(net, img, frames)
    assert out.shape == (3, 53, 97)
    assert frames.tolist() == [16, 54, 7] and out.shape[1] == 53
    for i, f in enumerate([16, 53, 7]):
        for k, token in enumerate(english.class_tokens()[0][:96]):
            np.testing.assert_allclose(out[i, :f, k].numpy(), scores[i, :f, token].numpy(), atol=1e-6)
        assert (out[i, :f, 96] == english.UNUSED_LOGIT).all()
        assert (out[i, f:].argmax(dim=1) == 0).all()


def test_a_network_that_sees_one_character_everywhere_reads_it_once_per_run():
    net = tiny()
    with torch.no_grad():
        net.head.weight.zero_()
        net.head.bias.fill_(-5.0)
        net.head.bias[vocab.CHAR_TO_ID["Q"]] = 5.0
    out = english.EnglishExport(net).eval()(strips_block([200], 320)).detach()
    assert (out[0, :34].argmax(dim=1) == english.CLASSES.index("Q")).all()
    assert english.greedy_text(out[0].numpy()) == "Q"


@needs_ort
def test_exported_file_keeps_batch_and_width_free_and_matches_torch(tmp_path):
    net = tiny(3)
    path = str(tmp_path / "recognition.onnx")
    english.export(net, path)
    m = onnx.load(path)
    dims = m.graph.input[0].type.tensor_type.shape.dim
    assert [bool(d.dim_param) for d in dims] == [True, False, False, True]
    assert [d.dim_value for d in dims][1:3] == [3, 48] and m.graph.output[0].name == "output"
    blocks = [strips_block([60] * n, w).numpy() for n, w in ((1, 320), (6, 481), (4, 1000))]
    assert english.check_against_torch(net, path, blocks) <= 1e-4
    assert not m.metadata_props


@needs_ort
def test_an_export_over_an_extended_table_declares_it(tmp_path):
    net = tiny(3)
    classes = english.extended_classes("“”–")
    path = str(tmp_path / "recognition.onnx")
    english.export(net, path, classes)
    m = onnx.load(path)
    assert {p.key: json.loads(p.value) for p in m.metadata_props} == {"ctc_classes": classes}
    assert m.graph.output[0].type.tensor_type.shape.dim[2].dim_value == 100
    blocks = [strips_block([60] * 2, 320).numpy()]
    assert english.check_against_torch(net, path, blocks, classes=classes) <= 1e-4


def trained_like(net):
    """`net` with batch norms of statistics of their own, as after training."""
    with torch.no_grad():
        for bn in [l for l in net.cnn if isinstance(l, torch.nn.BatchNorm2d)]:
            bn.running_mean.uniform_(-0.5, 0.5)
            bn.running_var.uniform_(0.5, 2.0)
            bn.weight.uniform_(0.5, 1.5)
            bn.bias.uniform_(-0.5, 0.5)
    return net


def test_encoder_read_back_gives_the_exported_network(tmp_path):
    net = trained_like(tiny(5))
    onnx_io.export(net, str(tmp_path))
    back = english.from_encoder_onnx(str(tmp_path / "model_encoder.onnx"), TINY).eval()
    x = torch.rand(4, 3, 32, 96)
    with torch.no_grad():
        ref = net(x)
        np.testing.assert_allclose(back(x).numpy(), ref.numpy(), atol=1e-4)
        english.calibrate_norms(back, x)
        np.testing.assert_allclose(back.eval()(x).numpy(), ref.numpy(), atol=1e-4)
        # training mode normalises by the batch's own statistics: calibrated on this batch,
        # it starts where eval mode is (dropout aside)
        back.train()
        for block in back.blocks:
            block.drop.p = 0.0
        np.testing.assert_allclose(back(x).numpy(), ref.numpy(), atol=1e-3)


def test_english_faces_leave_out_the_evaluation_designs():
    from lumo_rec import english_text, fonts
    found = fonts.discover(english_text.PRINTABLE)
    for split in ("train", "val"):
        names = " ".join(f"{path} {family}" for path, family, _ in found[split])
        for design in ("FreeSans", "FreeSerif", "NotoSerif", "Noto Serif", "texgyre", "Nimbus", "URW", "P052", "C059"):
            assert design not in names, (split, design)
    assert {family for _, family, _ in found["train"]} >= {family for _, family, _ in fonts.discover()["train"]}


def test_english_lines_are_printable_ascii_and_use_all_of_it():
    import random
    from lumo_rec import english_text
    sampler = english_text.EnglishSampler("val")
    rng = random.Random(0)
    lines = [sampler.sample(rng) for _ in range(3000)]
    assert all(line and line == line.strip() and len(line) <= 100 for line in lines)
    assert set("".join(lines)) == set(english_text.PRINTABLE)


@needs_ort
def test_an_english_export_reads_back_into_the_network_it_came_from(tmp_path):
    net = trained_like(tiny(5))
    path = str(tmp_path / "recognition.onnx")
    english.export(net, path)
    back = english.from_encoder_onnx(path, TINY, prefix="net.").eval()
    x = strips_block([100, 300], 320)
    with torch.no_grad():
        np.testing.assert_allclose(english.EnglishExport(back)(x).numpy(), english.EnglishExport(net)(x).numpy(),
                                   atol=1e-4)


def test_a_head_over_the_first_vocabulary_grows_with_look_alike_rows():
    old = vocab.TOTAL - len(vocab.DOCUMENT_SIGNS)
    rows = np.arange(old * 2, dtype=np.float32).reshape(old, 2)
    grown = english.grown_rows(rows, -3.0)
    assert grown.shape == (vocab.TOTAL, 2)
    np.testing.assert_array_equal(grown[:old], rows)
    np.testing.assert_array_equal(grown[vocab.CHAR_TO_ID["×"]], rows[vocab.CHAR_TO_ID["x"]] - 3.0)
    np.testing.assert_array_equal(grown[vocab.CHAR_TO_ID["—"]], rows[vocab.CHAR_TO_ID["–"]] - 3.0)
    assert english.grown_rows(grown) is grown


@pytest.mark.parametrize("width", [1, 4, 5, 200])
def test_wide_input_keeps_every_column(width):
    x = strips_block([width], 320)
    img, frames = english.network_input(x, wide=True)
    narrow, narrow_frames = english.network_input(x)
    assert img.shape == (1, 3, 32, 320) and narrow.shape[3] == 2 * 107
    assert int(frames[0]) == -(-width // 4) and int(narrow_frames[0]) == -(-width // 6)
