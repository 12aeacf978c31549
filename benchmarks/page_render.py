"""Pages and single lines for the page benchmark, rendered with the evaluation fonts.

A page is laid out once, in pixels of 150 dpi on an A4 sheet (1240 x 1754), and drawn
at 150 or 300 dpi from that layout, so that both resolutions hold the same lines.
Layouts: "full" (one column, lines wrapped at 950-1150 px), "columns" (two columns of
500-560 px), "short" (list items and headings of 150-650 px). Text height: the ink
of "Hg" is 27-33 px at 150 dpi, so Vietnamese lines with stacked marks reach about 40.

The truth of an image is one record per line in reading order: its text and the four
corners of its ink box (top-left, top-right, bottom-right, bottom-left as the text
runs, so a turned page's boxes run right to left), and the aspect ratio of the upright
ink box. Everything is drawn from a random.Random seeded by the seed, the language and
the page's or line's index, so a page does not depend on how many others are made.
"""
import random
from dataclasses import dataclass

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

FONTS = (
    "/usr/share/fonts/truetype/freefont/FreeSans.ttf",
    "/usr/share/fonts/truetype/freefont/FreeSerif.ttf",
    "/usr/share/fonts/truetype/noto/NotoSerif-Regular.ttf",
    "/usr/share/texmf/fonts/opentype/public/tex-gyre/texgyretermes-regular.otf",
    "/usr/share/texmf/fonts/opentype/public/tex-gyre/texgyreheros-regular.otf",
    "/usr/share/texmf/fonts/opentype/public/tex-gyre/texgyrepagella-regular.otf",
    "/usr/share/texmf/fonts/opentype/public/tex-gyre/texgyreschola-regular.otf",
    "/usr/share/texmf/fonts/opentype/public/tex-gyre/texgyrebonum-regular.otf",
    "/usr/share/texmf/fonts/opentype/public/tex-gyre/texgyreadventor-regular.otf",
)
PAGE_SIZE = (1240, 1754)
PAGE_MARGIN = 90
# Mostly full-width pages; page i has LAYOUTS[i % len(LAYOUTS)].
LAYOUTS = ("full", "short", "full", "columns", "full", "full")
TEXT_HEIGHT = (27, 33)
LINE_TEXT_HEIGHT = (20, 80)
LINE_MARGIN = (6, 12)
LINE_WIDTH = (300, 900)


@dataclass
class PlacedLine:
    text: str
    font: str
    height: float  # ink height of "Hg", 150 dpi pixels
    x: float       # start of the baseline, 150 dpi pixels
    y: float


_font_cache = {}


def font_at(path, height):
    """The face at the size whose "Hg" is `height` pixels of ink."""
    key = (path, round(height, 2))
    if key not in _font_cache:
        left, top, right, bottom = ImageFont.truetype(path, 100).getbbox("Hg", anchor="ls")
        _font_cache[key] = ImageFont.truetype(path, max(4, round(100 * height / (bottom - top))))
    return _font_cache[key]


def _rng(seed, lang, kind, index):
    return random.Random(f"{seed}/{lang}/{kind}/{index}")


def _words(passages, rng):
    """An endless stream of words from passages in random order."""
    while True:
        for passage in rng.sample(passages, len(passages)):
            yield passage.split()


def _wrap(words, font, width):
    """Greedy lines of at most `width` pixels (a longer word gets a line of its own)."""
    lines, current = [], []
    for word in words:
        if current and font.getlength(" ".join(current + [word])) > width:
            lines.append(" ".join(current))
            current = []
        current.append(word)
    if current:
        lines.append(" ".join(current))
    return lines


def layout_page(lang, index, seed, passages, fonts=FONTS):
    """The lines of page `index` in reading order, set in `fonts`. Each paragraph or list item
    has a face of its own, so that a few pages cover most of the faces."""
    rng = _rng(seed, lang, "page", index)
    kind = LAYOUTS[index % len(LAYOUTS)]
    height = rng.uniform(*TEXT_HEIGHT)
    pitch = height * rng.uniform(1.45, 1.7)
    paragraphs = _words(passages, rng)
    bottom = PAGE_SIZE[1] - PAGE_MARGIN
    placed = []
    if kind == "short":
        x0, y = rng.uniform(PAGE_MARGIN, 160), PAGE_MARGIN + height
        numbered = rng.random() < 0.5
        item = 0
        while y < bottom:
            words = next(paragraphs)
            font = rng.choice(fonts)
            if rng.random() < 0.15:  # a heading, larger, with space above and below
                size = height * rng.uniform(1.25, 1.5)
                y += pitch * 0.5 + size - height
                placed.append(PlacedLine(_wrap(words, font_at(font, size), rng.uniform(250, 650))[0],
                                         font, size, x0, y))
                y += pitch * 1.5
                continue
            item += 1
            prefix = [f"{item}."] if numbered else (["-"] if rng.random() < 0.5 else [])
            text = _wrap(prefix + words, font_at(font, height), rng.uniform(150, 650))[0]
            placed.append(PlacedLine(text, font, height, x0 + rng.choice((0, 0, 40)), y))
            y += pitch
        return [line for line in placed if line.y < bottom]
    if kind == "columns":
        column = rng.uniform(500, 560)
        gap = rng.uniform(40, 70)
        starts = [(PAGE_SIZE[0] - 2 * column - gap) / 2]
        starts.append(starts[0] + column + gap)
    else:
        column = rng.uniform(950, 1150)
        starts = [rng.uniform(PAGE_MARGIN / 2, PAGE_SIZE[0] - PAGE_MARGIN / 2 - column)]
    for x0 in starts:
        y = PAGE_MARGIN + height
        while y < bottom:
            font, words = rng.choice(fonts), []
            for _ in range(rng.randint(2, 6) if lang == "vi" else rng.randint(1, 3)):
                words += next(paragraphs)
            for text in _wrap(words, font_at(font, height), column):
                if y >= bottom:
                    break
                placed.append(PlacedLine(text, font, height, x0, y))
                y += pitch
            y += pitch * 0.5
    return placed


def _draw_line(canvas, text, face, x, y, ink):
    """Draws one line with its baseline starting at (x, y); returns its ink box (x0, y0, x1, y1)."""
    left, top, right, bottom = ImageDraw.Draw(canvas).textbbox((x, y), text, font=face, anchor="ls")
    left, top = int(np.floor(left)) - 2, int(np.floor(top)) - 2
    mask = Image.new("L", (int(np.ceil(right)) + 2 - left, int(np.ceil(bottom)) + 2 - top), 0)
    ImageDraw.Draw(mask).text((x - left, y - top), text, font=face, fill=255, anchor="ls")
    ink_box = mask.getbbox()
    canvas.paste(ink, (left, top), mask)
    return ink_box[0] + left, ink_box[1] + top, ink_box[2] + left, ink_box[3] + top


def _truth_line(text, box):
    x0, y0, x1, y1 = box
    return {"text": text, "quad": [[x0, y0], [x1, y0], [x1, y1], [x0, y1]], "ratio": (x1 - x0) / (y1 - y0)}


def render_page(placed, scale, rng):
    """Draws a layout at `scale` times 150 dpi: RGB image and truth lines."""
    paper, ink = rng.randint(240, 255), rng.randint(10, 45)
    canvas = Image.new("L", (PAGE_SIZE[0] * scale, PAGE_SIZE[1] * scale), paper)
    truth = []
    for line in placed:
        box = _draw_line(canvas, line.text, font_at(line.font, line.height * scale),
                         line.x * scale, line.y * scale, ink)
        truth.append(_truth_line(line.text, box))
    return np.asarray(canvas.convert("RGB")), truth


def render_line(lang, index, seed, passages):
    """Single-line image `index`: a line of text cut with a margin of 6-12 px per side,
    300-900 px wide in all."""
    rng = _rng(seed, lang, "line", index)
    height = rng.uniform(*LINE_TEXT_HEIGHT)
    face = font_at(rng.choice(FONTS), height)
    margins = [rng.randint(*LINE_MARGIN) for _ in range(4)]  # left, top, right, bottom
    low, high = (w - margins[0] - margins[2] for w in LINE_WIDTH)
    width = 0
    while not low <= width <= high:  # greedy wrapping may stop a word short of the width drawn
        first = rng.choice(passages).split()
        words = first[rng.randrange(len(first)):]
        target = rng.uniform(low, high)
        while face.getlength(" ".join(words)) < target:
            words += rng.choice(passages).split()
        text = _wrap(words, face, target)[0]
        width = face.getlength(text)
    paper, ink = rng.randint(240, 255), rng.randint(10, 45)
    canvas = Image.new("L", (int(width + 4 * height), int(4 * height)), paper)
    x0, y0, x1, y1 = _draw_line(canvas, text, face, height, 2.5 * height, ink)
    image = canvas.crop((x0 - margins[0], y0 - margins[1], x1 + margins[2], y1 + margins[3]))
    truth = [_truth_line(text, (margins[0], margins[1], margins[0] + x1 - x0, margins[1] + y1 - y0))]
    return np.asarray(image.convert("RGB")), truth


def _map_quads(truth, matrix):
    for line in truth:
        corners = np.hstack([np.float64(line["quad"]), np.ones((4, 1))])
        line["quad"] = (corners @ matrix.T).round(2).tolist()
    return truth


def degrade(image, truth, rng, scale):
    """As a scan: turned by up to 1.5 degrees, blurred (sigma 0.5-1.0 at 150 dpi), noise of
    sigma 3-6. Returns the image, its truth and the JPEG quality (55-65) to store it with."""
    rows, cols = image.shape[:2]
    angle = rng.uniform(-1.5, 1.5)
    matrix = cv2.getRotationMatrix2D((cols / 2, rows / 2), angle, 1.0)
    paper = tuple(int(v) for v in image[0, 0])
    image = cv2.warpAffine(image, matrix, (cols, rows), flags=cv2.INTER_LINEAR, borderValue=paper)
    image = cv2.GaussianBlur(image, (0, 0), rng.uniform(0.5, 1.0) * scale)
    noise = np.random.default_rng(rng.getrandbits(32)).normal(0, rng.uniform(3, 6), image.shape[:2])
    image = np.clip(image + noise[..., None], 0, 255).astype(np.uint8)
    return image, _map_quads(truth, matrix), rng.randint(55, 65)


def turn(image, truth):
    """The page turned by 180 degrees; each box keeps its corners in the text's own order."""
    rows, cols = image.shape[:2]
    matrix = np.float64([[-1, 0, cols], [0, -1, rows]])
    return np.ascontiguousarray(image[::-1, ::-1]), _map_quads(truth, matrix)
