"""The whole pipeline through the module, on contract models: boxes in
reading order, upside-down strips turned, texts and confidences per
language, the annotated image, and the errors of each stage."""
import json
import shutil
from pathlib import Path

import cv2
import numpy as np
import pytest

import _lumo_core as core
import contract_models


def layout(page):
    """Five bars on three lines, given out of reading order; two upside down."""
    return (page()
            .bar(340, 200, "last", width=260)
            .bar(340, 40, "right 1", width=260)
            .bar(20, 44, "left 1")            # 4 px lower: same line, further left
            .bar(20, 120, "upside down", upside_down=True, width=400)
            .bar(20, 200, "3rd line", upside_down=True))


def test_english_records_in_reading_order(contract_weights, tmp_path, page):
    image = layout(page).save(tmp_path / "page.png")
    engine = core.OcrEngine(str(contract_weights))
    records = engine.extract(image, "en", return_dict=True)
    assert [r["text"] for r in records] == ["left 1", "right 1", "upside down", "3rd line", "last"]
    for record, (x, y, w) in zip(records, [(20, 44, 300), (340, 40, 260), (20, 120, 400), (20, 200, 300),
                                           (340, 200, 260)]):
        xs = [p[0] for p in record["box"]]
        ys = [p[1] for p in record["box"]]
        # The box holds the bar, enlarged by the detector's margin, corners clockwise from top-left.
        assert min(xs) < x and max(xs) > x + w - 1 and min(ys) < y and max(ys) > y + 20
        assert record["box"][0] == (min(xs), min(ys)) and record["box"][2] == (max(xs), max(ys))
        assert 0.9 < record["confidence"] <= 1.0
    assert engine.extract(image, "en") == [r["text"] for r in records]


@pytest.mark.parametrize("turned", [False, True], ids=["upright", "on its side"])
def test_a_line_of_each_column_run_together_is_read_in_both_columns(contract_weights, tmp_path, page, turned):
    # Two columns of ten lines. On row 5 the gutter is dark for the detector
    # (no red) but lighter than the paper to the eye (green and blue full), as
    # ink that runs two lines into one box and still leaves a white gap.
    image = page(rows=520, cols=1000)
    for row in range(10):
        image.bar(20, 20 + 48 * row, f"L{row}", width=440)
        image.bar(520, 20 + 48 * row, f"R{row}", width=440)
    image.bgr[20 + 48 * 5:20 + 48 * 5 + 21, 460:520] = (255, 255, 0)
    if turned:
        image.bgr = np.ascontiguousarray(np.rot90(image.bgr, -1))
    records = core.OcrEngine(str(contract_weights)).extract(image.save(tmp_path / "page.png"), "en",
                                                            return_dict=True)
    # (The contract recogniser reads the piece of gutter a part keeps as a space.)
    texts = [r["text"].strip() for r in records]
    assert texts == [f"L{row}" for row in range(10)] + [f"R{row}" for row in range(10)]
    along = 1 if turned else 0
    left, right = records[5]["box"], records[15]["box"]
    # The box is cut in the gutter: the left part ends in it, the right part starts in it.
    assert 460 <= max(p[along] for p in left) <= 520 and 460 <= min(p[along] for p in right) <= 520


def test_vietnamese_text_comes_back_as_str(contract_weights, tmp_path, page):
    img = layout(page)
    img.bgr[180:245, 320:620, 1] = 255  # around "last": mean green above the decoder's threshold
    image = img.save(tmp_path / "page.png")
    records = core.OcrEngine(str(contract_weights)).extract(image, return_dict=True)
    assert [r["text"] for r in records] == ["Tiếng Việt"] * 4 + ["Việt đễ"]
    assert all(abs(r["confidence"] - 1 / (1 + 16 * np.exp(-10))) < 1e-6 for r in records)


def test_first_token_end_gives_empty_text_and_zero_confidence(contract_weights, tmp_path, page):
    weights = tmp_path / "weights"
    shutil.copytree(contract_weights, weights)
    shutil.copy(weights / "variants" / "decoder_eos_first.onnx", weights / "model_decoder.onnx")
    image = page().bar(20, 40, "x").save(tmp_path / "a.png")
    assert core.OcrEngine(str(weights)).extract(image, "vi", return_dict=True)[0]["text"] == ""
    assert core.OcrEngine(str(weights)).extract(image, "vi", return_dict=True)[0]["confidence"] == 0.0


@pytest.mark.parametrize("lang", ["VI", "En", "vi ", "", "fr"])
def test_unknown_language_is_refused_before_any_model(contract_weights, tmp_path, page, lang):
    # No weights: a model that ran would fail on its missing file instead.
    engine = core.OcrEngine(str(tmp_path / "no-weights"))
    for image in (page().save(tmp_path / "blank.png"), page().bar(20, 40, "x").save(tmp_path / "text.png")):
        with pytest.raises(core.UnknownLanguage) as error:
            engine.extract(image, lang, save_annotated=True)
        assert str(error.value) == "Unsupported language: " + lang
    assert sorted(p.name for p in tmp_path.iterdir()) == ["blank.png", "text.png"]


def test_annotated_image(contract_weights, tmp_path, page):
    folder = tmp_path / "scans"
    folder.mkdir()
    source = layout(page)
    image = source.save(folder / "a.b.png")
    engine = core.OcrEngine(str(contract_weights))
    records = engine.extract(image, "en", save_annotated=True, return_dict=True)

    written = cv2.imread(str(folder / "a.b_annotated.png"))
    assert written is not None and written.shape == source.bgr.shape
    assert (cv2.imread(image) == source.bgr).all()  # the input is untouched
    green = (written == [0, 255, 0]).all(axis=2)
    label = written[..., 1] > 50  # labels are drawn in (200, 200, 0) on a page without green
    outline = np.zeros(green.shape, np.uint8)
    for r in records:
        cv2.polylines(outline, [np.array(r["box"], np.int32)], True, 1, 2)
        x0, y0 = min(p[0] for p in r["box"]), min(p[1] for p in r["box"])
        # The label's baseline sits 2 px above the box, so its ink is above that too.
        assert label[max(y0 - 14, 0):max(y0 - 2, 1), x0:x0 + 60].any()
    assert green[outline == 1].mean() > 0.5
    changed = (written != source.bgr).any(axis=2)
    near_labels = np.zeros_like(changed)
    for r in records:
        x0, y0 = min(p[0] for p in r["box"]), min(p[1] for p in r["box"])
        near_labels[max(y0 - 16, 0):y0 + 4, x0:x0 + 120] = True  # descenders reach below the baseline
    assert not changed[(outline == 0) & ~near_labels].any()

    explicit = tmp_path / "out.jpg"
    engine.extract(image, "en", save_annotated=True, annotated_path=str(explicit))
    assert explicit.read_bytes()[:2] == b"\xff\xd8"
    engine.extract(image, "en", save_annotated=False, annotated_path=str(tmp_path / "never.png"))
    assert not (tmp_path / "never.png").exists()


def broken_vocab(folder, content):
    (folder / "vocab.json").write_text(content, encoding="utf-8")


@pytest.mark.parametrize("content, message", [
    (None, "Cannot open vocab file: {weights}/vocab.json"),
    ('{"chars": [', "Vocab file {weights}/vocab.json: [json.exception.parse_error.101]"),
    ("[1, 2]", "Vocab file {weights}/vocab.json: [json.exception.type_error.305]"),
    ("null", "Vocab file {weights}/vocab.json: [json.exception.type_error.302] type must be array, but is null"),
    ('{"chars": ["a"]}', "Vocab file {weights}/vocab.json: [json.exception.type_error.302] type must be number, "
                         "but is null"),
    ('{"chars": ["a", 1], "total_vocab_size": 6}', "Vocab file {weights}/vocab.json: [json.exception.type_error.302] "
                                                   "type must be string"),
])
def test_vocabulary_errors(contract_weights, tmp_path, page, content, message):
    weights = tmp_path / "weights"
    shutil.copytree(contract_weights, weights)
    if content is None:
        (weights / "vocab.json").unlink()
    else:
        broken_vocab(weights, content)
    image = page().bar(20, 40, "x").save(tmp_path / "a.png")
    engine = core.OcrEngine(str(weights))
    with pytest.raises(RuntimeError) as error:
        engine.extract(image)
    assert message.format(weights=weights) in str(error.value)
    # The English side is unaffected, and a mended vocabulary loads on the next call.
    assert engine.extract(image, "en") == ["x"]
    shutil.copy(contract_weights / "vocab.json", weights / "vocab.json")
    assert engine.extract(image) == ["Tiếng Việt"]


@pytest.mark.parametrize("file_name, stand_in, lang, message", [
    ("detection.onnx", "variants/squashed.onnx", "en", "Detection model: expected output"),
    ("classification.onnx", "variants/squashed.onnx", "en", "Classification model: expected output"),
    # A recogniser in the classifier's place yields plenty of numbers per strip, but not two.
    ("classification.onnx", "recognition.onnx", "en",
     'Classification model: expected output "output" [1, 2] (two scores per strip) from {weights}/classification.onnx'),
    ("recognition.onnx", "variants/squashed.onnx", "en", "RecognitionEn model: expected output"),
    ("model_decoder.onnx", "variants/decoder_rank2.onnx", "vi", "RecognitionVi decoder model"),
])
def test_model_outputs_of_the_wrong_shape(contract_weights, tmp_path, page, file_name, stand_in, lang, message):
    weights = tmp_path / "weights"
    shutil.copytree(contract_weights, weights)
    shutil.copy(contract_weights / stand_in, weights / file_name)
    image = page().bar(20, 40, "x").save(tmp_path / "a.png")
    with pytest.raises(RuntimeError) as error:
        core.OcrEngine(str(weights)).extract(image, lang)
    assert message.format(weights=weights) in str(error.value)


def test_a_line_longer_than_the_warp_limit_is_read_end_to_end(contract_weights, tmp_path, page):
    # 40000 columns: too wide for one network input and for one warp of the image library.
    # The box grows past the 49 rows and is clipped to them: a strip of 48 rows, as the recogniser reads.
    image = page(rows=49, cols=40000).bar(20, 14, "begin ", width=39960)
    for i, c in enumerate(contract_models.en_text_classes("end")):
        x0 = 39700 + 32 * i
        image.bgr[14:35, x0:x0 + 16, 1] = contract_models.en_class_level(c)
    records = core.OcrEngine(str(contract_weights)).extract(image.save(tmp_path / "long.png"), "en",
                                                            return_dict=True)
    assert [r["text"] for r in records] == ["begin end"]
    xs = [x for x, _ in records[0]["box"]]
    assert min(xs) < 20 and max(xs) >= 39979
