"""The shipped orientation classifier (models/cls/classification.onnx) on long lines.

Long lines are squeezed to a quarter of their width or less before the classifier
sees them; they must still be recognised as upright when they are, and as upside down
when the whole page is. The page is read in English through the engine with the real
detector and recogniser of <repo>/weights and the shipped classifier in their midst.
Skipped when the shipped classifier is absent.
"""
import os

import pytest
from PIL import Image, ImageDraw, ImageFont

from text_metrics import edit_distance

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHIPPED = os.path.join(ROOT, "models", "cls", "classification.onnx")
WEIGHTS = os.path.join(ROOT, "weights")
FONTS = "/usr/share/fonts/truetype/dejavu"

# Long lines (30:1 and more), as the full-width lines of a page.
LINES = [
    ("Examples of suitable formats for Transparent copies include plain ASCII without", "DejaVuSerif.ttf"),
    ("markup, Texinfo input format, LaTeX input format, SGML or XML using a publicly", "DejaVuSans.ttf"),
    ("available DTD, and standard-conforming simple HTML, PostScript or PDF designed", "DejaVuSerif.ttf"),
    ("for human modification. Examples of transparent image formats include PNG,", "DejaVuSans.ttf"),
    ("XCF and JPG. Opaque formats include proprietary formats that can be read and", "DejaVuSans-Bold.ttf"),
]
SIZE = 24


@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    if not os.path.isfile(SHIPPED):
        pytest.skip(f"no shipped classifier at {SHIPPED}")
    from test_real_english import _lumo_core, ENGLISH_FILES
    missing = [f for f in ENGLISH_FILES if not os.path.isfile(os.path.join(WEIGHTS, f))]
    if missing:
        pytest.fail(f"{WEIGHTS} lacks {missing}: run tools/weights/prepare_weights.sh weights")
    weights = tmp_path_factory.mktemp("weights")
    for name in ENGLISH_FILES:
        source = SHIPPED if name == "classification.onnx" else os.path.join(WEIGHTS, name)
        os.symlink(source, weights / name)
    return _lumo_core.OcrEngine(str(weights))


def page():
    image = Image.new("RGB", (1240, 80 + 45 * len(LINES)), "white")
    draw = ImageDraw.Draw(image)
    for i, (text, font_file) in enumerate(LINES):
        draw.text((60, 40 + 45 * i), text, font=ImageFont.truetype(os.path.join(FONTS, font_file), SIZE),
                  fill="black")
    return image


@pytest.mark.parametrize("turned", [False, True], ids=["upright", "upside-down"])
def test_long_lines_keep_or_get_their_orientation(engine, tmp_path, turned):
    image = page()
    path = str(tmp_path / "page.png")
    (image.rotate(180) if turned else image).save(path)

    found = engine.extract(path, lang="en")

    # A line read in the wrong orientation comes back as garbage, far from every line.
    assert len(found) == len(LINES), found
    for text, _ in LINES:
        best = min(edit_distance(f.replace(" ", ""), text.replace(" ", "")) for f in found)
        assert best <= max(2, len(text) // 25), (text, found)
