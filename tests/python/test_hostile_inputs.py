"""Files nobody made for us: broken images, bombs, odd sizes, broken weights.
Each must give a clear error of its own type or a correct result, and leave
the engine usable for the next call."""
import json
import shutil
import struct
import zlib

import cv2
import numpy as np
import pytest

import _lumo_core as core
import contract_models


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_claiming(width, height):
    """A PNG header for an RGB image of the claimed size, with almost no pixel data."""
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + png_chunk(b"IEND", b""))


@pytest.fixture
def good_image(tmp_path, page):
    return page().bar(20, 40, "ok").save(tmp_path / "good.png")


def encoded(page, ext):
    ok, data = cv2.imencode(ext, page().bar(20, 40, "ok").bgr)
    assert ok
    return data.tobytes()


@pytest.mark.parametrize("name, make, error, message", [
    ("truncated.png", lambda page: encoded(page, ".png")[:200], core.ImageDecodeError, "Cannot read image: {path}"),
    ("truncated.jpg", lambda page: encoded(page, ".jpg")[:300], core.ImageDecodeError, "Cannot read image: {path}"),
    ("corrupt.png", lambda page: encoded(page, ".png")[:60] + b"\xff" * 400, core.ImageDecodeError,
     "Cannot read image: {path}"),
    ("corrupt.jpg", lambda page: encoded(page, ".jpg")[:20] + bytes(range(256)) * 4, core.ImageDecodeError,
     "Cannot read image: {path}"),
    # A claimed size over the engine's pixel limit is refused before any pixel is decoded.
    ("bomb.png", lambda page: png_claiming(100_000, 100_000), core.ImageTooLarge,
     "Image too large: 100000 x 100000 pixels, more than max_pixels = 100000000: {path}"),
    ("empty.png", lambda page: b"", core.ImageDecodeError, "Cannot read image: {path}"),
])
def test_broken_image_files(engine, tmp_path, page, good_image, name, make, error, message):
    path = tmp_path / name
    path.write_bytes(make(page))
    with pytest.raises(error) as raised:
        engine.extract(str(path), "en")
    assert raised.type is error and str(raised.value) == message.format(path=path)
    assert engine.extract(good_image, "en") == ["ok"]


@pytest.mark.parametrize("rows, cols", [(1, 1), (1, 20000), (20000, 1), (5, 5), (40, 4000)])
def test_extreme_image_sizes(engine, tmp_path, good_image, rows, cols):
    for value in (0, 255):
        path = str(tmp_path / f"odd{value}.png")
        cv2.imwrite(path, np.full((rows, cols, 3), value, np.uint8))
        records = engine.extract(path, "en", return_dict=True)
        # Any box found must lie on the image's own grid.
        for record in records:
            assert all(0 <= x < cols and 0 <= y < rows for x, y in record["box"])
    assert engine.extract(good_image, "en") == ["ok"]


@pytest.mark.parametrize("file_name, replacement, lang, message", [
    ("detection.onnx", b"not a model at all", "en", "detection.onnx"),
    ("recognition.onnx", b"\x08\x07" + b"\x00" * 64, "en", "recognition.onnx"),
    ("model_encoder.onnx", b"", "vi", "model_encoder.onnx"),
    ("detection.onnx", "variants/detection_int64.onnx", "en", 'Detection model: expected output "output" of type float32'),
    ("vocab.json", b"[" * 100_000 + b"]" * 100_000, "vi", "json.exception"),
    ("vocab.json", b'{"chars": ["x"], "total_vocab_size": 1e300}', "vi", "total_vocab_size out of range: 1e+300"),
    # A huge entry in a vocabulary of the decoder's size loads; the contract decoder never chooses it.
    ("vocab.json", json.dumps({"chars": ["x" * 5_000_000] + contract_models.VI_CHARS[1:], "total_vocab_size": 5})
     .encode(), "vi", None),
    ("vocab.json", b'{"chars": ["a", "b"], "total_vocab_size": 17}', "vi",
     "vocab.json holds 6 tokens, but the decoder model scores 17"),
], ids=["not_onnx", "truncated", "empty", "int64_map", "nested", "size_1e300", "huge_entry", "short_vocab"])
def test_broken_weights(contract_weights, tmp_path, good_image, file_name, replacement, lang, message):
    weights = tmp_path / "weights"
    shutil.copytree(contract_weights, weights)
    if isinstance(replacement, bytes):
        (weights / file_name).write_bytes(replacement)
    else:
        shutil.copy(contract_weights / replacement, weights / file_name)
    engine = core.OcrEngine(str(weights))
    if message is None:
        assert engine.extract(good_image, lang) == ["Tiếng Việt"]
        return
    with pytest.raises(core.ModelError) as error:
        engine.extract(good_image, lang)
    assert message in str(error.value)
    if file_name != "detection.onnx":
        other = "vi" if lang == "en" else "en"
        assert len(engine.extract(good_image, other)) == 1
    # Once mended, the files work (a model that loaded but failed to run stays loaded,
    # so a fresh engine reads them).
    shutil.copy(contract_weights / file_name, weights / file_name)
    assert len(core.OcrEngine(str(weights)).extract(good_image, lang)) == 1


def test_decoder_that_never_ends(contract_weights, tmp_path, good_image):
    weights = tmp_path / "weights"
    shutil.copytree(contract_weights, weights)
    shutil.copy(weights / "variants" / "decoder_forever.onnx", weights / "model_decoder.onnx")
    assert core.OcrEngine(str(weights)).extract(good_image) == ["a" * 129]
