"""Font discovery: every installed font whose character map covers the whole vocabulary (or
a given character set, such as printable ASCII for English lines).

Families are split into training and validation sets by name; the families kept
for independent evaluation are never returned for training or validation.
"""
import glob
import os
import re

from fontTools.ttLib import TTFont

from . import vocab

# Latin Modern (fonts-lmodern), the face of LaTeX documents, lives in TeX's tree only.
FONT_DIRS = ["/usr/share/fonts", "/usr/share/texmf/fonts/opentype/public/lm"]
# Kept for independent evaluation only. The URW base 35 faces are the designs the TeX Gyre
# families extend, so they stay out of training too.
EVAL_ONLY = re.compile(r"freefont|Free(Sans|Serif|Mono)|NotoSerif|texgyre|TeXGyre|urw-base35|Nimbus|URW|P052|C059",
                       re.I)
# Not text faces, or too decorative for document text; LyX's TeX faces map ASCII codes to
# other glyphs.
SKIP = re.compile(r"Emoji|Symbol|Math|Braille|Music|Ornament|Wingding|Dingbat|Hairline|Keyboard|Style Std|Script|/lyx/", re.I)
# Families held apart for validation (whole families, every weight and style).
VAL_FAMILIES = ("Cantarell", "Carlito", "Linux Biolinum", "Doulos SIL")


def group_of(family):
    """Design family a face belongs to, used to sample fonts evenly across designs."""
    return family.split()[0].lower()


def _covers(path, need):
    try:
        f = TTFont(path, fontNumber=0, lazy=True)
        cmap = f.getBestCmap() or {}
        fam = f["name"].getDebugName(1) or os.path.basename(path)
        sub = f["name"].getDebugName(2) or ""
    except Exception:
        return None
    if all(ord(c) in cmap for c in need):
        return fam, sub
    return None


def discover(chars=None):
    """Returns {'train': [...], 'val': [...], 'eval': [...]} lists of (path, family, style) of
    the faces that cover `chars` (default: the whole vocabulary)."""
    need = [c for c in (chars or vocab.CHARS) if c != " "]
    out = {"train": [], "val": [], "eval": []}
    paths = []
    for d in FONT_DIRS:
        for ext in ("ttf", "otf", "TTF", "OTF"):
            paths += glob.glob(os.path.join(d, "**", "*." + ext), recursive=True)
    for p in sorted(set(os.path.realpath(x) for x in paths)):
        if SKIP.search(p):
            continue
        r = _covers(p, need)
        if r is None:
            continue
        fam, sub = r
        if SKIP.search(fam):
            continue
        if EVAL_ONLY.search(p) or EVAL_ONLY.search(fam.replace(" ", "")):
            out["eval"].append((p, fam, sub))
            continue
        split = "val" if fam.startswith(VAL_FAMILIES) else "train"
        out[split].append((p, fam, sub))
    return out


if __name__ == "__main__":
    d = discover()
    for k, v in d.items():
        fams = sorted({f for _, f, _ in v})
        print(k, len(v), "files,", len(fams), "families:", ", ".join(fams))
