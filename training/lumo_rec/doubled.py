"""Validation strips of words with a doubled letter or a doubled sign, the cases a CTC reader
gets wrong when two equal narrow characters leave it no frame for the blank between them
(`little` read `litle`, `--all` read `-all`).

Words come from the held-apart documents (`EnglishSampler("val")`), the strips are set in the
held-apart faces; neither is ever trained on."""
import random
import re

from . import english_text, render
from .data import ENGLISH_NEIGHBOURS, english_fonts

VERSION = "doubled-1"
_DOUBLED_LETTER = re.compile(r"([A-Za-z])\1")
_PLAIN_WORD = re.compile(r"^[A-Za-z]+$")
# Doubled signs as documents print them, around a held-apart word w (and a second one v).
_SIGNS = ["--{w}", "--{w}-{v}", "{w}...", "{w}::{v}", "{w}=={n}", "{w} && {v}", "{w} || {v}", "//{w}",
          "__{w}__", "{w}--", "..."]


def _pools():
    sampler = english_text.EnglishSampler("val")
    words = [w for w in sampler.words if _PLAIN_WORD.match(w)]
    doubled = sorted({w for w in words if _DOUBLED_LETTER.search(w)})
    contractions = sorted({m for d in sampler.docs[::3] for line in d[::3]
                           for m in re.findall(r"\b[A-Za-z]+'ll\b", line)})
    return doubled + contractions, [w.lower() for w in words if 2 < len(w) < 12]


def validation_set(n=400, seed=1123):
    """(RGB strip, text) pairs: three quarters words with a doubled letter, a quarter doubled
    signs, one to three words a strip."""
    rng = random.Random(seed)
    doubled, plain = _pools()
    pool = english_fonts("val")
    items = []
    for _ in range(n):
        words = []
        for _ in range(rng.randint(1, 3)):
            if rng.random() < 0.75:
                words.append(rng.choice(doubled))
            else:
                words.append(rng.choice(_SIGNS).format(w=rng.choice(plain), v=rng.choice(plain),
                                                       n=rng.randint(0, 99)))
        text = " ".join(words)
        items.append((render.render_line(text, pool.pick(rng), pool, rng, neighbour_chars=ENGLISH_NEIGHBOURS),
                      text))
    return items


def has_doubled_sign(word):
    return any(a == b and not a.isalnum() for a, b in zip(word, word[1:]))
