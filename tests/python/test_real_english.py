"""English OCR end to end with the real weights in <repo>/weights.

The images are rendered here with Debian's DejaVu fonts, so the expected text
and where it sits are known exactly. The weights come from
tools/weights/prepare_weights.sh (run by scripts/setup.sh): PaddleOCR's
PP-OCRv4 networks, whose recogniser often reads no space next to digits and
punctuation ("total $1,234.56 (paid)" as "total$1,234.56(paid)"). Lines are
therefore compared without their spaces; the page as a whole, spaces
included, must still be nearly exact.
"""
import os
import sys

import pytest
from PIL import Image, ImageDraw, ImageFont

from scoring import edit_distance

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _import_engine():
    path = os.path.join(os.environ.get("LUMO_BUILD_DIR", os.path.join(ROOT, "build")), "python")
    if path not in sys.path:
        sys.path.insert(0, path)
    import _lumo_core
    return _lumo_core


_lumo_core = _import_engine()

WEIGHTS = os.path.join(ROOT, "weights")
FONTS = "/usr/share/fonts/truetype/dejavu"
ENGLISH_FILES = ("detection.onnx", "classification.onnx", "recognition.onnx")


def allowed_errors(text):
    """A few characters: 2, or 1 in 25 for long lines."""
    return max(2, len(text) // 25)


def nearly(found, text):
    """found reads text apart from a few characters, spaces aside."""
    return edit_distance(found.replace(" ", ""), text.replace(" ", "")) <= allowed_errors(text)


def font(name, size):
    return ImageFont.truetype(os.path.join(FONTS, name), size)


def ink_box(image, background):
    """(left, top, right, bottom) of the pixels that differ from the background."""
    paper = Image.new("RGB", (1, 1), background).convert("L").getpixel((0, 0))
    return Image.eval(image.convert("L"), lambda v: 255 if abs(v - paper) > 40 else 0).getbbox()


def box_bounds(box):
    xs = [x for x, _ in box]
    ys = [y for _, y in box]
    return min(xs), min(ys), max(xs), max(ys)


def fits(found, ink, size):
    """found, like ink (left, top, right, bottom), differs from it on each side by
    at most a sixth of the font size inwards and three quarters of it outwards
    (a line's box keeps room for descenders that a word may not have)."""
    outwards = [ink[0] - found[0], ink[1] - found[1], found[2] - ink[2], found[3] - ink[3]]
    return all(-size / 6 <= d <= size * 3 / 4 for d in outwards)


LINES = [
    # text, font file, size, ink, paper
    ("The quick brown fox jumps over the lazy dog", "DejaVuSans.ttf", 30, "black", "white"),
    ("Invoice 2024-117: total $1,234.56 (paid)", "DejaVuSerif.ttf", 28, "black", "white"),
    ("email: support@example.com; ref=A7/b9", "DejaVuSansMono.ttf", 24, "black", "white"),
    ("WARNING: Keep Out! #42 & 50% off", "DejaVuSans-Bold.ttf", 36, "white", "navy"),
    ("Call +1 (555) 010-9999 ext. 7", "DejaVuSerif-Bold.ttf", 20, (40, 40, 40), (250, 245, 225)),
    ("x = [a*b + c/d] ^ {e|f} ~ g_h <i>", "DejaVuSansMono-Bold.ttf", 26, "darkred", "white"),
]


def line_image(text, font_file, size, ink, paper):
    """One line of text with a margin of one font size around it."""
    face = font(font_file, size)
    left, top, right, bottom = face.getbbox(text)
    image = Image.new("RGB", (right + 2 * size, bottom + 2 * size), paper)
    ImageDraw.Draw(image).text((size, size), text, font=face, fill=ink)
    return image


@pytest.mark.parametrize("text,font_file,size,ink,paper", LINES, ids=[line[1] for line in LINES])
def test_single_line_is_read(real_engine, tmp_path, text, font_file, size, ink, paper):
    image = line_image(text, font_file, size, ink, paper)
    path = str(tmp_path / "line.png")
    image.save(path)

    results = real_engine.extract(path, lang="en", return_dict=True)

    assert len(results) == 1, results
    found = results[0]
    assert nearly(found["text"], text), found
    assert found["confidence"] >= 0.8, found
    assert fits(box_bounds(found["box"]), ink_box(image, paper), size), (found["box"], ink_box(image, paper))


def test_upside_down_line_is_turned_and_read(real_engine, tmp_path):
    text = "Total 42.50"
    face = font("DejaVuSans.ttf", 40)
    image = Image.new("RGB", (340, 110), "white")
    ImageDraw.Draw(image).text((30, 30), text, font=face, fill="black")
    path = str(tmp_path / "turned.png")
    image.rotate(180).save(path)

    results = real_engine.extract(path, lang="en", return_dict=True)

    assert len(results) == 1, results
    assert nearly(results[0]["text"], text), results
    assert results[0]["confidence"] >= 0.9, results


# A page: heading, a paragraph, a two-column table and a footer, top to bottom.
# Taller than the detector's 960 pixels, so boxes come back from a smaller map.
PAGE = [
    # (x, y, text, font file, size)
    (80, 60, "Quarterly Report 2024", "DejaVuSans-Bold.ttf", 40),
    (80, 150, "Sales grew in every region during the third quarter,", "DejaVuSerif.ttf", 22),
    (80, 185, "led by strong demand for the new product line. Costs", "DejaVuSerif.ttf", 22),
    (80, 220, "stayed flat, so the operating margin rose to 18.4%.", "DejaVuSerif.ttf", 22),
    (80, 300, "Region", "DejaVuSans-Bold.ttf", 22),
    (520, 300, "Revenue", "DejaVuSans-Bold.ttf", 22),
    (80, 340, "North America", "DejaVuSans.ttf", 22),
    (520, 340, "$4,120,000", "DejaVuSans.ttf", 22),
    (80, 380, "Europe", "DejaVuSans.ttf", 22),
    (520, 380, "$2,875,500", "DejaVuSans.ttf", 22),
    (80, 420, "Asia Pacific", "DejaVuSans.ttf", 22),
    (520, 420, "$1,990,250", "DejaVuSans.ttf", 22),
    (80, 520, "Questions? Write to finance@example.org before May 3.", "DejaVuSansMono.ttf", 18),
    (80, 1180, "Page 1 of 12", "DejaVuSerif.ttf", 18),
]


def test_page_every_line_found_in_reading_order(real_engine, tmp_path):
    image = Image.new("RGB", (900, 1250), "white")
    draw = ImageDraw.Draw(image)
    inks = []
    for x, y, text, font_file, size in PAGE:
        face = font(font_file, size)
        draw.text((x, y), text, font=face, fill="black")
        inks.append(draw.textbbox((x, y), text, font=face))
    path = str(tmp_path / "page.png")
    image.save(path)

    results = real_engine.extract(path, lang="en", return_dict=True)

    assert len(results) == len(PAGE), [r["text"] for r in results]
    for (_, _, text, _, size), ink, found in zip(PAGE, inks, results):
        assert nearly(found["text"], text), (text, found)
        assert found["confidence"] >= 0.8, found
        assert fits(box_bounds(found["box"]), ink, size), (text, found["box"], ink)
    page = "\n".join(line[2] for line in PAGE)
    read = "\n".join(r["text"] for r in results)
    assert edit_distance(read, page) <= 0.02 * len(page), read
    assert sum(r["confidence"] for r in results) / len(results) >= 0.95
