"""Where the words of a found line lie on the page: the line's strip is cut at
its blank gaps (`_lumo_core.word_segments`) and the recognised words are
matched to the pieces. For the hOCR and the PDF text layer."""
from numbers import Real
from typing import List, Sequence, Tuple

from _lumo_core import word_segments

Quad = Sequence[Tuple[float, float]]


def add_words(image, records):
    """Gives each record of `image` that has none a "words" list: each word of
    its text with the box of the ink it lies on, as wide as that ink and as
    high as the line, and the line's confidence (the recognisers score lines,
    not words)."""
    missing = [record for record in records if "words" not in record]
    segments = word_segments(image, [record["box"] for record in missing])
    for record, line_segments in zip(missing, segments):
        line = bounds(record["box"])
        record["words"] = [{"text": word, "confidence": record["confidence"], "box": _word_box(quad, line)}
                           for word, quad in place_words(record["text"].split(), line_segments)]


def words_of(record):
    """(text, [x0, y0, x1, y1], confidence) of each word of `record`: its
    "words" entries, dicts of "text", "box" (four corners, or the bounds) and
    "confidence", or (text, bounds) pairs, which have the line's confidence."""
    found = []
    for word in record.get("words") or ():
        if isinstance(word, dict):
            found.append((word["text"], bounds(word["box"]), word.get("confidence", record["confidence"])))
        else:
            text, box = word
            found.append((text, bounds(box), record["confidence"]))
    return found


def _word_box(quad, line):
    """A word's box: along the line, its quadrilateral's extent widened by a pixel, since
    the strip is resampled from the page on a grid of whole strip pixels; across, the
    line's whole height, since marks above and below letters may reach past the
    detected box of a slanted line."""
    x0, _, x1, _ = bounds(quad)
    return [max(x0 - 1, line[0]), line[1], max(x0 - 1, min(x1 + 1, line[2])), line[3]]


def bounds(box):
    """[x0, y0, x1, y1] of a box given by its corners, or already so."""
    if all(isinstance(value, Real) for value in box):
        return [int(value) for value in box]
    xs = [p[0] for p in box]
    ys = [p[1] for p in box]
    return [int(min(xs)), int(min(ys)), int(round(max(xs))), int(round(max(ys)))]


def _join(first: Quad, last: Quad) -> Quad:
    """The quadrilateral from `first`'s left edge to `last`'s right edge."""
    return (first[0], last[1], last[2], first[3])


def _part(quad: Quad, begin: float, end: float) -> Quad:
    """The slice of `quad` between fractions `begin` and `end` of its length."""
    def along(a, b, t):
        return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t)
    return (along(quad[0], quad[1], begin), along(quad[0], quad[1], end),
            along(quad[3], quad[2], end), along(quad[3], quad[2], begin))


def _gap(left: Quad, right: Quad) -> float:
    """Distance between the right edge of `left` and the left edge of `right`."""
    a = ((left[1][0] + left[2][0]) / 2, (left[1][1] + left[2][1]) / 2)
    b = ((right[0][0] + right[3][0]) / 2, (right[0][1] + right[3][1]) / 2)
    return ((b[0] - a[0]) ** 2 + (b[1] - a[1]) ** 2) ** 0.5


def _length(quad: Quad) -> float:
    return ((quad[1][0] - quad[0][0]) ** 2 + (quad[1][1] - quad[0][1]) ** 2) ** 0.5


def place_words(words: Sequence[str], segments: Sequence[Quad]) -> List[Tuple[str, Quad]]:
    """Matches the recognised `words` of a line to the inked `segments` of its
    strip (pieces between blank gaps, in order along the line), giving each
    word the quadrilateral that holds it.

    More segments than words: the widest gaps separate the words and the
    pieces between them are joined. Fewer: each segment takes a run of words
    whose length in characters best matches its share of the line, and splits
    itself between them by their lengths. Every segment goes to some word, so
    the words cover all the ink the segments cover.
    """
    if not words or not segments:
        return []
    if len(segments) >= len(words):
        order = sorted(range(len(segments) - 1), key=lambda i: -_gap(segments[i], segments[i + 1]))
        cuts = sorted(order[:len(words) - 1])
        starts = [0] + [c + 1 for c in cuts]
        ends = cuts + [len(segments) - 1]
        return [(word, _join(segments[s], segments[e])) for word, s, e in zip(words, starts, ends)]

    runs = _runs_by_length([len(w) + 1 for w in words], [_length(s) for s in segments])
    placed = []
    for segment, (first, last) in zip(segments, runs):
        run = words[first:last]
        # The words' shares of the segment, one space between two words.
        total = sum(len(w) for w in run) + len(run) - 1
        begin = 0
        for word in run:
            placed.append((word, _part(segment, begin / total, (begin + len(word)) / total)))
            begin += len(word) + 1
    return placed


def _runs_by_length(sizes, lengths):
    """Cuts `sizes` (one per word) into len(lengths) non-empty runs in order so
    that each run's share of the characters is closest to its segment's share
    of the line; returns (first, end) index pairs."""
    words, pieces = len(sizes), len(lengths)
    total_size, total_length = float(sum(sizes)), float(sum(lengths)) or 1.0
    prefix = [0]
    for size in sizes:
        prefix.append(prefix[-1] + size)
    inf = float("inf")
    # cost[k][j]: best cost of the first k segments holding the first j words.
    cost = [[inf] * (words + 1) for _ in range(pieces + 1)]
    back = [[0] * (words + 1) for _ in range(pieces + 1)]
    cost[0][0] = 0.0
    for k in range(1, pieces + 1):
        share = lengths[k - 1] / total_length
        for j in range(k, words - (pieces - k) + 1):
            for i in range(k - 1, j):
                if cost[k - 1][i] == inf:
                    continue
                c = cost[k - 1][i] + abs((prefix[j] - prefix[i]) / total_size - share)
                if c < cost[k][j]:
                    cost[k][j], back[k][j] = c, i
    runs, j = [], words
    for k in range(pieces, 0, -1):
        i = back[k][j]
        runs.append((i, j))
        j = i
    return runs[::-1]
