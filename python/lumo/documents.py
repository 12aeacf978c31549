"""Documents in, searchable documents out.

A document is a PDF file, a multi-page TIFF or a single image; each of its
pages is read on its own and comes back as one `Page`, numbered from 1:

    engine = lumo.OcrEngine(lumo.default_weights_dir())
    for page in read_document(engine, "scan.pdf", pages=[1, 2, 3], dpi=300):
        print(page.number, page.error or [r["text"] for r in page.records])

PDF pages are rendered in this process by Poppler (`_lumo_core.PdfDocument`),
TIFF frames decoded by libtiff (`_lumo_core.TiffDocument`), both one at a
time and within the engine's `max_pixels`: a document of any length holds one
page image in memory. `to_hocr` writes the pages as one hOCR file
with the place of every word.
"""
import html
import os
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Iterator, List, Optional, Sequence, Tuple

import cv2

from _lumo_core import PdfDocument, TiffDocument, word_segments

PDF_SIGNATURE = b"%PDF-"
TIFF_SIGNATURES = (b"II*\x00", b"MM\x00*")
# Of 150, 200 and 300 dpi, 300 read scanned-style pages of both languages best
# (benchmarks/pdf_pages.py dpi; figures in the README).
DEFAULT_DPI = 300.0
# What PdfDocument.render accepts.
DPI_RANGE = (20, 1200)

Quad = Sequence[Tuple[float, float]]


class DocumentError(Exception):
    """A document that cannot be read at all; the message says why."""


@dataclass
class Page:
    """One page of a document: its records (dicts with "text", "confidence",
    "box", and "words" when asked for), or the `error` that kept it from being
    read. `size` is (width, height) of the page image in pixels."""

    path: str
    number: int
    records: List[dict] = field(default_factory=list)
    seconds: float = 0.0
    size: Tuple[int, int] = (0, 0)
    error: Optional[str] = None


def parse_pages(text: str) -> List[int]:
    """Page numbers from a list like "1-3,7", ascending and without repeats."""
    numbers = set()
    for part in text.split(","):
        first, dash, last = part.strip().partition("-")
        try:
            low = int(first)
            high = int(last) if dash else low
        except ValueError:
            raise ValueError(f"not a page range: {part.strip()!r} (write e.g. 1-3,7)") from None
        if low < 1 or high < low:
            raise ValueError(f"not a page range: {part.strip()!r} (pages count from 1, low to high)")
        numbers.update(range(low, high + 1))
    return sorted(numbers)


def document_kind(path: str) -> str:
    """"pdf", "tiff" (of several pages) or "image" (anything else, for the
    engine to read or refuse), by the file's first bytes: names may lie, and
    standard input has none."""
    try:
        with open(path, "rb") as file:
            head = file.read(8)
    except OSError:
        return "image"
    if head.startswith(PDF_SIGNATURE):
        return "pdf"
    if not head.startswith(TIFF_SIGNATURES):
        return "image"
    try:
        return "tiff" if TiffDocument(path).page_count > 1 else "image"
    except RuntimeError:
        return "image"


def _pdf_pages(path, numbers, dpi, password, max_pixels):
    try:
        document = PdfDocument(path, password, max_pixels)
    except RuntimeError as error:
        raise DocumentError(str(error)) from None
    for number in numbers if numbers is not None else range(1, document.page_count + 1):
        if number > document.page_count:
            yield number, f"no page {number}: the document has {document.page_count}"
            continue
        try:
            used = document.page_dpi(number - 1, dpi)
            if used < dpi:
                warnings.warn(f"page {number} of {path}: rendered at {used:.0f} dpi, not {dpi:g}: more would "
                              f"exceed max_pixels = {max_pixels}", stacklevel=2)
            yield number, document.render(number - 1, dpi)
        except RuntimeError as error:
            yield number, str(error)
        except MemoryError:
            yield number, f"Cannot render page {number} of {path}: out of memory"


def _tiff_pages(path, numbers, max_pixels):
    try:
        document = TiffDocument(path, max_pixels)
    except RuntimeError as error:
        raise DocumentError(str(error)) from None
    for number in numbers if numbers is not None else range(1, document.page_count + 1):
        if number > document.page_count:
            yield number, f"no page {number}: the document has {document.page_count}"
            continue
        try:
            yield number, document.read(number - 1)
        except RuntimeError as error:
            yield number, str(error)
        except MemoryError:
            yield number, f"Cannot read page {number} of {path}: out of memory"


def read_document(engine, path: str, lang: str = "vi", pages: Optional[Iterable[int]] = None,
                  dpi: float = DEFAULT_DPI, password: str = "", words: bool = False) -> Iterator[Page]:
    """The pages of the document at `path`, in order, read with `engine`.

    `pages`: the page numbers to read (from 1), all when None. `dpi`: the
    resolution PDF pages are rendered at. `words`: also give each record a
    "words" list of (text, [x0, y0, x1, y1]) in page pixels.
    A page that cannot be rendered, decoded or read comes back with `error`
    set and the following pages are still read; a document that cannot be
    opened at all raises DocumentError. Errors of the engine's arguments
    (an unknown language) are raised as they are.
    """
    numbers = None if pages is None else sorted(set(pages))
    if numbers and numbers[0] < 1:
        raise ValueError(f"page numbers count from 1, got {numbers[0]}")
    kind = document_kind(path)
    if kind == "pdf":
        source = _pdf_pages(path, numbers, dpi, password, engine.max_pixels)
    elif kind == "tiff":
        source = _tiff_pages(path, numbers, engine.max_pixels)
    else:
        yield from _single_image(engine, path, lang, numbers, words)
        return
    for number, image in source:
        if isinstance(image, str):
            yield Page(path, number, error=image)
            continue
        yield read_page(engine, path, number, image, lang, words)


def _single_image(engine, path, lang, numbers, words):
    for number in numbers if numbers is not None else [1]:
        if number != 1:
            yield Page(path, number, error=f"no page {number}: the document has 1")
            continue
        start = time.perf_counter()
        try:
            records = engine.extract(path, lang=lang, return_dict=True)
        except RuntimeError as error:
            raise DocumentError(_page_failure(error)) from None
        seconds = time.perf_counter() - start
        size = (0, 0)
        if words:
            # Read again for the words' places: the engine keeps no pixels after a call.
            image = cv2.imread(path, cv2.IMREAD_COLOR)
            if image is None:
                raise DocumentError(f"Cannot read image: {path}")
            size = (image.shape[1], image.shape[0])
            _add_words(image, records)
        yield Page(path, 1, records, seconds, size)


def _page_failure(error: RuntimeError) -> str:
    """What the engine's failure on a page says; an unknown language is the
    caller's error, not the page's, and is raised as it is."""
    if str(error).startswith("Unsupported language"):
        raise error
    return str(error)


def read_page(engine, path: str, number: int, image, lang: str = "vi", words: bool = False) -> Page:
    """Reads one page image (uint8, blue-green-red) as page `number` of `path`."""
    start = time.perf_counter()
    try:
        records = engine.extract_array(image, lang=lang, return_dict=True)
    except RuntimeError as error:
        return Page(path, number, error=_page_failure(error))
    seconds = time.perf_counter() - start
    if words:
        _add_words(image, records)
    return Page(path, number, records, seconds, (image.shape[1], image.shape[0]))


# --- words ---------------------------------------------------------------------

def _add_words(image, records):
    segments = word_segments(image, [record["box"] for record in records])
    for record, line_segments in zip(records, segments):
        line = _bounds(record["box"])
        record["words"] = [(word, _word_box(quad, line))
                           for word, quad in place_words(record["text"].split(), line_segments)]


def _word_box(quad, line):
    """A word's box: along the line, its quadrilateral's extent widened by a pixel, since
    the strip is resampled from the page on a grid of whole strip pixels; across, the
    line's whole height, since marks above and below letters may reach past the
    detected box of a slanted line."""
    x0, _, x1, _ = _bounds(quad)
    return [max(x0 - 1, line[0]), line[1], max(x0 - 1, min(x1 + 1, line[2])), line[3]]


def _bounds(points):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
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


# --- hOCR ----------------------------------------------------------------------

_LANGS = {"vi": "vi", "en": "en"}


def to_hocr(pages: Iterable[Page], lang: str = "vi", title: str = "") -> str:
    """One hOCR (XHTML) document for `pages` read with words=True: an ocr_page
    per page that was read (bbox its size), an ocr_line per record in reading
    order, an ocrx_word per word with its bbox and x_wconf (the line's
    confidence in percent: the recognisers score lines, not words)."""
    out = [
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" '
        '"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">\n'
        f'<html xmlns="http://www.w3.org/1999/xhtml" xml:lang="{_LANGS.get(lang, lang)}" '
        f'lang="{_LANGS.get(lang, lang)}">\n<head>\n'
        f'<title>{html.escape(title)}</title>\n'
        '<meta http-equiv="Content-Type" content="text/html;charset=utf-8"/>\n'
        '<meta name="ocr-system" content="lumo"/>\n'
        '<meta name="ocr-capabilities" content="ocr_page ocr_line ocrx_word"/>\n'
        '</head>\n<body>\n'
    ]
    for page in pages:
        if page.error:
            continue
        n = page.number
        width, height = page.size
        out.append(f'<div class="ocr_page" id="page_{n}" title="image '
                   f'{html.escape(_quoted(page.path))}; bbox 0 0 {width} {height}; ppageno {n - 1}">\n')
        for l, record in enumerate(page.records, 1):
            if not record.get("words"):
                continue
            x0, y0, x1, y1 = _bounds(record["box"])
            slope, intercept = _baseline(record["box"], x0, y1)
            out.append(f' <span class="ocr_line" id="line_{n}_{l}" title="bbox {x0} {y0} {x1} {y1}; '
                       f'baseline {slope:.3f} {intercept}">')
            wconf = int(round(100 * max(0.0, min(1.0, record["confidence"]))))
            for w, (text, box) in enumerate(record["words"], 1):
                out.append(f'<span class="ocrx_word" id="word_{n}_{l}_{w}" title="bbox '
                           f'{box[0]} {box[1]} {box[2]} {box[3]}; x_wconf {wconf}">{html.escape(text)}</span> ')
            out[-1] = out[-1].rstrip()
            out.append('</span>\n')
        out.append('</div>\n')
    out.append('</body>\n</html>\n')
    return "".join(out)


def _quoted(path):
    return '"' + path.replace('"', "'") + '"'


def _baseline(box, left, bottom):
    """hOCR's baseline: the slope of the box's lower edge and its height, at
    the line's left end, above the bottom of the line's bbox (zero or less)."""
    (ax, ay), (bx, by) = box[3], box[2]
    slope = (by - ay) / (bx - ax) if bx != ax else 0.0
    return slope, min(0, int(round(ay + slope * (left - ax) - bottom)))


def write_hocr(engine, path: str, out_path: str, lang: str = "vi", **options) -> List[Page]:
    """Reads the document at `path` and writes its hOCR to `out_path`;
    returns the pages (those with `error` set are left out of the file)."""
    pages = list(read_document(engine, path, lang=lang, words=True, **options))
    Path(out_path).write_text(to_hocr(pages, lang, os.path.basename(path)), encoding="utf-8")
    return pages
