"""Strips for the orientation classifier: rendered lines framed as the detector frames them,
short and long, Vietnamese and English, each also turned by 180 degrees, and the engine's
exact preprocessing of a strip into the classifier's 3 x 48 x 192 block."""
import math
import random

import cv2
import numpy as np
import torch

from lumo_rec import fonts as fontmod
from lumo_rec import render, textgen, vocab
from lumo_rec.textgen import _num

from . import english

HEIGHT, WIDTH = 48, 192
LANGS = ("vi", "en")
SHORT_CHARS, LONG_CHARS = (1, 30), (30, 160)
# Share of short strips in training batches. Short strips are the hard ones (few letters, some
# reading the same both ways) and the common ones on forms, tables and headings.
TRAIN_SHORT = 2 / 3
# Words that head the cells and totals of English tables, forms and receipts.
_LABELS = ["Total", "Subtotal", "Tax", "Amount", "Price", "Qty", "Date", "Page", "Invoice", "No.", "Item",
           "Balance", "Due", "Paid", "Phone", "Fax", "Ref", "Order", "Account", "Net", "Cash", "Change",
           "Figure", "Table", "Section", "Chapter", "Step", "Version", "Room", "Total due", "Sales"]
_CURRENCY = ["$", "", "", "USD ", "EUR ", "£", "€"]
_MONTHS = ["Jan", "Feb", "March", "April", "May", "June", "July", "Aug", "Sep", "October", "Nov", "December"]


def _date(rng):
    d, m, y = rng.randint(1, 31), rng.randint(1, 12), rng.randint(1950, 2035)
    return rng.choice([f"{m:02d}/{d:02d}/{y}", f"{y}-{m:02d}-{d:02d}", f"{d} {_MONTHS[m - 1]} {y}",
                       f"{_MONTHS[m - 1]} {d}, {y}", f"{rng.randint(1, 12)}:{rng.randint(0, 59):02d} PM"])


def block(rgb):
    """RGB uint8 strip -> float32 [3, 48, 192], as the engine prepares it: height 48, width
    ceil(48 * cols / rows) in single precision capped to 192, bilinear, /255, red - 0.5,
    all / 0.5, planar, zeros right of the strip."""
    h, w = rgb.shape[:2]
    width = int(math.ceil(np.float32(np.float32(w) / np.float32(h)) * np.float32(48.0)))
    width = min(max(width, 1), WIDTH)
    img = cv2.resize(rgb, (width, HEIGHT), interpolation=cv2.INTER_LINEAR).astype(np.float32) * np.float32(1 / 255)
    img[:, :, 0] -= np.float32(0.5)
    img /= np.float32(0.5)
    out = np.zeros((3, HEIGHT, WIDTH), np.float32)
    out[:, :, :width] = img.transpose(2, 0, 1)
    return out


def _cut(text, n):
    """At most about n characters of text, ending at a word boundary when there is one."""
    if len(text) <= n:
        return text
    cut = text.rfind(" ", 0, n + 1)
    return (text[:cut] if cut > n // 2 else text[:n]).strip()


class Texts:
    """Line texts of one split, of a requested length, in either language."""

    def __init__(self, split, english_docs=None):
        self.vi = textgen.TextSampler(split, random_chars=0.0)
        self.en = english_docs if english_docs is not None else english.load(split)

    def english_short(self, rng, n):
        """Texts of tables, forms and headings: labels and figures, amounts, dates, one to three
        words in title or capital case."""
        r = rng.random()
        if r < 0.3:
            value = rng.choice([_num, _date, lambda g: g.choice(_CURRENCY) + f"{g.uniform(0, 99999):,.2f}"])(rng)
            text = rng.choice(_LABELS) + rng.choice([" ", ": ", " "]) + value
        elif r < 0.5:
            text = rng.choice([_num, _date])(rng) if rng.random() < 0.5 else \
                rng.choice(_CURRENCY) + f"{rng.uniform(0, 9999999):,.{rng.choice([0, 2])}f}"
        else:
            doc = rng.choice(self.en)
            words = [w for w in rng.choice(doc).split() if any(c.isalpha() for c in w)] or ["Notes"]
            start = rng.randrange(len(words))
            words = words[start:start + rng.randint(1, 3)]
            text = " ".join(w.capitalize() for w in words) if rng.random() < 0.6 else " ".join(words).upper()
        return _cut(text, n)

    def english(self, rng, n):
        return _cut(english.passage(self.en, rng, n), n)

    def vietnamese(self, rng, n):
        if n <= 40 and rng.random() < 0.5:
            text = self.vi.sample(rng, max_len=n)
        else:
            text = self.vi.sample(rng, max_len=n)
            while len(text) < n:
                text += " " + (rng.choice(self.vi.vi) if rng.random() < 0.7 else self.vi.sample(rng))
        return _cut(vocab.normalize(text) or "a", n)

    def line(self, rng, lang, long, forms=0.0):
        """forms: share of short English lines drawn from table and form texts."""
        n = rng.randint(*(LONG_CHARS if long else SHORT_CHARS))
        if lang == "vi":
            text = self.vietnamese(rng, n)
        elif not long and rng.random() < forms:
            text = self.english_short(rng, n)
        else:
            text = self.english(rng, n)
        return text if text.strip() else "text"


def make_pair(texts, pool, rng, lang=None, long=None, short_share=0.5, forms=0.0):
    """One rendered strip and its 180-degree turn: ((strip, label 0), (turned, label 1))."""
    lang = lang or rng.choice(LANGS)
    long = rng.random() >= short_share if long is None else long
    strip = render.render_line(texts.line(rng, lang, long, forms), pool.pick(rng), pool, rng)
    return strip, np.ascontiguousarray(strip[::-1, ::-1])


def collate(pairs):
    blocks = [block(s) for pair in pairs for s in pair]
    labels = [label for _ in pairs for label in (0, 1)]
    return torch.from_numpy(np.stack(blocks)), torch.tensor(labels, dtype=torch.int64)


class TrainBatches(torch.utils.data.IterableDataset):
    """Batch k (pairs_per_batch strips and their turns) depends only on (seed, k)."""

    def __init__(self, seed, pairs_per_batch, start_batch=0):
        self.seed, self.pairs, self.start = seed, pairs_per_batch, start_batch

    def __iter__(self):
        cv2.setNumThreads(1)
        torch.set_num_threads(1)
        texts = Texts("train")
        pool = render.FontPool(fontmod.discover()["train"])
        k = self.start
        while True:
            rng = random.Random(self.seed * 1_000_003 + k)
            yield collate([make_pair(texts, pool, rng, short_share=TRAIN_SHORT, forms=0.4)
                           for _ in range(self.pairs)])
            k += 1


# Changes whenever the way validation strips are made changes.
VAL_VERSION = "cls-1"


def strip_set(n_per_group, seed, split="val", font_split="val", texts=None):
    """Held-apart strips: n_per_group upright strips for each (language, short/long) group,
    each followed by its turn. Returns (strips, labels, groups)."""
    rng = random.Random(seed)
    texts = texts or Texts(split)
    pool = render.FontPool(fontmod.discover()[font_split])
    strips, labels, groups = [], [], []
    for lang in LANGS:
        for long in (False, True):
            for _ in range(n_per_group):
                up, turned = make_pair(texts, pool, rng, lang, long)
                strips += [up, turned]
                labels += [0, 1]
                groups += [f"{lang} {'long' if long else 'short'}"] * 2
    return strips, labels, groups
