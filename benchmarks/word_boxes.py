#!/usr/bin/python3
"""Word boxes against rendered truth: the words the engine returns (extract_array with
words=True) on small pages whose every word's ink box is known.

    /usr/bin/python3 benchmarks/word_boxes.py [--pages 6] [--seed 5] [--weights DIR] [--show 5] [--png]

Sets: {vi, en} x {clean, degraded} x {upright, turned over, down the page}. A page holds 6
lines of 3-9 words of the training side's texts (message catalogs, never the ones kept for
evaluation; lumo_rec.texts), each line in one of DejaVu Sans, DejaVu Serif, Liberation Sans,
Liberation Serif or Latin Modern Roman, 18-44 px, on white. A word's truth box is the bounding
box of its own ink (pixels darker than mid-grey when drawn alone). Degraded pages are blurred,
noisy, turned by up to 1 degree and stored as JPEG of quality 60; the truth boxes are turned
with them. Turned over: the page by 180 degrees; down the page: a quarter clockwise.

Figures per set: truth words, the share whose best-overlapping returned word has IoU >= 0.7
(axis-aligned boxes), the share also read exactly, and the returned words out of order: on
a line, the words matched (IoU >= 0.5) to truth words must follow the truth's order; a
mirrored line (first word at the line's far end) shows up here.

--png: each page goes through lumo.read as the bytes of a PNG file, the way the command,
its hOCR and the OCRmyPDF plugin read an image file, rather than as an array.
"""
import argparse
import os
import random
import sys

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(ROOT, "training"), os.path.join(ROOT, "build", "python"), os.path.join(ROOT, "python")]

from lumo_rec import texts  # noqa: E402

FONTS = (
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf",
    "/usr/share/texmf/fonts/opentype/public/lm/lmroman10-regular.otf",
)
TURNS = {"upright": None, "turned over": cv2.ROTATE_180, "down the page": cv2.ROTATE_90_CLOCKWISE}
WIDTH = 1100


def covers(face_path, text):
    from fontTools.ttLib import TTFont
    cmap = TTFont(face_path).getBestCmap()
    return all(ord(c) in cmap for c in text if not c.isspace())


def line_words(lang, corpus, rng):
    while True:
        words = [w for w in rng.choice(corpus).split() if any(c.isalnum() for c in w)]
        if lang == "en" and not all(32 < ord(c) < 127 for w in words for c in w):
            continue
        if len(words) >= 3:
            start = rng.randrange(0, max(1, len(words) - 3))
            return words[start:start + rng.randint(3, 9)]


def make_page(lang, corpus, fonts, rng):
    """Grey page and the truth: per line, (word, ink box) in reading order."""
    canvas = Image.new("L", (WIDTH, 100 + 6 * 110), 255)
    draw = ImageDraw.Draw(canvas)
    lines, y = [], 60
    for _ in range(6):
        size = rng.randint(18, 44)
        face = ImageFont.truetype(rng.choice(fonts), size)
        x, words = 40 + rng.randint(0, 60), []
        for word in line_words(lang, corpus, rng):
            if x + face.getlength(word) > WIDTH - 40:
                break
            alone = Image.new("L", canvas.size, 255)
            ImageDraw.Draw(alone).text((x, y), word, font=face, fill=0)
            ys, xs = np.nonzero(np.array(alone) < 128)
            if len(xs) == 0:
                continue
            words.append((word, (xs.min(), ys.min(), xs.max() + 1, ys.max() + 1)))
            draw.text((x, y), word, font=face, fill=0)
            x += face.getlength(word + " ")
        lines.append(words)
        y += int(size * 2.2) + 10
    return np.array(canvas), lines


def transformed(box, matrix):
    x0, y0, x1, y1 = box
    corners = np.float64([[x0, y0, 1], [x1, y0, 1], [x1, y1, 1], [x0, y1, 1]]) @ matrix.T
    return (corners[:, 0].min(), corners[:, 1].min(), corners[:, 0].max(), corners[:, 1].max())


def degrade(image, lines, rng):
    rows, cols = image.shape
    turn = cv2.getRotationMatrix2D((cols / 2, rows / 2), rng.uniform(-1.0, 1.0), 1.0)
    image = cv2.warpAffine(image, turn, (cols, rows), flags=cv2.INTER_LINEAR, borderValue=255)
    image = cv2.GaussianBlur(image, (0, 0), rng.uniform(0.5, 1.0))
    noise = np.random.default_rng(rng.randrange(1 << 30)).normal(0, 8, image.shape)
    image = np.clip(image + noise, 0, 255).astype(np.uint8)
    image = cv2.imdecode(cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, 60])[1], cv2.IMREAD_GRAYSCALE)
    return image, [[(w, transformed(b, turn)) for w, b in line] for line in lines]


def turn_page(image, lines, turn):
    if turn is None:
        return image, lines
    rows, cols = image.shape
    if turn == cv2.ROTATE_180:
        matrix = np.float64([[-1, 0, cols], [0, -1, rows]])
    else:
        matrix = np.float64([[0, -1, rows], [1, 0, 0]])
    return cv2.rotate(image, turn), [[(w, transformed(b, matrix)) for w, b in line] for line in lines]


def iou(a, b):
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    inter = max(0.0, w) * max(0.0, h)
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def bounds(points):
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return (min(xs), min(ys), max(xs) + 1, max(ys) + 1)


class Tally:
    def __init__(self):
        self.words = self.fitting = self.exact = self.out_of_order = self.returned = 0
        self.misses = []

    def score(self, lines, records):
        truth = [(i, j, w, b) for i, line in enumerate(lines) for j, (w, b) in enumerate(line)]
        found = [[(w["text"], bounds(w["box"])) for w in r.get("words", [])] for r in records]
        flat = [(text, box) for words in found for text, box in words]
        self.returned += len(flat)
        for i, j, word, box in truth:
            self.words += 1
            best = max(flat, key=lambda f: iou(f[1], box), default=None)
            score = iou(best[1], box) if best else 0.0
            self.fitting += score >= 0.7
            self.exact += score >= 0.7 and best[0] == word
            if score < 0.7:
                self.misses.append((word, box, best, score))
        for words in found:
            matched = []
            for _, box in words:
                best = max(truth, key=lambda t: iou(t[3], box), default=None)
                if best is not None and iou(best[3], box) >= 0.5:
                    matched.append((best[0], best[1]))
            self.out_of_order += sum(1 for a, b in zip(matched, matched[1:]) if b <= a)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--pages", type=int, default=6, help="pages per set")
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--weights", default=os.path.join(ROOT, "weights"))
    ap.add_argument("--show", type=int, default=5, help="words below 0.7 to print per set")
    ap.add_argument("--png", action="store_true", help="read each page through lumo.read as a PNG file's bytes")
    args = ap.parse_args()
    import lumo

    engine = lumo.OcrEngine(args.weights)

    def read(image, lang):
        if not args.png:
            return engine.extract_array(cv2.cvtColor(image, cv2.COLOR_GRAY2BGR), lang, return_dict=True,
                                        words=True)
        (page,) = lumo.read(cv2.imencode(".png", image)[1].tobytes(), lang, words=True, engine=engine)
        return page.records
    corpus = texts.load_corpus()["train"]
    print(f"{'set':<32} {'words':>6} {'IoU>=0.7':>9} {'and exact':>10} {'out of order':>13}")
    total = Tally()
    for lang in ("vi", "en"):
        fonts = [f for f in FONTS if covers(f, "ăâđêôơưạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ")] \
            if lang == "vi" else list(FONTS)
        for condition in ("clean", "degraded"):
            for turn_name, turn in TURNS.items():
                tally = Tally()
                for index in range(args.pages):
                    rng = random.Random(f"{args.seed}-{lang}-{condition}-{index}")
                    image, lines = make_page(lang, corpus[lang], fonts, rng)
                    if condition == "degraded":
                        image, lines = degrade(image, lines, rng)
                    image, lines = turn_page(image, lines, turn)
                    tally.score(lines, read(image, lang))
                name = f"{lang} {condition} {turn_name}"
                print(f"{name:<32} {tally.words:>6} {100 * tally.fitting / tally.words:>8.1f}% "
                      f"{100 * tally.exact / tally.words:>9.1f}% {tally.out_of_order:>13}")
                for word, box, best, score in tally.misses[:args.show]:
                    print(f"    {word!r} {tuple(round(v) for v in box)} -> "
                          f"{best[0] if best else None!r} {best[1] if best else ''} IoU {score:.2f}")
                for key in ("words", "fitting", "exact", "out_of_order", "returned"):
                    setattr(total, key, getattr(total, key) + getattr(tally, key))
    print(f"{'all':<32} {total.words:>6} {100 * total.fitting / total.words:>8.1f}% "
          f"{100 * total.exact / total.words:>9.1f}% {total.out_of_order:>13}")


if __name__ == "__main__":
    main()
