"""The module's face: signatures, docstrings, argument conversion, errors and
the module-level engine."""
import shutil

import numpy as np
import pytest

import _lumo_core as core

EXTRACT_DOC = (
    "Run the full OCR pipeline on an image file.\n"
    "\n"
    "Args:\n"
    "    filepath (str): path to input image.\n"
    "    lang (str): 'vi' for Vietnamese (VietOCR) or 'en' for English (CTC).\n"
    "    save_annotated (bool): write annotated image alongside input.\n"
    "    annotated_path (str): custom path for annotated image.\n"
    "    return_dict (bool): if True return list of dicts with 'text', 'confidence', 'box'; "
    "otherwise return list of strings.\n"
    "    words (bool): with return_dict, each dict also has 'words': a list of dicts with 'text', "
    "'confidence' (the lowest of its characters' probabilities) and 'box' (four (x, y) corners in the "
    "order of the line's box), in reading order.\n"
)
EXTRACT_TEXT_DOC = (
    "Run OCR using the module-level singleton engine.\n"
    "\n"
    "Args:\n"
    "    filepath (str): path to input image.\n"
    "    weights_dir (str): directory containing model weights.\n"
    "    save_annotated (bool): write annotated image.\n"
    "    annotated_path (str): custom annotated image path.\n"
    "    lang (str): 'vi' or 'en'.\n"
    "    return_dict (bool): return structured dicts instead of plain strings.\n"
)


def test_docstrings_and_signatures():
    # pybind11 puts the signature line first and ends a function's docstring with a newline of its own.
    assert core.__doc__ == "LUMO C++ OCR engine with ONNX Runtime backend"
    assert core.OcrEngine.__doc__ == (
        "Unified OCR pipeline: Detection \u2192 Classification \u2192 Recognition.\n\nArgs:\n"
        "    weights_dir (str): directory containing all .onnx and vocab.json files.\n")
    assert core.OcrEngine.extract.__doc__ == (
        "extract(self: _lumo_core.OcrEngine, filepath: str, lang: str = 'vi', save_annotated: bool = False, "
        "annotated_path: str = '', return_dict: bool = False, words: bool = False) -> object\n\n" + EXTRACT_DOC + "\n")
    assert core.extract_text_cpp.__doc__ == (
        "extract_text_cpp(filepath: str, weights_dir: str, save_annotated: bool = False, annotated_path: str = '', "
        "lang: str = 'vi', return_dict: bool = False) -> object\n\n" + EXTRACT_TEXT_DOC + "\n")
    assert core.OcrEngine.__init__.__doc__.startswith(
        "__init__(self: _lumo_core.OcrEngine, weights_dir: str, threads: int = 0, max_pixels: int = 100000000) -> None")
    assert [name for name in dir(core) if not name.startswith("_")] == [
        "OcrEngine", "PdfDocument", "TiffDocument", "extract_text_cpp", "word_segments"]
    assert [name for name in vars(core.OcrEngine) if not name.startswith("_")] == [
        "max_pixels", "extract", "extract_array", "extract_bytes"]


def test_unreadable_image_is_reported_before_any_model(tmp_path):
    not_image = tmp_path / "notes.png"
    not_image.write_text("not an image")
    engine = core.OcrEngine(str(tmp_path / "no-weights"))  # nothing is opened yet
    for path in (str(tmp_path / "missing.png"), str(not_image), str(tmp_path)):
        with pytest.raises(RuntimeError) as error:
            engine.extract(path, "xx")
        assert str(error.value) == "Cannot read image: " + path
        with pytest.raises(RuntimeError, match="^Cannot read image: "):
            core.extract_text_cpp(path, str(tmp_path / "no-weights"))


def test_missing_weights_fail_at_the_first_extract(tmp_path, page):
    image = page().bar(40, 40, "a").save(tmp_path / "a.png")
    engine = core.OcrEngine(str(tmp_path / "no-weights"))
    with pytest.raises(RuntimeError, match="detection.onnx"):
        engine.extract(image)


@pytest.mark.parametrize("call", [
    lambda e, img: e.extract(img, "en", False, "", True),
    lambda e, img: e.extract(filepath=img, return_dict=True, lang="en"),
    lambda e, img: e.extract(img.encode(), b"en", None, bytearray(b""), 1),
    lambda e, img: e.extract(img, lang="en", save_annotated=0, return_dict=2.5),
])
def test_positional_keyword_and_converted_arguments(contract_weights, tmp_path, page, call):
    image = page().bar(40, 40, "ok").save(tmp_path / "ok.png")
    engine = core.OcrEngine(str(contract_weights))
    records = call(engine, image)
    assert [r["text"] for r in records] == ["ok"]


@pytest.mark.parametrize("call", [
    lambda e, img: e.extract(img, lang=1),
    lambda e, img: e.extract(None),
    lambda e, img: e.extract(img, "en", "yes"),
    lambda e, img: e.extract(img, filename=img),
    lambda e, img: core.extract_text_cpp(img),
    lambda e, img: core.OcrEngine(3),
])
def test_wrong_argument_types_raise_type_error(contract_weights, tmp_path, page, call):
    image = page().save(tmp_path / "blank.png")
    with pytest.raises(TypeError):
        call(core.OcrEngine(str(contract_weights)), image)


def test_module_engine_is_kept_per_weights_directory_string(contract_weights, tmp_path, page):
    weights = tmp_path / "weights"
    shutil.copytree(contract_weights, weights)
    image = page().bar(40, 40, "a1").save(tmp_path / "a.png")
    assert core.extract_text_cpp(image, str(weights), lang="en") == ["a1"]
    (weights / "detection.onnx").unlink()
    (weights / "recognition.onnx").unlink()
    # Same string: the loaded models are reused.
    assert core.extract_text_cpp(filepath=image, weights_dir=str(weights), lang="en") == ["a1"]
    # Another string for the same folder: a new engine, which must load again.
    with pytest.raises(RuntimeError, match="detection.onnx"):
        core.extract_text_cpp(image, str(weights) + "/", lang="en")


def test_a_model_that_failed_to_load_is_tried_again(contract_weights, tmp_path, page):
    weights = tmp_path / "weights"
    shutil.copytree(contract_weights, weights)
    (weights / "classification.onnx").rename(tmp_path / "classification.onnx")
    image = page().bar(40, 40, "xy").save(tmp_path / "a.png")
    engine = core.OcrEngine(str(weights))
    with pytest.raises(RuntimeError, match="classification.onnx"):
        engine.extract(image, "en")
    (tmp_path / "classification.onnx").rename(weights / "classification.onnx")
    assert engine.extract(image, "en") == ["xy"]


def test_confidence_is_the_single_precision_value_widened(contract_weights, tmp_path, page):
    image = page().bar(40, 40, "abc").save(tmp_path / "a.png")
    [record] = core.OcrEngine(str(contract_weights)).extract(image, "en", return_dict=True)
    assert list(record) == ["text", "confidence", "box"]
    assert type(record["confidence"]) is float
    assert record["confidence"] == float(np.float32(record["confidence"]))
    assert all(type(p) is tuple and len(p) == 2 and all(type(v) is int for v in p) for p in record["box"])
