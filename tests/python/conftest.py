import os
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("LUMO_BUILD_DIR", ROOT / "build"))
for path in (BUILD / "python", ROOT / "python", ROOT / "tests" / "models"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

import contract_models  # noqa: E402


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
