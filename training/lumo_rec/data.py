"""Batches of rendered lines, grouped by width, generated in a worker process.

Batch k of a run depends only on (seed, k), so a resumed run sees the same data it
would have seen without the interruption."""
import random

import cv2
import numpy as np
import torch

from . import fonts as fontmod
from . import render, textgen, vocab
from .model import Recognizer


def make_sample(sampler, pool, rng):
    text = sampler.sample(rng)
    img = render.render_line(text, pool.pick(rng), pool, rng)
    return render.preprocess(img), text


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

    def __init__(self, seed, batch_size, start_batch=0):
        self.seed, self.batch_size, self.start_batch = seed, batch_size, start_batch

    def __iter__(self):
        cv2.setNumThreads(1)
        sampler = textgen.TextSampler("train")
        pool = render.FontPool(fontmod.discover()["train"])
        g = self.start_batch // self.GROUP
        skip = self.start_batch % self.GROUP
        while True:
            rng = random.Random(self.seed * 1_000_003 + g)
            items = [make_sample(sampler, pool, rng) for _ in range(self.GROUP * self.batch_size)]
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


def validation_set(n=600, seed=20240601, split="val", font_split="val"):
    """Held-apart lines: texts and fonts never used for training."""
    rng = random.Random(seed)
    sampler = textgen.TextSampler(split, random_chars=0.0)
    pool = render.FontPool(fontmod.discover()[font_split])
    return [make_sample(sampler, pool, rng) for _ in range(n)]
