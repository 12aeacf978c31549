"""Vietnamese and mixed text for synthetic lines.

Sources: translated strings of the Vietnamese message catalogs installed under
/usr/share/locale/vi/LC_MESSAGES (minus the catalogs kept for independent evaluation),
the hunspell-vi word list, and generated numbers, dates, prices and codes. English
words come from the catalogs' original strings.
"""
import gettext
import glob
import os
import re
import zlib

from . import vocab

LOCALE_DIR = "/usr/share/locale/vi/LC_MESSAGES"
HUNSPELL_DIC = "/usr/share/hunspell/vi_VN.dic"
# Never trained on: these catalogs belong to the evaluation set.
EVAL_CATALOGS = {"coreutils", "git", "libc", "glib20", "gtk30", "gtk30-properties"}

_FMT = re.compile(r"%(\d+\$)?[-#0 +']*(\d+|\*)?(\.(\d+|\*))?(hh|h|ll|l|L|z|j|t|I64)?[sdiuxXcfgeEpo]|%[A-Za-z]\b|\{[^}]*\}|\$\{[^}]*\}|<[^>]{1,40}>|\\[nt]")
_ACCEL = re.compile(r"(?<=\w)_(?=\w)|^_|(?<=\s)_|&(?=\w)")


def split_of(key):
    """'val' for about one key in ten, stable across runs and machines."""
    return "val" if zlib.crc32(key.encode("utf-8")) % 10 == 0 else "train"


def _clean(s):
    s = _FMT.sub(" ", s)
    s = _ACCEL.sub("", s)
    out = []
    for line in s.split("\n"):
        t = vocab.normalize(line)
        if t and len(t) >= 2 and any(c.isalnum() for c in t):
            out.append(t)
    return out


def load_catalog_pairs(names=None, exclude=EVAL_CATALOGS):
    """Yields (english, vietnamese) string pairs of the installed catalogs."""
    for mo in sorted(glob.glob(os.path.join(LOCALE_DIR, "*.mo"))):
        name = os.path.basename(mo)[:-3]
        if names is not None and name not in names:
            continue
        if names is None and name in exclude:
            continue
        try:
            with open(mo, "rb") as f:
                cat = gettext.GNUTranslations(f)._catalog
        except Exception:
            continue
        for k, v in cat.items():
            src = k[0] if isinstance(k, tuple) else k
            if not src or not v:
                continue
            src = src.split("\x04")[-1]  # drop message context
            yield src, v


def load_corpus(names=None, exclude=EVAL_CATALOGS):
    """Returns {'train': {'vi': [...], 'en': [...]}, 'val': {...}} of cleaned lines."""
    out = {s: {"vi": set(), "en": set()} for s in ("train", "val")}
    for src, tr in load_catalog_pairs(names, exclude):
        for t in _clean(tr):
            out[split_of(t)]["vi"].add(t)
        for t in _clean(src):
            out[split_of(t)]["en"].add(t)
    return {s: {k: sorted(v) for k, v in d.items()} for s, d in out.items()}


def load_words():
    """hunspell-vi words split into train / val by word."""
    words = {"train": [], "val": []}
    with open(HUNSPELL_DIC, encoding="utf-8") as f:
        next(f)
        for line in f:
            w = vocab.normalize(line.split("/")[0].strip())
            if w:
                words[split_of(w)].append(w)
    return words
