"""Pages of several layouts for the layout benchmark, and pages turned a quarter or half.

Each layout is drawn on the A4 sheet of page_render (150 dpi pixels, scaled for 300 dpi)
with the evaluation fonts and texts. A page's truth is one record per line in reading
order, as page_render gives it; a line drawn in pieces (a table row, an index entry and
its page number) is one record whose text is its pieces joined by spaces and whose box
bounds their ink. The reading order is the one a person reads in:

- "single": one full-width column;
- "columns2", "columns3": two or three columns, each read to its end before the next;
- "heads": a running head and a page number above two columns, a footer and a page
  number below: the head first, then the columns, then the foot;
- "table": a title, then rows of four or five cells aligned in columns, read row by row;
- "index": two columns of short entries, each with its page numbers set flush right
  in the column;
- "marginal": one column of paragraphs parted by wider gaps, with a short note beside
  some of them in the left margin, read after the paragraph it sits beside.
"""
import random

import cv2
import numpy as np
from PIL import Image

import page_render
from page_render import PAGE_MARGIN, PAGE_SIZE, PlacedLine, _wrap, font_at

LAYOUTS = ("single", "columns2", "columns3", "heads", "table", "index", "marginal")
ANGLES = (0, 90, 180, 270)


def _rng(seed, lang, layout, index):
    return random.Random(f"{seed}/{lang}/layout/{layout}/{index}")


def _words(passages, rng):
    while True:
        yield rng.choice(passages).split()


def _column_lines(words, rng, fonts, x0, width, top, bottom, height, pitch, lang):
    """Paragraphs set in one column from `top` down to `bottom`: [[PlacedLine]] per line."""
    lines, y = [], top
    while y < bottom:
        font, text = rng.choice(fonts), []
        for _ in range(rng.randint(2, 5) if lang == "vi" else rng.randint(1, 2)):
            text += next(words)
        for line in _fitting(text, font_at(font, height), width):
            if y >= bottom:
                break
            lines.append([PlacedLine(line, font, height, x0, y)])
            y += pitch
        y += pitch * 0.5
    return lines


def _columns(words, rng, fonts, count, top, bottom, height, pitch, lang):
    gap = rng.uniform(40, 70)
    width = (PAGE_SIZE[0] - 2 * PAGE_MARGIN - (count - 1) * gap) / count
    lines = []
    for column in range(count):
        x0 = PAGE_MARGIN + column * (width + gap)
        lines += _column_lines(words, rng, fonts, x0, width, top, bottom, height, pitch, lang)
    return lines


def _fitting(words, face, width):
    """The words set in lines of at most `width` pixels; a word wider than that is left out."""
    return _wrap([w for w in words if face.getlength(w) <= width], face, width)


def _short(words, rng, font, height, limit):
    """One to four words that fit in `limit` pixels."""
    while True:
        lines = _fitting(next(words)[:rng.randint(1, 4)], font_at(font, height), limit)
        if lines:
            return lines[0]


def layout_page(layout, lang, index, seed, passages, fonts=page_render.FONTS):
    """The lines of one page in reading order: [[PlacedLine]], each line one or more pieces."""
    rng = _rng(seed, lang, layout, index)
    words = _words(passages, rng)
    height = rng.uniform(*page_render.TEXT_HEIGHT)
    pitch = height * rng.uniform(1.45, 1.7)
    top, bottom = PAGE_MARGIN + height, PAGE_SIZE[1] - PAGE_MARGIN
    right = PAGE_SIZE[0] - PAGE_MARGIN
    if layout == "single":
        return _column_lines(words, rng, fonts, PAGE_MARGIN, right - PAGE_MARGIN, top, bottom, height, pitch, lang)
    if layout in ("columns2", "columns3"):
        return _columns(words, rng, fonts, int(layout[-1]), top, bottom, height, pitch, lang)
    if layout == "heads":
        small = height * 0.85
        font = rng.choice(fonts)
        number = str(rng.randint(2, 300))
        head_text = _short(words, rng, font, small, 600)
        head = [PlacedLine(head_text, font, small, PAGE_MARGIN, PAGE_MARGIN),
                PlacedLine(number, font, small, right - font_at(font, small).getlength(number), PAGE_MARGIN)]
        if rng.random() < 0.5:
            head.reverse()  # a verso page: the number on the left
            head[0].x, head[1].x = PAGE_MARGIN, right - font_at(font, small).getlength(head_text)
        foot_y = bottom + height
        foot_text = _short(words, rng, font, small, 600)
        foot = [[PlacedLine(foot_text, font, small, PAGE_MARGIN, foot_y - pitch)],
                [PlacedLine(number, font, small, (PAGE_SIZE[0] - font_at(font, small).getlength(number)) / 2,
                            foot_y)]]
        body = _columns(words, rng, fonts, 2, PAGE_MARGIN + 2.5 * pitch, foot_y - 2.5 * pitch, height, pitch,
                        lang)
        return [head] + body + foot
    if layout == "table":
        font = rng.choice(fonts)
        cols = rng.randint(4, 5)
        width = (right - PAGE_MARGIN) / cols
        lines = [[PlacedLine(_short(words, rng, font, height * 1.3, 900), font, height * 1.3, PAGE_MARGIN, top)]]
        y = top + 2.5 * pitch
        while y < bottom:
            row = []
            for column in range(cols):
                if column == 0:
                    text = _short(words, rng, font, height, width - 40)
                else:
                    text = rng.choice((str(rng.randint(0, 99999)), f"{rng.uniform(0, 999):.2f}",
                                       _short(words, rng, font, height, width - 40)))
                row.append(PlacedLine(text, font, height, PAGE_MARGIN + column * width, y))
            lines.append(row)
            y += pitch * 1.2
        return lines
    if layout == "index":
        font = rng.choice(fonts)
        gap = rng.uniform(50, 80)
        width = (right - PAGE_MARGIN - gap) / 2
        lines = []
        for column in range(2):
            x0, y = PAGE_MARGIN + column * (width + gap), top
            while y < bottom:
                pages = ", ".join(str(rng.randint(1, 400)) for _ in range(rng.randint(1, 3)))
                indent = 40 if rng.random() < 0.3 else 0
                number_x = x0 + width - font_at(font, height).getlength(pages)
                # At least a wide word space between an entry and its numbers.
                entry = _short(words, rng, font, height, min(width * 0.6, number_x - x0 - indent - 2 * height))
                lines.append([PlacedLine(entry, font, height, x0 + indent, y),
                              PlacedLine(pages, font, height, number_x, y)])
                y += pitch
        return lines
    if layout == "marginal":
        note_width = 190
        x0 = PAGE_MARGIN + note_width + 50
        lines, y = [], top
        while y < bottom:
            paragraph = _column_lines(words, rng, fonts, x0, right - x0, y, bottom, height, pitch, lang)
            # One paragraph: the lines up to the first wider gap, which would begin the next one.
            ends = [k for k in range(1, len(paragraph)) if paragraph[k][0].y - paragraph[k - 1][0].y > 1.01 * pitch]
            paragraph = paragraph[:min(ends + [len(paragraph)])][:rng.randint(3, 7)]
            lines += paragraph
            if rng.random() < 0.6 and len(paragraph) >= 3:
                font, small = rng.choice(fonts), height * 0.8
                note = _fitting(next(words)[:6], font_at(font, small), note_width)[:3]
                lines += [[PlacedLine(text, font, small, PAGE_MARGIN, paragraph[0][0].y + i * small * 1.5)]
                          for i, text in enumerate(note)]
            y = paragraph[-1][0].y + pitch * 1.5
        return lines
    raise ValueError(f"unknown layout: {layout}")


def render_page(lines, scale, rng):
    """Draws the lines at `scale` times 150 dpi: RGB image and truth lines in reading order."""
    paper, ink = rng.randint(240, 255), rng.randint(10, 45)
    canvas = Image.new("L", (PAGE_SIZE[0] * scale, PAGE_SIZE[1] * scale), paper)
    truth = []
    for pieces in lines:
        boxes = [page_render._draw_line(canvas, piece.text, font_at(piece.font, piece.height * scale),
                                        piece.x * scale, piece.y * scale, ink) for piece in pieces]
        box = (min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes),
               max(b[3] for b in boxes))
        truth.append(page_render._truth_line(" ".join(piece.text for piece in pieces), box))
    return np.asarray(canvas.convert("RGB")), truth


TURNS = {90: cv2.ROTATE_90_CLOCKWISE, 180: cv2.ROTATE_180, 270: cv2.ROTATE_90_COUNTERCLOCKWISE}


def turn(image, truth, angle):
    """The page turned clockwise by `angle` degrees; boxes keep their corners in the text's order."""
    if angle == 0:
        return image, truth
    rows, cols = image.shape[:2]
    matrix = {90: [[0, -1, rows], [1, 0, 0]], 180: [[-1, 0, cols], [0, -1, rows]],
              270: [[0, 1, 0], [-1, 0, cols]]}[angle]
    return np.ascontiguousarray(cv2.rotate(image, TURNS[angle])), page_render._map_quads(truth, np.float64(matrix))
