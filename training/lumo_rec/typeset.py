"""Typewriter marks as typeset documents print them: curly quotes and apostrophes, en dashes
and ellipses, for lines that test (and teach) the characters the English table gains beyond
printable ASCII."""
import random
import re

from . import english_text, render
from .data import ENGLISH_NEIGHBOURS, english_fonts

VERSION = "typeset-1"
_RULES = [
    (re.compile(r'"([^"]*)"'), "“\\1”"),
    (re.compile(r"(?<=\w)'(?=\w)"), "’"),
    (re.compile(r"(?<![\w.,!?])'"), "‘"),
    (re.compile(r"'"), "’"),
    (re.compile(r" --? "), " – "),
    (re.compile(r"\.\.\."), "…"),
]
MARKS = "“”‘’–…"
# The marks back as a reader restricted to printable ASCII writes them.
FOLD = str.maketrans({"“": '"', "”": '"', "‘": "'", "’": "'", "–": "-", "…": "..."})


def typographic(text):
    """`text` with its typewriter quotes, apostrophes, spaced hyphens and three dots typeset."""
    for pattern, repl in _RULES:
        text = pattern.sub(repl, text)
    return text


def validation_set(n=300, seed=4242):
    """(RGB strip, text) pairs of held-apart prose that holds at least one typeset mark, in the
    held-apart faces."""
    rng = random.Random(seed)
    sampler = english_text.EnglishSampler("val")
    pool = english_fonts("val")
    items = []
    while len(items) < n:
        text = typographic(sampler._prose(rng, rng.choice([30, 45, 60, 75])))
        if any(c in MARKS for c in text):
            items.append((render.render_line(text, pool.pick(rng), pool, rng, neighbour_chars=ENGLISH_NEIGHBOURS),
                          text))
    return items
