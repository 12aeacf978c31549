"""The shipped English recogniser (models/en/recognition.onnx) reads lines exactly, word spaces
included, with the real detector and classifier of <repo>/weights around it. Word spaces next
to digits and punctuation are what a converted PP-OCR recogniser tends to drop. Skipped when
the shipped recogniser is absent.
"""
import os

import pytest
from PIL import Image, ImageDraw

from test_real_english import ENGLISH_FILES, LINES, WEIGHTS, _lumo_core, font, line_image

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHIPPED = os.path.join(ROOT, "models", "en", "recognition.onnx")


@pytest.fixture(scope="module")
def shipped_engine(tmp_path_factory):
    if not os.path.isfile(SHIPPED):
        pytest.skip(f"no shipped English recogniser at {SHIPPED}")
    missing = [f for f in ENGLISH_FILES if not os.path.isfile(os.path.join(WEIGHTS, f))]
    if missing:
        pytest.fail(f"{WEIGHTS} lacks {missing}: run tools/weights/prepare_weights.sh weights")
    weights = tmp_path_factory.mktemp("weights")
    for name in ENGLISH_FILES:
        os.symlink(SHIPPED if name == "recognition.onnx" else os.path.join(WEIGHTS, name), weights / name)
    return _lumo_core.OcrEngine(str(weights))


@pytest.mark.parametrize("text,font_file,size,ink,paper", LINES, ids=[line[1] for line in LINES])
def test_line_is_read_exactly_with_its_spaces(shipped_engine, tmp_path, text, font_file, size, ink, paper):
    path = str(tmp_path / "line.png")
    line_image(text, font_file, size, ink, paper).save(path)

    results = shipped_engine.extract(path, lang="en", return_dict=True)

    assert [r["text"] for r in results] == [text]
    assert results[0]["confidence"] >= 0.9, results


def test_justified_line_reads_one_space_per_gap(shipped_engine, tmp_path):
    """Words set apart by gaps of two to four spaces' width, as in a justified line."""
    words = ["Debian", "packages", "are", "built", "from", "sources", "(see", "1.2)."]
    face = font("DejaVuSerif.ttf", 26)
    space = face.getlength(" ")
    image = Image.new("RGB", (1300, 90), "white")
    draw = ImageDraw.Draw(image)
    x = 30
    for k, word in enumerate(words):
        draw.text((x, 25), word, font=face, fill="black")
        x += face.getlength(word) + space * (2 + k % 3)
    path = str(tmp_path / "justified.png")
    image.save(path)

    results = shipped_engine.extract(path, lang="en", return_dict=True)

    assert " ".join(r["text"] for r in results) == " ".join(words)


# Lines of typeset documents: curly quotes and bullets (characters its table declares beyond ASCII),
# doubled signs and letters, which need a blank frame between two equal narrow characters,
# and underscores, which are easily read as spaces.
DOCUMENT_LINES = [
    ("He said “yes” twice", "DejaVuSerif.ttf"),
    ("“Quoted words” and more", "DejaVuSans.ttf"),
    ("• First item on the list", "DejaVuSans.ttf"),
    ("• First item on the list", "DejaVuSerif.ttf"),
    ("Use --option to change it", "DejaVuSans.ttf"),
    ("Use --option to change it", "DejaVuSansMono.ttf"),
    ("Set snake_case_name to zero", "DejaVuSans.ttf"),
    ("Set snake_case_name to zero", "DejaVuSansMono.ttf"),
    ("a little bit of text", "DejaVuSerif.ttf"),
    ("The kettle will be full", "DejaVuSans.ttf"),
]


@pytest.mark.parametrize("text,font_file", DOCUMENT_LINES)
def test_document_line_is_read_exactly(shipped_engine, tmp_path, text, font_file):
    path = str(tmp_path / "line.png")
    line_image(text, font_file, 28, "black", "white").save(path)

    assert [r["text"] for r in shipped_engine.extract(path, lang="en", return_dict=True)] == [text]
