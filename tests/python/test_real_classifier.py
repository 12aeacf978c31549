"""The orientation classifier of <repo>/weights on long and short lines, through the engine.

Long lines are squeezed to a quarter of their width or less before the classifier sees
them; short ones (headings, labels, figures) hold a few letters and leave most of its
input as padding. Both must keep their orientation on an upright page and be turned on a
page scanned upside down, and lines that look alike either way round with the rest of
their page. The pages are read in English with the real detector and
recogniser of the same folder.
"""
import os

import pytest
from PIL import Image, ImageDraw, ImageFont

from scoring import edit_distance

FONTS = "/usr/share/fonts/truetype/dejavu"

# Long lines (30:1 and more), as the full-width lines of a page: (text, font file, size).
LONG = [
    ("Examples of suitable formats for Transparent copies include plain ASCII without", "DejaVuSerif.ttf", 24),
    ("markup, Texinfo input format, LaTeX input format, SGML or XML using a publicly", "DejaVuSans.ttf", 24),
    ("available DTD, and standard-conforming simple HTML, PostScript or PDF designed", "DejaVuSerif.ttf", 24),
    ("for human modification. Examples of transparent image formats include PNG,", "DejaVuSans.ttf", 24),
    ("XCF and JPG. Opaque formats include proprietary formats that can be read and", "DejaVuSans-Bold.ttf", 24),
]
# Headings, table cells and figures, 1:1 to 9:1.
SHORT = [
    ("Summary", "DejaVuSans-Bold.ttf", 28),
    ("Page 7", "DejaVuSerif.ttf", 24),
    ("Total 42.50", "DejaVuSans.ttf", 40),
    ("Europe", "DejaVuSans.ttf", 22),
    ("$1,990,250", "DejaVuSans.ttf", 22),
    ("Revenue", "DejaVuSans-Bold.ttf", 22),
    ("Invoice No. 4217", "DejaVuSerif.ttf", 30),
    ("Notes", "DejaVuSerif-Bold.ttf", 32),
    ("March 2024", "DejaVuSans.ttf", 26),
    ("Region", "DejaVuSans-Bold.ttf", 22),
    ("18.4%", "DejaVuSans.ttf", 26),
    ("Chapter 3", "DejaVuSerif-Bold.ttf", 36),
]


def page(lines, width, pitch, stagger):
    """One line under the other; stagger moves the left edges, as in tables and forms."""
    image = Image.new("RGB", (width, 80 + pitch * len(lines)), "white")
    draw = ImageDraw.Draw(image)
    for i, (text, font_file, size) in enumerate(lines):
        draw.text((60 + stagger * (i % 5), 40 + pitch * i), text,
                  font=ImageFont.truetype(os.path.join(FONTS, font_file), size), fill="black")
    return image


@pytest.mark.parametrize("lines, width, pitch, stagger", [(LONG, 1240, 45, 0), (SHORT, 700, 70, 37)],
                         ids=["long", "short"])
@pytest.mark.parametrize("turned", [False, True], ids=["upright", "upside-down"])
def test_lines_keep_or_get_their_orientation(real_engine, tmp_path, lines, width, pitch, stagger, turned):
    image = page(lines, width, pitch, stagger)
    path = str(tmp_path / "page.png")
    (image.rotate(180) if turned else image).save(path)

    found = real_engine.extract(path, lang="en")

    # A line read the wrong way round comes back as garbage, far from every line.
    wrong = []
    for text, _, _ in lines:
        distance, best = min(((edit_distance(f.replace(" ", ""), text.replace(" ", "")), f) for f in found),
                             default=(len(text), None))
        if distance > max(2, len(text) // 25):
            wrong.append((text, best))
    assert not wrong, (wrong, found)


# Lines that look much the same either way round: alone, the classifier is unsure of them,
# or even sure the wrong way.
ALIKE = [("(10 - 01)", "DejaVuSans.ttf", 28), ("[1] [0] [1]", "DejaVuSans.ttf", 28),
         ("=(0,1)=", "DejaVuSans.ttf", 28), ("{0}-{1}", "DejaVuSans.ttf", 28), ("1-0", "DejaVuSans.ttf", 28),
         ("[0]..[1]", "DejaVuSans.ttf", 28), ("| 1 | 0 |", "DejaVuSans.ttf", 28),
         ("0110 1001", "DejaVuSans.ttf", 28), ("101 x 101", "DejaVuSans.ttf", 28)]
# Those that their own verdicts alone leave upside down on this page, where they read as
# garbage; the others are turned alone too, or read the same either way round.
LEFT_ALONE = ["(10 - 01)", "{0}-{1}", "[0]..[1]", "| 1 | 0 |"]


def test_lines_alike_either_way_are_turned_with_an_upside_down_page(real_engine, tmp_path):
    image = page(LONG[:3] + ALIKE + LONG[3:], 1240, 50, 0)
    readings = []
    for turned in (False, True):
        path = str(tmp_path / f"page-{turned}.png")
        (image.rotate(180) if turned else image).save(path)
        readings.append([f.replace(" ", "") for f in real_engine.extract(path, lang="en")])
    upright, upside_down = readings

    # Each line reads on the upside-down page as on the upright one, whatever the recogniser
    # makes of its signs.
    for text in LEFT_ALONE:
        text = text.replace(" ", "")
        as_upright = min(upright, key=lambda f: edit_distance(f, text))
        assert min(edit_distance(f, as_upright) for f in upside_down) <= 1, (text, upright, upside_down)
