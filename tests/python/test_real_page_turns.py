"""A page turned four ways reads the same, with the real weights in <repo>/weights.

Each language gets a small page of a heading and two paragraphs, rendered here
with Debian's DejaVu fonts, then turned by 90, 180 and 270 degrees. Every turn
must give the lines in the order of the upright page, each one turned back by
the page's angle, and texts within a few characters of the upright reading
(strips cut from a turned image are resampled, so a letter may differ).
"""
import os

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

import _lumo_core
from scoring import edit_distance

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WEIGHTS = os.path.join(ROOT, "weights")
FONTS = "/usr/share/fonts/truetype/dejavu"

PAGES = {
    "en": ["Reading order",
           "The engine reads every line of a page",
           "and hands them back in the order",
           "in which a person would read them.",
           "Turned pages are read upright too,",
           "whichever way the scanner held them."],
    "vi": ["Thứ tự đọc",
           "Chương trình đọc từng dòng của trang",
           "và trả lại theo thứ tự mà",
           "một người sẽ đọc chúng.",
           "Trang bị xoay cũng được đọc đúng,",
           "dù máy quét giữ trang theo chiều nào."],
}
FILES = {"en": ("detection.onnx", "classification.onnx", "recognition.onnx"),
         "vi": ("detection.onnx", "classification.onnx", "model_encoder.onnx", "model_decoder.onnx", "vocab.json")}


@pytest.fixture(scope="module")
def engine():
    missing = [f for files in FILES.values() for f in files if not os.path.isfile(os.path.join(WEIGHTS, f))]
    if missing:
        pytest.fail(f"{WEIGHTS} lacks {missing}: run tools/weights/prepare_weights.sh weights")
    return _lumo_core.OcrEngine(WEIGHTS)


def render(lines):
    """An upright page: a bold heading, then two paragraphs parted by a blank line."""
    page = Image.new("RGB", (900, 600), (250, 250, 247))
    draw = ImageDraw.Draw(page)
    heading = ImageFont.truetype(os.path.join(FONTS, "DejaVuSans-Bold.ttf"), 34)
    body = ImageFont.truetype(os.path.join(FONTS, "DejaVuSerif.ttf"), 28)
    draw.text((60, 40), lines[0], font=heading, fill=(20, 20, 20))
    y = 150
    for i, line in enumerate(lines[1:]):
        draw.text((60, y), line, font=body, fill=(20, 20, 20))
        y += 48 + (90 if i == 2 else 0)
    return np.asarray(page)


@pytest.mark.parametrize("lang", sorted(PAGES))
def test_a_page_turned_four_ways_reads_the_same(engine, lang):
    upright = render(PAGES[lang])
    readings = {}
    for angle in (0, 90, 180, 270):
        # np.rot90 turns counter-clockwise; the page then needs `angle` counter-clockwise to be read.
        image = np.ascontiguousarray(np.rot90(upright, -angle // 90))
        records = engine.extract_array(image, lang=lang, channel_order="rgb", return_dict=True)
        readings[angle] = records
        assert [r["angle"] for r in records] == [angle] * len(records), angle
    texts = [r["text"] for r in readings[0]]
    assert edit_distance(" ".join(texts), " ".join(PAGES[lang])) <= 4
    for angle in (90, 180, 270):
        turned = [r["text"] for r in readings[angle]]
        assert len(turned) == len(texts), (angle, turned)
        for found, expected in zip(turned, texts):
            assert edit_distance(found, expected) <= 2, (angle, found, expected)
        assert [(r["block"], r["paragraph"]) for r in readings[angle]] == \
            [(r["block"], r["paragraph"]) for r in readings[0]], angle
