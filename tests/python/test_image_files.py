"""Image files as users have them: a pixel limit read from the header before
decoding, transparency, 16-bit and floating-point pixels; and the annotated
copy, which must never replace the input, never fail silently and never be
seen half written."""
import os
import re
import struct
import warnings
import zlib
from pathlib import Path

import cv2
import numpy as np
import pytest

import _lumo_core as core
from small_inputs import DAMAGED, g4_tiff

ROWS, COLS = 150, 200


def picture():
    rng = np.random.default_rng(1)
    return rng.integers(0, 256, (ROWS, COLS, 3), np.uint8)


def encoded(ext, image=None, params=()):
    ok, data = cv2.imencode(ext, picture() if image is None else image, list(params))
    assert ok
    return data.tobytes()


def cut_after(marker, extra):
    return lambda data: data[:data.index(marker) + extra]


def tiff_header(little=True):
    """A TIFF with one directory (ImageWidth, ImageLength as SHORTs) and no pixels."""
    order = "<" if little else ">"
    entries = [struct.pack(order + "HHIHH", tag, 3, 1, value, 0) for tag, value in ((256, COLS), (257, ROWS))]
    return (b"II*\x00" if little else b"MM\x00*") + struct.pack(order + "IH", 8, 2) + b"".join(entries)


# Each file is cut short so that no decoder could read it: only its header tells the size.
HEADERS = [
    ("png", lambda: encoded(".png")[:40]),
    ("jpeg", lambda: cut_after(b"\xff\xc0", 12)(encoded(".jpg"))),
    ("bmp", lambda: encoded(".bmp")[:60]),
    ("tiff little-endian", lambda: tiff_header(True)),
    ("tiff big-endian", lambda: tiff_header(False)),
    ("webp lossy", lambda: encoded(".webp")[:40]),
    ("webp lossless", lambda: encoded(".webp", params=(cv2.IMWRITE_WEBP_QUALITY, 101))[:40]),
    ("webp with alpha", lambda: encoded(".webp", np.dstack([picture(), np.full((ROWS, COLS), 9, np.uint8)]))[:40]),
    ("ppm", lambda: b"P6\n# made by hand\n200 150\n255\n" + b"\x00" * 9),
    ("pgm", lambda: b"P5 200 150 255\n" + b"\x00" * 9),
    ("pam", lambda: b"P7\nWIDTH 200\nHEIGHT 150\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + b"\x00" * 9),
    ("pfm", lambda: b"PF\n200 150\n-1.0\n" + b"\x00" * 9),
]


@pytest.mark.parametrize("kind, make", HEADERS, ids=[h[0] for h in HEADERS])
def test_pixel_limit_is_read_from_the_header(tmp_path, kind, make):
    path = tmp_path / "image"
    path.write_bytes(make())
    # No weights: whatever got past the limit and the decoder would fail on the detector.
    engine = core.OcrEngine(str(tmp_path / "no-weights"), max_pixels=ROWS * COLS - 1)
    message = f"Image too large: {COLS} x {ROWS} pixels, more than max_pixels = {ROWS * COLS - 1}"
    with pytest.raises(RuntimeError) as error:
        engine.extract(str(path), "en")
    assert str(error.value) == message + ": " + str(path)
    with pytest.raises(RuntimeError) as error:
        engine.extract_bytes(path.read_bytes(), "en")
    assert str(error.value) == message


@pytest.mark.parametrize("ext", [".png", ".jpg", ".bmp", ".tiff", ".webp", ".ppm", ".pfm"])
def test_an_image_at_the_limit_is_read(tmp_path, ext):
    image = picture().astype(np.float32) / 255 if ext == ".pfm" else picture()
    path = str(tmp_path / ("image" + ext))
    assert cv2.imwrite(path, image)
    engine = core.OcrEngine(str(tmp_path / "no-weights"), max_pixels=ROWS * COLS)
    with pytest.raises(RuntimeError, match="detection.onnx"):
        engine.extract(path, "en")


def test_pixel_limit_of_a_format_without_header_reader(tmp_path):
    path = str(tmp_path / "image.ras")  # Sun raster: checked once decoded
    assert cv2.imwrite(path, picture())
    engine = core.OcrEngine(str(tmp_path / "no-weights"), max_pixels=ROWS * COLS - 1)
    with pytest.raises(RuntimeError, match=f"^Image too large: {COLS} x {ROWS} pixels"):
        engine.extract(path, "en")


def test_the_default_limit_refuses_a_bomb_quickly(tmp_path):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", 32000, 32000, 8, 2, 0, 0, 0)
    path = tmp_path / "bomb.png"
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                     + chunk(b"IDAT", zlib.compress(b"\x00" * 1_000_000)) + chunk(b"IEND", b""))
    with pytest.raises(RuntimeError, match="^Image too large: 32000 x 32000 pixels, more than max_pixels = 100000000"):
        core.OcrEngine(str(tmp_path / "no-weights")).extract(str(path), "en")


def page_with_bars(page):
    return page().bar(20, 40, "left", width=200).bar(300, 42, "right", width=200).bar(20, 140, "below")


def test_transparency_is_composited_onto_white(contract_weights, tmp_path, page):
    bgr = page_with_bars(page).bgr
    # The picture lives in the alpha channel only: opaque bars, a transparent
    # page whose hidden colour is black (as logos and screenshots are exported).
    alpha = np.where(bgr[..., 2] == 0, 255, 0).astype(np.uint8)
    hidden = np.where(alpha[..., None] == 255, bgr, 0).astype(np.uint8)
    bgra = np.dstack([hidden, alpha])
    engine = core.OcrEngine(str(contract_weights))
    expected = engine.extract_array(bgra, "en", return_dict=True)
    assert len(expected) == 3
    for ext in (".png", ".tiff", ".webp"):
        params = (cv2.IMWRITE_WEBP_QUALITY, 101) if ext == ".webp" else ()
        path = str(tmp_path / ("alpha" + ext))
        assert cv2.imwrite(path, bgra, params)
        assert engine.extract(path, "en", return_dict=True) == expected, ext
        with open(path, "rb") as file:
            assert engine.extract_bytes(file.read(), "en", return_dict=True) == expected, ext
    # Gray with alpha, and a palette with a transparent entry (written with PIL:
    # OpenCV writes neither), come out as their colours composited onto white.
    from PIL import Image
    gray = bgr[..., 2]
    Image.fromarray(np.dstack([gray, alpha]), "LA").save(tmp_path / "gray_alpha.png")
    on_white = np.where(alpha == 255, gray, 255).astype(np.uint8)
    assert engine.extract(str(tmp_path / "gray_alpha.png"), "en", return_dict=True) == engine.extract_array(
        on_white, "en", return_dict=True)
    palette = Image.fromarray(np.where(alpha == 255, gray, 7).astype(np.uint8), "L").convert("P")
    palette.save(tmp_path / "palette.png", transparency=7)
    assert engine.extract(str(tmp_path / "palette.png"), "en", return_dict=True) == engine.extract_array(
        on_white, "en", return_dict=True)


def test_deep_and_floating_point_pixels_are_scaled(contract_weights, tmp_path, page):
    bgr = page_with_bars(page).bgr
    engine = core.OcrEngine(str(contract_weights))
    expected = engine.extract_array(bgr, "en", return_dict=True)
    assert [r["text"] for r in expected] == ["left", "right", "below"]
    images = {
        "16-bit.png": bgr.astype(np.uint16) * 257,
        "16-bit.tiff": bgr.astype(np.uint16) * 257,
        "float.pfm": bgr.astype(np.float32) / 255,
        "float.tiff": bgr.astype(np.float32) / 255,
    }
    for name, image in images.items():
        path = str(tmp_path / name)
        # Uncompressed: OpenCV's default for floating-point TIFF is lossy.
        assert cv2.imwrite(path, image, [cv2.IMWRITE_TIFF_COMPRESSION, 1])
        assert engine.extract(path, "en", return_dict=True) == expected, name
    gray = bgr[..., 1]
    grays = {"gray16.png": gray.astype(np.uint16) * 257, "gray-float.tiff": gray.astype(np.float32) / 255}
    for name, image in grays.items():
        path = str(tmp_path / name)
        assert cv2.imwrite(path, image, [cv2.IMWRITE_TIFF_COMPRESSION, 1])
        assert engine.extract(path, "en") == engine.extract_array(gray, "en"), name


def test_a_damaged_tiff_is_refused_not_read_blank(tmp_path):
    # Page 2 of DAMAGED alone: its rows are garbage, which OpenCV's reader gave back white.
    path = tmp_path / "damaged.tiff"
    path.write_bytes(g4_tiff(DAMAGED[1:2]))
    engine = core.OcrEngine(str(tmp_path / "no-weights"))
    why = "Fax4Decode: Premature EOL at line 0 of strip 0 (got 0, expected 100)"
    with pytest.raises(RuntimeError, match=f"^Cannot read page 1 of {path}: {re.escape(why)}$"):
        engine.extract(str(path), "en")
    with pytest.raises(RuntimeError, match=f"^Cannot read page 1 of {len(path.read_bytes())} bytes: {re.escape(why)}$"):
        engine.extract_bytes(path.read_bytes(), "en")


def test_a_tiff_of_several_pages_read_as_one_image_warns(contract_weights, tmp_path, page):
    images = [page().bar(20, 40, word).bgr for word in ("alpha", "beta", "gamma")]
    several, single = str(tmp_path / "several.tiff"), str(tmp_path / "single.tiff")
    assert cv2.imwritemulti(several, images) and cv2.imwritemulti(single, images[:1])
    engine = core.OcrEngine(str(contract_weights))
    reads = {
        "extract": lambda path: engine.extract(path, "en"),
        "extract_text_cpp": lambda path: core.extract_text_cpp(path, str(contract_weights), lang="en"),
        "extract_bytes": lambda path: engine.extract_bytes(Path(path).read_bytes(), "en"),
    }
    for name, read in reads.items():
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            assert read(several) == read(single) == ["alpha"], name
        what = "the image given as bytes" if name == "extract_bytes" else several
        assert [str(w.message) for w in warned] == [
            f"{what} is a TIFF of 3 pages: only page 1 was read (lumo.documents.read_document reads them all)"], name
        assert warned[0].category is UserWarning


# --- the annotated copy -------------------------------------------------------

@pytest.fixture
def scan(tmp_path, page):
    path = tmp_path / "scan.png"
    page().bar(20, 40, "ok").save(path)
    return path


def same_file_spellings(scan):
    folder = scan.parent
    os.link(scan, folder / "hard.png")
    os.symlink(scan, folder / "soft.png")
    return [str(scan), str(folder / "." / "scan.png"), str(folder / ".." / folder.name / "scan.png"),
            str(folder / "hard.png"), str(folder / "soft.png")]


def test_the_input_is_never_the_annotated_image(tmp_path, scan):
    before = scan.read_bytes()
    engine = core.OcrEngine(str(tmp_path / "no-weights"))  # refused before any model is needed
    for target in same_file_spellings(scan):
        with pytest.raises(RuntimeError) as error:
            engine.extract(str(scan), "en", save_annotated=True, annotated_path=target)
        assert str(error.value) == f"Cannot write annotated image: {target}: it is the input image"
    assert scan.read_bytes() == before


@pytest.mark.parametrize("name", ["out.txt", "out.gif", "out", "folder/"])
def test_an_unwritable_format_is_refused_before_the_work(tmp_path, scan, name):
    target = str(tmp_path / name)
    engine = core.OcrEngine(str(tmp_path / "no-weights"))
    calls = [
        lambda: engine.extract(str(scan), "en", save_annotated=True, annotated_path=target),
        lambda: engine.extract_bytes(scan.read_bytes(), "en", annotated_path=target),
        lambda: engine.extract_array(cv2.imread(str(scan)), "en", annotated_path=target),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == f"Cannot write annotated image: {target}: no image format for its extension"


def test_a_failed_write_is_an_error(contract_weights, tmp_path, scan):
    (tmp_path / "file").write_text("not a folder")
    engine = core.OcrEngine(str(contract_weights))
    for target, reason in [(tmp_path / "missing" / "out.png", "No such file or directory"),
                           (tmp_path / "file" / "out.png", "Not a directory")]:
        with pytest.raises(RuntimeError) as error:
            engine.extract(str(scan), "en", save_annotated=True, annotated_path=str(target))
        assert str(error.value) == f"Cannot write annotated image: {target}: {reason}"


def test_the_annotated_image_replaces_the_old_one_whole(contract_weights, tmp_path, scan):
    target = tmp_path / "out.png"
    target.write_bytes(b"an older annotated image")
    old_inode = target.stat().st_ino
    engine = core.OcrEngine(str(contract_weights))
    assert engine.extract(str(scan), "en", save_annotated=True, annotated_path=str(target)) == ["ok"]
    # Renamed into place, not rewritten: a reader holding the old file still has it whole.
    assert target.stat().st_ino != old_inode
    assert cv2.imread(str(target)).shape == cv2.imread(str(scan)).shape
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.png", "scan.png"]
    engine.extract(str(scan), "en", save_annotated=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.png", "scan.png", "scan_annotated.png"]
