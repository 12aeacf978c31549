import os
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("LUMO_BUILD_DIR", ROOT / "build"))
# benchmarks/: scoring.py, the edit distance that tests, benchmarks and training share.
for path in (BUILD / "python", ROOT / "python", ROOT / "tests" / "models", ROOT / "benchmarks"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

import _lumo_core  # noqa: E402
import contract_models  # noqa: E402

# The default weights, for the tests of the real models.
WEIGHTS = ROOT / "weights"
DEFAULT_FILES = ("detection.onnx", "classification.onnx", "recognition.onnx", "model_encoder.onnx",
                 "model_decoder.onnx", "vocab.json")


@pytest.fixture(scope="session")
def contract_weights(tmp_path_factory):
    """A complete weights folder of contract models, with edge-case variants in variants/."""
    dest = contract_models.write_weights(tmp_path_factory.mktemp("weights"))
    contract_models.write_variants(dest / "variants")
    return dest


class PageImage:
    """A light page (red and blue 255, green 0, as the contract models see it)
    with dark-red bars on which green bands spell English text."""

    def __init__(self, rows=320, cols=640):
        self.bgr = np.zeros((rows, cols, 3), np.uint8)
        self.bgr[..., 2] = 255
        self.bgr[..., 0] = 255

    def bar(self, x, y, text, width=300, upside_down=False):
        # 21 rows high: the detector's enlargement makes the strip exactly 48 rows.
        h = 21
        self.bgr[y:y + h, x:x + width, 2] = 0
        classes = contract_models.en_text_classes(text)
        if upside_down:
            classes = classes[::-1]
        for i, c in enumerate(classes):
            x0 = x + 16 + 32 * i
            self.bgr[y:y + h, x0:x0 + 16, 1] = contract_models.en_class_level(c)
        if upside_down:
            self.bgr[y + h // 2:y + h, x:x + width, 0] = 0
        return self

    def save(self, path):
        import cv2
        assert cv2.imwrite(str(path), self.bgr)
        return str(path)


@pytest.fixture
def page():
    return PageImage


@pytest.fixture
def weights(contract_weights):
    """The contract weights, as the command's tests call them."""
    return contract_weights


@pytest.fixture
def engine(contract_weights):
    """An engine of the contract models."""
    return _lumo_core.OcrEngine(str(contract_weights))


@pytest.fixture(scope="session")
def real_engine():
    """An engine of the default weights in <repo>/weights."""
    missing = [name for name in DEFAULT_FILES if not (WEIGHTS / name).is_file()]
    if missing:
        pytest.fail(f"{WEIGHTS} lacks {missing}: run scripts/setup.sh")
    return _lumo_core.OcrEngine(str(WEIGHTS))


def write_scan(page, path, lines):
    """An image whose English strips read back as `lines`, top to bottom."""
    image = page()
    for row, text in enumerate(lines):
        image.bar(40, 40 + 100 * row, text)
    path.parent.mkdir(parents=True, exist_ok=True)
    image.save(path)


# What each good image of the `work` folder's scans/ reads with --lang en.
SCANS = {
    "scans/a.png": ["Hello", "World"],
    "scans/b.BMP": ["Lumo"],
    "scans/sub/d.png": ["Deep", "Text", "OCR"],
}


@pytest.fixture
def work(tmp_path, page):
    """A working folder holding scans/: good images (SCANS), a damaged one,
    a file that is not an image by name, a hidden image and a sub-folder."""
    for name, lines in SCANS.items():
        write_scan(page, tmp_path / name, lines)
    (tmp_path / "scans" / "c.png").write_text("not a picture")
    (tmp_path / "scans" / "notes.txt").write_text("ignored")
    write_scan(page, tmp_path / "scans" / ".hidden.png", ["Nope"])
    return tmp_path


@pytest.fixture
def documents(tmp_path, page):
    """A folder of scan.pdf (at 72 dpi: a pixel a point) and scan.tiff, three
    pages reading alpha, beta and gamma; one.png, the first page alone; and
    broken.pdf."""
    img2pdf = pytest.importorskip("img2pdf")
    import cv2
    images = [page().bar(20, 40, word).bgr for word in ("alpha", "beta", "gamma")]
    pngs = [cv2.imencode(".png", image)[1].tobytes() for image in images]
    (tmp_path / "scan.pdf").write_bytes(
        img2pdf.convert(pngs, layout_fun=img2pdf.get_fixed_dpi_layout_fun((72, 72))))
    assert cv2.imwritemulti(str(tmp_path / "scan.tiff"), images)
    cv2.imwrite(str(tmp_path / "one.png"), images[0])
    (tmp_path / "broken.pdf").write_bytes(b"%PDF-1.4\nnot really\n")
    return tmp_path
