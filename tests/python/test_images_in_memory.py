"""Images handed over without a file: NumPy arrays in either channel order,
gray or with alpha, and the bytes of an encoded file. They must read exactly
as the same picture read from a file, and refuse what is no picture."""
import cv2
import numpy as np
import pytest

import _lumo_core as core


def two_lines(page):
    return page().bar(20, 40, "left", width=200).bar(300, 42, "right", width=200).bar(20, 140, "below")


def test_arrays_and_bytes_read_as_the_file_does(engine, tmp_path, page):
    source = two_lines(page)
    path = source.save(tmp_path / "page.png")
    expected = engine.extract(path, "en", return_dict=True)
    assert [r["text"] for r in expected] == ["left", "right", "below"]

    bgr = source.bgr
    rgb = np.ascontiguousarray(bgr[..., ::-1])
    with open(path, "rb") as file:
        png = file.read()
    assert engine.extract_array(bgr, "en", return_dict=True) == expected
    assert engine.extract_array(bgr, "en", channel_order="bgr", return_dict=True) == expected
    assert engine.extract_array(rgb, "en", channel_order="rgb", return_dict=True) == expected
    assert engine.extract_array(bgr[..., ::-1], "en", channel_order="rgb", return_dict=True) == expected  # a view
    assert engine.extract_bytes(png, "en", return_dict=True) == expected
    assert engine.extract_bytes(png, lang="en") == [r["text"] for r in expected]
    # The same pixels taken as the other channel order are another picture.
    assert engine.extract_array(rgb, "en", return_dict=True) != expected


def test_gray_and_alpha_arrays(engine, page):
    bgr = two_lines(page).bgr
    gray = bgr[..., 1].copy()
    assert engine.extract_array(gray, "en") == engine.extract_array(cv2.cvtColor(gray, cv2.COLOR_GRAY2BGR), "en")
    assert engine.extract_array(gray[..., None], "en") == engine.extract_array(gray, "en")

    # Opaque bars on a fully transparent page whose hidden colour is black: read
    # without its alpha the whole page would be one dark-red block of text.
    alpha = np.zeros(bgr.shape[:2], np.uint8)
    alpha[bgr[..., 2] == 0] = 255
    bgra = np.dstack([np.where(alpha[..., None] == 255, bgr, 0), alpha]).astype(np.uint8)
    on_white = np.where(alpha[..., None] == 255, bgr, 255).astype(np.uint8)
    expected = engine.extract_array(on_white, "en", return_dict=True)
    plain = engine.extract_array(bgr, "en", return_dict=True)
    assert [r["box"] for r in expected] == [r["box"] for r in plain]
    assert engine.extract_array(bgra, "en", return_dict=True) == expected
    rgba = np.ascontiguousarray(bgra[..., [2, 1, 0, 3]])
    assert engine.extract_array(rgba, "en", channel_order="rgb", return_dict=True) == expected

    # Half transparency blends halfway to white, rounded.
    half = np.dstack([np.zeros((40, 40, 3), np.uint8), np.full((40, 40), 128, np.uint8)])
    assert engine.extract_array(half, "en") == engine.extract_array(np.full((40, 40, 3), 127, np.uint8), "en")


@pytest.mark.parametrize("image, error, message", [
    (np.zeros((40, 40, 3), np.float32), TypeError, "uint8 array, got dtype float32"),
    (np.zeros((40, 40, 3), np.uint16), TypeError, "dtype uint16"),
    ([[0, 0], [0, 0]], TypeError, None),
    (np.zeros(40, np.uint8), ValueError, "got shape (40,)"),
    (np.zeros((2, 40, 40, 3), np.uint8), ValueError, "got shape (2, 40, 40, 3)"),
    (np.zeros((40, 40, 2), np.uint8), ValueError, "got shape (40, 40, 2)"),
    (np.zeros((0, 40, 3), np.uint8), ValueError, "got shape (0, 40, 3)"),
    (np.zeros((40, 0), np.uint8), ValueError, "got shape (40, 0)"),
])
def test_arrays_that_are_no_image(engine, image, error, message):
    with pytest.raises(error) as raised:
        engine.extract_array(image, "en")
    if message:
        assert message in str(raised.value)


@pytest.mark.parametrize("order", ["RGB", "bgra", ""])
def test_unknown_channel_order(engine, order):
    with pytest.raises(ValueError, match=f"channel_order must be 'bgr' or 'rgb', got '{order}'"):
        engine.extract_array(np.zeros((40, 40, 3), np.uint8), "en", channel_order=order)


@pytest.mark.parametrize("data", [b"", b"not an image", b"\x89PNG\r\n\x1a\n" + b"\x00" * 40])
def test_bytes_that_are_no_image(engine, data):
    with pytest.raises(RuntimeError, match="^Cannot read image: "):
        engine.extract_bytes(data, "en")
    with pytest.raises(TypeError):
        engine.extract_bytes(bytearray(data), "en")


def test_errors_and_annotation_from_memory(engine, tmp_path, page):
    bgr = two_lines(page).bgr
    with pytest.raises(RuntimeError, match="^Unsupported language: fr$"):
        engine.extract_array(bgr, "fr")
    out = tmp_path / "annotated.png"
    records = engine.extract_array(bgr, "en", annotated_path=str(out), return_dict=True)
    written = cv2.imread(str(out))
    assert written.shape == bgr.shape
    x, y = records[0]["box"][0]
    assert tuple(written[y, x]) == (0, 255, 0)
    ok, png = cv2.imencode(".png", bgr)
    engine.extract_bytes(png.tobytes(), "en", annotated_path=str(tmp_path / "from_bytes.png"))
    assert (cv2.imread(str(tmp_path / "from_bytes.png")) == written).all()
    engine.extract_array(bgr, "en")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["annotated.png", "from_bytes.png"]


def test_engine_settings(contract_weights, page):
    bgr = two_lines(page).bgr
    expected = core.OcrEngine(str(contract_weights)).extract_array(bgr, "en", return_dict=True)
    assert core.OcrEngine(str(contract_weights), threads=1).extract_array(bgr, "en", return_dict=True) == expected
    rows, cols = bgr.shape[:2]
    small = core.OcrEngine(str(contract_weights), max_pixels=rows * cols)
    assert small.extract_array(bgr, "en", return_dict=True) == expected
    smaller = core.OcrEngine(str(contract_weights), max_pixels=rows * cols - 1)
    with pytest.raises(RuntimeError, match=f"^Image too large: {cols} x {rows} pixels"):
        smaller.extract_array(bgr, "en")
    assert (small.max_pixels, smaller.max_pixels) == (rows * cols, rows * cols - 1)
    for keywords in ({"threads": -1}, {"max_pixels": 0}):
        with pytest.raises(ValueError):
            core.OcrEngine(str(contract_weights), **keywords)


@pytest.mark.parametrize("side", [20000, 100000])
def test_an_array_over_max_pixels_is_refused_before_it_is_copied(tmp_path, side):
    # A broadcast array takes no memory of its own: a copy of this one would take 1.2 or 30 GB.
    engine = core.OcrEngine(str(tmp_path / "no-weights"))
    image = np.broadcast_to(np.zeros((1, 1, 3), np.uint8), (side, side, 3))
    with pytest.raises(RuntimeError) as error:
        engine.extract_array(image, "en")
    assert str(error.value) == f"Image too large: {side} x {side} pixels, more than max_pixels = 100000000"
