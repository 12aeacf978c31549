"""Batches of rendered lines, grouped by width, generated in a worker process.

Batch k of a run depends only on (seed, k), so a resumed run sees the same data it
would have seen without the interruption."""
import random
import re

import cv2
import numpy as np
import torch
from fontTools.ttLib import TTFont

from . import english, english_text
from . import fonts as fontmod
from . import render, textgen, vocab
from .model import Recognizer


def make_sample(sampler, pool, rng):
    text = sampler.sample(rng)
    img = render.render_line(text, pool.pick(rng), pool, rng)
    return render.preprocess(img), text


def english_strip(sampler, pool, rng):
    """(RGB strip, text) of one English line. A third of the lines are set with wider word gaps
    (one to three spaces per gap), as justified lines are, the text keeping single spaces."""
    text = sampler.sample(rng)
    shown = text
    if " " in text and rng.random() < 0.33:
        shown = "".join(c * rng.randint(1, 3) if c == " " else c for c in text)
    return render.render_line(shown, pool.pick(rng), pool, rng, neighbour_chars=ENGLISH_NEIGHBOURS), text


ENGLISH_NEIGHBOURS = "aeomnhtgpylkbqHAE"


def english_fonts(split):
    """Faces for English lines: every face of the split that covers printable ASCII, not only
    those that cover Vietnamese as well."""
    return render.FontPool(fontmod.discover(english_text.PRINTABLE)[split])


# Faces of code listings.
MONOSPACE = re.compile(r"Mono|Code|Hack|Inconsolata|Typewriter|Courier|Consol|Cousine", re.I)


class DocumentFonts:
    """The faces of one split for document lines: all of them, and the monospace ones for code;
    `pick(text, mono, rng)` draws a face that has every character of `text`."""

    def __init__(self, split):
        entries = fontmod.discover(english_text.PRINTABLE)[split]
        self.all = render.FontPool(entries)
        self.mono = render.FontPool([e for e in entries if MONOSPACE.search(e[1])] or entries)
        self._cmaps = {}

    def covers(self, path, text):
        if path not in self._cmaps:
            self._cmaps[path] = set(TTFont(path, fontNumber=0, lazy=True).getBestCmap() or {})
        return all(ord(c) in self._cmaps[path] for c in text if not c.isascii())

    def pick(self, text, mono, rng):
        pool = self.mono if mono else self.all
        for _ in range(20):
            path = pool.pick(rng)
            if self.covers(path, text):
                return pool, path
        return None, None


# Share of document lines with hyphens that print them as minus signs, as manual pages set the
# dashes of options (a wider, heavier bar on the math axis, read as `-`).
MINUS_SHARE = 0.3


def document_strip(sampler, fonts, rng):
    """(RGB strip, text) of one line of a typeset document (`DocumentSampler`), in a face that
    has all its characters; None when no face drawn has them."""
    text, mono = sampler.sample_styled(rng)
    shown = text
    if "-" in text and rng.random() < MINUS_SHARE:
        shown = text.replace("-", "\u2212")
    pool, path = fonts.pick(shown, mono, rng)
    if path is None:
        return None
    return render.render_line(shown, path, pool, rng, neighbour_chars=ENGLISH_NEIGHBOURS), text


def english_input(strip, wide=False):
    """An RGB strip as the English stage feeds it (48 pixels high, bilinear), converted as its
    exported graph converts it into the network's input."""
    with torch.no_grad():
        img, _ = english.network_input(torch.from_numpy(english.block(strip))[None], wide)
    return img[0].numpy()


def make_document_sample(sampler, fonts, en_sampler, en_pool, rng, wide=False):
    made = document_strip(sampler, fonts, rng)
    strip, text = made if made is not None else english_strip(en_sampler, en_pool, rng)
    return english_input(strip, wide), text


def make_english_sample(sampler, pool, rng, wide=False):
    """An English line as the English stage feeds it, converted into the network's input."""
    strip, text = english_strip(sampler, pool, rng)
    return english_input(strip, wide), text


def collate(items):
    """items: list of (tensor [3, 32, w], text). Pads on the right by repeating the last column."""
    wmax = max(x.shape[2] for x, _ in items)
    batch = np.empty((len(items), 3, 32, wmax), np.float32)
    for i, (x, _) in enumerate(items):
        batch[i, :, :, : x.shape[2]] = x
        batch[i, :, :, x.shape[2]:] = x[:, :, -1:]
    widths = torch.tensor([x.shape[2] for x, _ in items], dtype=torch.int64)
    targets = [torch.tensor(vocab.encode(t), dtype=torch.int64) for _, t in items]
    return {
        "images": torch.from_numpy(batch),
        "frames": Recognizer.frames(widths),
        "targets": torch.cat(targets),
        "target_lengths": torch.tensor([len(t) for t in targets], dtype=torch.int64),
        "texts": [t for _, t in items],
    }


class TrainBatches(torch.utils.data.IterableDataset):
    GROUP = 8  # batches rendered together and sorted by width

    def __init__(self, seed, batch_size, start_batch=0, english_share=0.0, documents_share=0.0, english_wide=False):
        """english_share: the share of lines that are English, made as the English stage
        feeds them (`make_english_sample`); the rest are Vietnamese. documents_share: the share
        of the English lines that are lines of typeset documents (`make_document_sample`).
        english_wide: English lines keep their columns (`english.to_network`)."""
        self.seed, self.batch_size, self.start_batch = seed, batch_size, start_batch
        self.english_share, self.documents_share = english_share, documents_share
        self.english_wide = english_wide

    def __iter__(self):
        cv2.setNumThreads(1)
        torch.set_num_threads(1)
        sampler = textgen.TextSampler("train")
        en_sampler = english_text.EnglishSampler("train") if self.english_share > 0 else None
        pool = render.FontPool(fontmod.discover()["train"])
        en_pool = english_fonts("train") if self.english_share > 0 else None
        doc_sampler = english_text.DocumentSampler("train") if self.documents_share > 0 else None
        doc_fonts = DocumentFonts("train") if self.documents_share > 0 else None

        def english_line(rng):
            # no draw at all without document lines, so that such runs see the data they always saw
            if self.documents_share > 0 and rng.random() < self.documents_share:
                return make_document_sample(doc_sampler, doc_fonts, en_sampler, en_pool, rng, self.english_wide)
            return make_english_sample(en_sampler, en_pool, rng, self.english_wide)

        g = self.start_batch // self.GROUP
        skip = self.start_batch % self.GROUP
        while True:
            rng = random.Random(self.seed * 1_000_003 + g)
            items = [english_line(rng) if rng.random() < self.english_share
                     else make_sample(sampler, pool, rng) for _ in range(self.GROUP * self.batch_size)]
            items.sort(key=lambda it: it[0].shape[2])
            batches = [items[i:i + self.batch_size] for i in range(0, len(items), self.batch_size)]
            rng.shuffle(batches)
            for b in batches[skip:]:
                yield collate(b)
            skip = 0
            g += 1


# Changes whenever the way validation lines are made changes, so that figures on different
# sets are never compared (train.py re-scores the shipped model on a new set).
VAL_VERSION = "detector-crops-1"


# English validation strips (held-apart documents, summaries and fonts), versioned as above.
EN_VAL_VERSION = "en-strips-2"


def english_validation_set(n=300, seed=2718):
    """(RGB strip, text) pairs, read through the English stage's input by `english.read`."""
    rng = random.Random(seed)
    sampler = english_text.EnglishSampler("val")
    pool = render.FontPool(fontmod.discover()["val"])
    return [english_strip(sampler, pool, rng) for _ in range(n)]


def validation_set(n=600, seed=20240601, split="val", font_split="val"):
    """Held-apart lines: texts and fonts never used for training."""
    rng = random.Random(seed)
    sampler = textgen.TextSampler(split, random_chars=0.0)
    pool = render.FontPool(fontmod.discover()[font_split])
    return [make_sample(sampler, pool, rng) for _ in range(n)]
