"""The module's face: its type stubs, argument conversion, errors, languages,
file formats and the module-level engine."""
import ast
import inspect
import shutil
from pathlib import Path

import numpy as np
import pytest

import _lumo_core as core

STUBS = Path(__file__).resolve().parents[2] / "python" / "_lumo_core.pyi"

def test_languages_are_the_engines_table():
    assert core.languages() == ["vi", "en"]


@pytest.mark.parametrize("head, name", [
    (b"\x89PNG\r\n\x1a\n\x00\x00", "PNG"),
    (b"\xff\xd8\xff\xe0", "JPEG"),
    (b"II*\x00\x08\x00", "TIFF"),
    (b"MM\x00*\x00\x00", "TIFF"),
    (b"RIFF\x00\x00\x00\x00WEBPVP8 ", "WebP"),
    (b"P6\n2 2\n255\n", "PNM"),
    (b"%PDF-1.7\n", "PDF"),
    (b"GIF89a\x01\x00", "GIF"),
    (b"\x00\x00\x00\x18ftypheic\x00\x00", "HEIC"),
    (b"\x00\x00\x00\x18ftypavif\x00\x00", "AVIF"),
    (b'<?xml version="1.0"?>\n<svg xmlns="x"/>', "SVG"),
    (b"\xff\x0a\x00", "JPEG XL"),
    (b"not an image", ""),
    (b"", ""),
    (b"P", ""),            # cut short: a Netpbm header needs three bytes
    (b"RIFF\x00\x00", ""),  # cut short before the form type
])
def test_file_format(head, name):
    assert core.file_format(head) == name


def test_errors_are_classes_of_the_built_in_type_raised_before():
    assert issubclass(core.UnsupportedFormat, core.ImageDecodeError)
    for error in (core.ImageDecodeError, core.ImageTooLarge, core.UnknownLanguage, core.ModelError):
        assert error.__bases__ == (RuntimeError,)
        assert error.__module__ == "_lumo_core"


def test_unreadable_image_is_reported_before_any_model(tmp_path):
    not_image = tmp_path / "notes.png"
    not_image.write_text("not an image")
    engine = core.OcrEngine(str(tmp_path / "no-weights"))  # nothing is opened yet
    for path in (str(tmp_path / "missing.png"), str(not_image), str(tmp_path)):
        with pytest.raises(core.ImageDecodeError) as error:
            engine.extract(path, "xx")
        assert str(error.value) == "Cannot read image: " + path and error.type is core.ImageDecodeError
        with pytest.raises(RuntimeError, match="^Cannot read image: "):
            core.extract_text_cpp(path, str(tmp_path / "no-weights"))


def test_missing_weights_fail_at_the_first_extract(tmp_path, page):
    image = page().bar(40, 40, "a").save(tmp_path / "a.png")
    engine = core.OcrEngine(str(tmp_path / "no-weights"))
    with pytest.raises(core.ModelError, match="detection.onnx"):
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


def stub_signature(node, owner=None):
    """A stub's `def` written the way pybind11 writes a signature line."""
    args = node.args
    assert not (args.vararg or args.kwarg or args.kwonlyargs or args.posonlyargs)
    defaults = [None] * (len(args.args) - len(args.defaults)) + args.defaults
    params = []
    for arg, default in zip(args.args, defaults):
        if arg.arg == "self" and owner:
            text = f"self: _lumo_core.{owner}"
        else:
            text = f"{arg.arg}: {ast.unparse(arg.annotation)}"
        params.append(text if default is None else f"{text} = {ast.unparse(default)}")
    return f"{node.name}({', '.join(params)}) -> {ast.unparse(node.returns)}"


def check_function(node, runtime, owner=None):
    signature, _, doc = runtime.__doc__.partition("\n")
    assert stub_signature(node, owner) == signature
    assert (ast.get_docstring(node) or "") == inspect.cleandoc(doc)


def public(names):
    return {n for n in names if not n.startswith("_")}


def test_stubs_match_the_module():
    import _lumo_core as core
    import lumo
    assert (lumo.OcrEngine, lumo.extract_text_cpp) == (core.OcrEngine, core.extract_text_cpp)

    tree = ast.parse(STUBS.read_text(encoding="utf-8"))
    assert ast.get_docstring(tree) == core.__doc__
    top = {n.name: n for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    assert set(top) == public(dir(core))
    for name, node in top.items():
        runtime = getattr(core, name)
        if isinstance(node, ast.FunctionDef):
            check_function(node, runtime)
            continue
        assert ast.get_docstring(node) == inspect.cleandoc(runtime.__doc__)
        methods = {m.name: m for m in node.body if isinstance(m, ast.FunctionDef)}
        if issubclass(runtime, BaseException):
            assert [ast.unparse(base) for base in node.bases] == [base.__name__ for base in runtime.__bases__]
            assert not methods  # the built-in exception's own
            continue
        assert set(methods) == public(vars(runtime)) | {"__init__"}
        for method_name, method in methods.items():
            attribute = getattr(runtime, method_name)
            if isinstance(attribute, property):
                assert ast.get_docstring(method) == attribute.__doc__
                continue
            check_function(method, attribute, owner=name)
