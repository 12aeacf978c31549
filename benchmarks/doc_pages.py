#!/usr/bin/python3
"""Real document pages: typeset PDF pages from /usr/share/doc, read as images by LUMO and Tesseract.

    /usr/bin/python3 benchmarks/doc_pages.py [--dpi 150,300] [--kinds index,table,heads,body]
                                             [--engine-path DIR[:DIR]] [--weights DIR]
                                             [--no-tesseract] [--details FILE]

The pages (PAGES below) are Debian package manuals, chosen by looking at them, of four kinds:
- index: two columns of short entries with dot leaders and page numbers, under a running head;
- table: three to five columns, read row by row, with some prose around;
- heads: one column of prose under a running head (left and right parts, or a head above and a
  page number below);
- body: one column of prose, with at most a page number.
These PDFs are kept for evaluation: nothing is tuned on them.

Images: `pdftoppm -r DPI -png` of each page, made once in build-bench/doc-pages/ (the
compressed manuals are unpacked there too).

Truth: the PDF's own text of the page, from `pdftotext -bbox-layout` (Poppler's words and
lines with their boxes, in its reading order), put in the order a person reads:
- the running head (lines ending above HEAD_LIMIT points) first, row by row, left to right,
  and the foot (lines starting within FOOT_LIMIT points of the bottom) last, likewise;
- the rest by the page's order rule: "flow" keeps Poppler's order of lines, "columns" reads
  the lines left of the page's middle, then the lines right of it, each top to bottom, and
  "rows" groups the words into rows by their vertical middles and reads each row left to
  right (a cell of two lines is read as two rows, as every engine here reads a table).
Each page's truth was checked by eye against its image. Limits: Poppler's text is what the
PDF says, so a glyph that the recogniser cannot write (a bullet, a copyright sign, letters
outside printable ASCII for LUMO's English recogniser) counts as an error, and so does a glyph
drawn but missing from the text (nettle's index draws "nettle_aead" where the text says "nettle
aead"), for both engines alike; hyphenated words
stay split as printed ("pat- tern"); a page is listed with the first words of its truth
(`starts`), and a page whose truth does not start so (another version of the package) is
skipped with a message.

Normalisation, the same on both sides: the page benchmark's `normalize` (NFKC, which also
undoes ligatures, typographic dashes and quotes folded, white space one space), then every
run of three or more dots (dot leaders, ellipses) is one space.

Figures, per page, per kind and engine:
- page CER (order-aware): edit distance between the whole text in the engine's order and the
  truth in reading order, over the truth's length (as the layout benchmark counts it);
- line CER: each box found is given to the truth line (or table row) holding the largest part
  of it, so that it measures reading without order;
- bag of words (order-free): words are the runs between spaces with punctuation at their ends
  taken off (so that what is left of a dot leader is no word); (the larger of the truth's and
  the reading's word counts, less the words they have in common, counted with repeats) over
  the truth's word count: a misread word counts once, a word split in two twice, a word that
  is not there once, and the order not at all;
- seconds per page: LUMO's extract() (models loaded beforehand), Tesseract's whole command
  (`--psm 3`, OMP_THREAD_LIMIT=1).
Page CER well above line CER means the order is wrong; line CER and bag of words high mean the
reading is.
"""
import argparse
import glob
import gzip
import json
import os
import re
import shutil
import string
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pages import ROOT, import_lumo, load_average, percent, read_lumo, read_tesseract, warm_up  # noqa: E402
from scoring import edit_distance, line_readings, normalize  # noqa: E402

DOCS = {
    "nettle": "/usr/share/doc/nettle*/nettle.pdf*",
    "gnucobol": "/usr/share/doc/gnucobol*/gnucobol.pdf*",
    "bzip2": "/usr/share/doc/bzip2/manual.pdf*",
    "valgrind": "/usr/share/doc/valgrind/valgrind_manual.pdf*",
    "fontconfig": "/usr/share/doc/fontconfig/fontconfig-user.pdf*",
    "groff-automake": "/usr/share/doc/groff-base/pdf/automake.pdf*",
}
KINDS = ("index", "table", "heads", "body")
# (document, page, kind, order rule, first words of the truth)
PAGES = (
    ("nettle", 106, "index", "columns", "Function and Concept Index 101 ccm_aes128_encrypt"),
    ("nettle", 107, "index", "columns", "Function and Concept Index 102 dsa_sha1_verify_digest"),
    ("nettle", 108, "index", "columns", "Function and Concept Index 103 gosthash94cp_init"),
    ("nettle", 109, "index", "columns", "Function and Concept Index 104 rsa_private_key 73"),
    ("gnucobol", 66, "table", "rows", "61 Appendix C Intrinsic Functions"),
    ("gnucobol", 67, "table", "rows", "Appendix C: Intrinsic Functions 62 LOCALE-COMPARE Yes 2"),
    ("gnucobol", 50, "table", "rows", "Appendix B: Reserved Words 45 COLUMN-FONT Yes (C/S)"),
    ("fontconfig", 2, "table", "rows", "fonts-conf style String Font style."),
    ("bzip2", 9, "table", "rows", "How to use bzip2 than a block."),
    ("nettle", 12, "heads", "flow", "Chapter 6: Compatibility 7 6 Compatibility"),
    ("bzip2", 10, "heads", "flow", "How to use bzip2 worst-case and average-case"),
    ("valgrind", 31, "heads", "flow", "Using and understanding the Valgrind core If you need"),
    ("groff-automake", 4, "heads", "flow", "Bertrand Garrigues USING AUTOMAKE IN THE GROFF PROJECT"),
    ("bzip2", 4, "body", "flow", "1. Introduction bzip2 compresses files"),
    ("gnucobol", 21, "body", "flow", "16 3 Customize"),
    ("gnucobol", 22, "body", "flow", "17 4 Optimize"),
    ("nettle", 6, "body", "flow", "Chapter 1: Introduction 1 1 Introduction"),
)
# Running heads of these manuals end above this line and their bodies start below it (points).
HEAD_LIMIT = 66
# Page numbers at the foot start this close to the page's bottom edge (points); bodies end above.
FOOT_LIMIT = 62
XHTML = "{http://www.w3.org/1999/xhtml}"
LEADERS = re.compile(r"(?:\s*\.){3,}\s*")


def clean(text):
    """The page benchmark's normalisation, then dot leaders (and ellipses) as one space."""
    return normalize(LEADERS.sub(" ", normalize(text)))


def pdf_file(doc, cache):
    """The manual as a plain PDF, unpacked into `cache` once when Debian ships it compressed."""
    found = sorted(glob.glob(DOCS[doc]))
    if not found:
        raise SystemExit(f"{DOCS[doc]} is missing: install the package that holds it")
    source = found[0]
    if not source.endswith(".gz"):
        return source
    target = os.path.join(cache, "pdf", f"{doc}.pdf")
    if not os.path.exists(target):
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with gzip.open(source) as packed, open(target + ".tmp", "wb") as plain:
            shutil.copyfileobj(packed, plain)
        os.replace(target + ".tmp", target)
    return target


def page_image(pdf, doc, page, dpi, cache):
    path = os.path.join(cache, str(dpi), f"{doc}-{page:03d}.png")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        base = path[:-len(".png")] + ".tmp"
        subprocess.run(["pdftoppm", "-r", str(dpi), "-f", str(page), "-l", str(page), "-png", "-singlefile",
                        pdf, base], check=True)
        os.replace(base + ".png", path)
    return path


def _box(element):
    return [float(element.get(key)) for key in ("xMin", "yMin", "xMax", "yMax")]


def _union(boxes):
    return [min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes), max(b[3] for b in boxes)]


def pdf_lines(pdf, page):
    """Poppler's lines of the page in its reading order, as (box in points, [(word box, word)]),
    and the page's width and height in points."""
    done = subprocess.run(["pdftotext", "-bbox-layout", "-f", str(page), "-l", str(page), pdf, "-"],
                          capture_output=True, text=True, check=True)
    root = ET.fromstring(re.sub(r"<!DOCTYPE[^>]*>", "", done.stdout))
    sheet = next(root.iter(XHTML + "page"))
    lines = []
    for line in sheet.iter(XHTML + "line"):
        words = [(_box(word), word.text) for word in line.iter(XHTML + "word") if word.text and word.text.strip()]
        if words:
            lines.append((_box(line), words))
    return lines, float(sheet.get("width")), float(sheet.get("height"))


def rows(words):
    """Words grouped into rows by their vertical middles, top to bottom, each row left to right."""
    result = []
    for box, text in sorted(words, key=lambda w: (w[0][1] + w[0][3]) / 2):
        middle = (box[1] + box[3]) / 2
        if result:
            row = result[-1]
            top, bottom = _union([b for b, _ in row])[1::2]
            height = min(bottom - top, box[3] - box[1])
            if abs(middle - (top + bottom) / 2) < 0.5 * height:
                row.append((box, text))
                continue
        result.append([(box, text)])
    return [sorted(row, key=lambda w: w[0][0]) for row in result]


def reading_order(lines, width, height, rule):
    """The page's lines (box, text) in reading order: head, body by `rule`, foot."""
    head = [line for line in lines if line[0][3] < HEAD_LIMIT]
    foot = [line for line in lines if line[0][1] > height - FOOT_LIMIT and line not in head]
    body = [line for line in lines if line not in head and line not in foot]
    if rule == "flow":
        ordered = [[(box, " ".join(t for _, t in words))] for box, words in body]
    elif rule == "columns":
        middle = width / 2
        columns = ([line for line in body if (line[0][0] + line[0][2]) / 2 < middle],
                   [line for line in body if (line[0][0] + line[0][2]) / 2 >= middle])
        ordered = [[(box, " ".join(t for _, t in words))] for column in columns
                   for box, words in sorted(column, key=lambda line: line[0][1])]
    elif rule == "rows":
        ordered = rows([word for _, words in body for word in words])
    else:
        raise ValueError(f"unknown order rule: {rule}")
    edges = [rows([word for _, words in part for word in words]) for part in (head, foot)]
    result = []
    for group in edges[0] + ordered + edges[1]:
        result.append((_union([box for box, _ in group]), " ".join(text for _, text in group)))
    return result


def page_truth(pdf, page, rule, dpi):
    """{"lines": [{"text", "quad"}]} in reading order, quads in the pixels of the image at `dpi`."""
    scale = dpi / 72
    truth = []
    for (x0, y0, x1, y1), text in reading_order(*pdf_lines(pdf, page), rule):
        x0, y0, x1, y1 = (v * scale for v in (x0, y0, x1, y1))
        truth.append({"text": clean(text), "quad": [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]})
    return {"lines": truth}


def bag_of_words(found, reference):
    """(word errors, truth's words) of two texts compared as multisets of words."""
    found_words, truth_words = (Counter(w for w in (word.strip(string.punctuation) for word in text.split()) if w)
                                for text in (found, reference))
    common = sum((found_words & truth_words).values())
    total = sum(truth_words.values())
    return max(total, sum(found_words.values())) - common, total


class Reading:
    """Page and line CER as the layout benchmark's Tally counts them, and the bag-of-words error.
    Leaders are taken out of the whole text of a page or line, not of each piece read: the
    detector cuts a leader into pieces of one or two dots, which are still a leader together."""

    def __init__(self):
        self.images = self.seconds = 0
        self.page_edits = self.page_chars = self.line_edits = self.line_chars = self.word_errors = self.words = 0

    def add(self, truth, found, seconds):
        reference = " ".join(line["text"] for line in truth["lines"])
        text = clean(" ".join(text for _, text in found))
        self.page_edits += edit_distance(text, reference)
        self.page_chars += len(reference)
        readings, _ = line_readings([line["quad"] for line in truth["lines"]], found)
        for line, reading in zip(truth["lines"], readings):
            self.line_edits += edit_distance(clean(reading), line["text"])
            self.line_chars += len(line["text"])
        word_errors, words = bag_of_words(text, reference)
        self.word_errors += word_errors
        self.words += words
        self.images += 1
        self.seconds += seconds

    def page_cer(self):
        return self.page_edits / self.page_chars if self.page_chars else float("nan")

    def merge(self, other):
        for key, value in vars(other).items():
            setattr(self, key, getattr(self, key) + value)


def row(label, lumo, tess):
    cells = [f"{label:<28}", f"{lumo.images:>5}",
             f"{percent(lumo.page_edits, lumo.page_chars):>10}", f"{percent(lumo.line_edits, lumo.line_chars):>7}",
             f"{percent(lumo.word_errors, lumo.words):>7}"]
    if tess.images:
        cells += [f"{percent(tess.page_edits, tess.page_chars):>11}", f"{percent(tess.line_edits, tess.line_chars):>7}",
                  f"{percent(tess.word_errors, tess.words):>7}"]
    else:
        cells += [f"{'-':>11}", f"{'-':>7}", f"{'-':>7}"]
    cells += [f"{lumo.seconds / max(1, lumo.images):>7.2f}",
              f"{tess.seconds / max(1, tess.images):>8.2f}" if tess.images else f"{'-':>8}"]
    return " ".join(cells)


def print_header(title):
    print(f"\n{title:<28} {'pages':>5} {'LUMO page':>10} {'line':>7} {'bag':>7} {'Tess. page':>11}"
          f" {'line':>7} {'bag':>7} {'LUMO s':>7} {'Tess. s':>8}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dpi", default="150,300", help="rendering resolutions (default 150,300)")
    parser.add_argument("--kinds", default=",".join(KINDS), help=f"kinds of page (default {','.join(KINDS)})")
    parser.add_argument("--engine-path", default="", help="folders holding lumo and _lumo_core, ':'-separated")
    parser.add_argument("--weights", default=os.path.join(ROOT, "weights"))
    parser.add_argument("--cache", default=os.path.join(ROOT, "build-bench", "doc-pages"))
    parser.add_argument("--no-tesseract", action="store_true", help="LUMO alone")
    parser.add_argument("--details", help="write each page's truth and both readings to this JSON Lines file")
    args = parser.parse_args()

    dpis = [int(d) for d in args.dpi.split(",") if d]
    kinds = [k for k in args.kinds.split(",") if k]
    for kind in kinds:
        if kind not in KINDS:
            raise SystemExit(f"unknown kind: {kind} (known: {', '.join(KINDS)})")
    for tool in ["pdftotext", "pdftoppm"] + ([] if args.no_tesseract else ["tesseract"]):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is missing: run bash benchmarks/setup.sh (poppler-utils, tesseract-ocr)")

    lumo, core = import_lumo(args.engine_path)
    weights = os.path.abspath(args.weights)
    print(f"engine: {lumo.__file__}, {core.__file__}\nweights: {weights}")
    print(f"images: {args.cache}\nload average before: {load_average()}", flush=True)
    engine = lumo.OcrEngine(weights)
    work = tempfile.mkdtemp(prefix="lumo-doc-pages-")
    details = open(args.details, "w", encoding="utf-8") if args.details else None
    per_kind = []
    try:
        warm_up(engine, "en", 1, work)
        print_header("page")
        for dpi in dpis:
            kind_tallies = {kind: (Reading(), Reading()) for kind in kinds}
            for doc, page, kind, rule, starts in PAGES:
                if kind not in kinds:
                    continue
                pdf = pdf_file(doc, args.cache)
                truth = page_truth(pdf, page, rule, dpi)
                reference = " ".join(line["text"] for line in truth["lines"])
                if not reference.startswith(clean(starts)):
                    print(f"skipped {doc} page {page}: its text starts {reference[:60]!r}, not {starts!r}")
                    continue
                path = page_image(pdf, doc, page, dpi, args.cache)
                lumo_page, tess_page = Reading(), Reading()
                found, seconds = read_lumo(engine, path, "en")
                lumo_page.add(truth, found, seconds)
                tess_found = []
                if not args.no_tesseract:
                    tess_found, tess_seconds = read_tesseract(path, "en", psm=3)
                    tess_page.add(truth, tess_found, tess_seconds)
                lumo_kind, tess_kind = kind_tallies[kind]
                lumo_kind.merge(lumo_page)
                tess_kind.merge(tess_page)
                print(row(f"{doc} p{page} {kind} {dpi}", lumo_page, tess_page), flush=True)
                if details:
                    details.write(json.dumps({
                        "doc": doc, "page": page, "kind": kind, "dpi": dpi, "image": path,
                        "lumo_page_cer": lumo_page.page_cer(), "tesseract_page_cer": tess_page.page_cer(),
                        "truth": [line["text"] for line in truth["lines"]],
                        "lumo": [text for _, text in found],
                        "lumo_boxes": [[[round(v) for v in point] for point in quad] for quad, _ in found],
                        "tesseract": [text for _, text in tess_found]}, ensure_ascii=False) + "\n")
            per_kind += [(f"{kind} {dpi}", lumo_kind, tess_kind)
                         for kind, (lumo_kind, tess_kind) in kind_tallies.items() if lumo_kind.images]
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if details:
            details.close()
    print_header("kind")
    for entry in per_kind:
        print(row(*entry))
    print(f"\nload average after: {load_average()}")


if __name__ == "__main__":
    main()
