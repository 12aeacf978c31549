"""Scoring recognised text against the truth: text normalisation, edit distance, and
the assignment of found boxes to the truth lines they lie on."""
import unicodedata

import cv2
import numpy as np

FOLD = str.maketrans({
    "\u2010": "-", "\u2011": "-", "\u2012": "-", "\u2013": "-", "\u2014": "-", "\u2212": "-",
    "\u2018": "'", "\u2019": "'", "\u201c": '"', "\u201d": '"', "\u00b4": "'", "\u2032": "'",
    "\u00a0": " ",
})
# A found box belongs to the truth line holding the largest part of it, if that part is at
# least this share of the box: detector boxes are wider than the ink by design, and a
# slanted line's upright rectangle (Tesseract's) covers its neighbours' ink in part.
MIN_SHARE = 0.25


def normalize(text, spaces=True):
    """Compatibility forms composed, typographic dashes and quotes folded to ASCII, every
    run of white space one space (or none when `spaces` is false)."""
    text = unicodedata.normalize("NFKC", text).translate(FOLD)
    words = text.split()
    return " ".join(words) if spaces else "".join(words)


def edit_distance(a, b):
    """Levenshtein distance, one row of the table at a time in numpy."""
    if not a or not b:
        return max(len(a), len(b))
    codes_b = np.frombuffer(b.encode("utf-32-le"), dtype=np.uint32)
    steps = np.arange(len(b) + 1)
    row = steps.copy()
    for i, ch in enumerate(a, 1):
        substitute = row[:-1] + (codes_b != ord(ch))
        best = np.empty_like(row)
        best[0] = i
        best[1:] = np.minimum(substitute, row[1:] + 1)
        # Insertions: best[j] = min over k <= j of best[k] + (j - k).
        row = np.minimum.accumulate(best - steps) + steps
    return int(row[-1])


def _convex(quad):
    hull = cv2.convexHull(np.asarray(quad, np.float32).reshape(-1, 1, 2))
    return hull, float(cv2.contourArea(hull))


def assign_boxes(truth_quads, found_quads, min_share=MIN_SHARE):
    """For each found quadrilateral, the index of the truth quadrilateral that overlaps the
    largest part of it, or -1 when none overlaps at least `min_share` of its area."""
    truths = [_convex(q) for q in truth_quads]
    owners = []
    for quad in found_quads:
        hull, area = _convex(quad)
        best, best_area = -1, 0.0
        for index, (truth, _) in enumerate(truths):
            overlap, _ = cv2.intersectConvexConvex(hull, truth)
            if overlap > best_area:
                best, best_area = index, overlap
        owners.append(best if area > 0 and best_area >= min_share * area else -1)
    return owners


def line_readings(truth_quads, found):
    """The text read on each truth line: the texts of the found (quad, text) pairs assigned to
    it, joined with spaces in the order of their centres along the line's own direction (its
    top edge), so that a line split in pieces reads as one. Returns the per-line texts and the
    number of found boxes that fell on no line."""
    owners = assign_boxes(truth_quads, [quad for quad, _ in found])
    pieces = [[] for _ in truth_quads]
    unassigned = 0
    for owner, (quad, text) in zip(owners, found):
        if owner < 0:
            unassigned += 1
            continue
        top = np.asarray(truth_quads[owner], np.float64)
        direction = top[1] - top[0]
        pieces[owner].append((float(np.mean(np.asarray(quad, np.float64), axis=0) @ direction), text))
    return [" ".join(text for _, text in sorted(p, key=lambda item: item[0])) for p in pieces], unassigned
