"""The outputs of read pages: plain text, JSON documents and hOCR, one function
per format, all fed the same `lumo.reader.Page`s.

Records carry "text", "confidence" and "box", and may carry more: "block"
and "paragraph" (which text block and paragraph of the page a line belongs
to), "angle", and "words" (read with words=True). Plain text leaves an empty
line where the paragraph changes, JSON carries every key, hOCR nests lines
in their blocks and paragraphs.
"""
import html
import json
import math
from itertools import groupby

from lumo.words import bounds, words_of


def shown(path):
    """`path` on one line: backslashes, control characters and bytes that are
    not UTF-8 (held as surrogate escapes) written as backslash escapes."""
    out = []
    for char in path:
        code = ord(char)
        if char == "\\":
            out.append("\\\\")
        elif char.isprintable() or char == " ":
            out.append(char)
        elif 0xDC80 <= code <= 0xDCFF:
            out.append(f"\\x{code - 0xDC00:02x}")
        else:
            out.append(char.encode("unicode_escape").decode("ascii"))
    return "".join(out)


def _place(record):
    """The block and paragraph a record belongs to (None, None when not told)."""
    return record.get("block"), record.get("paragraph")


# --- plain text -------------------------------------------------------------------

def format_plain(path, records, page=None):
    """An image's lines under its name; a document's page under its name and
    number. An empty line parts two paragraphs."""
    name = shown(path) if page is None else f"{shown(path)} [page {page}]"
    out = [f"==> {name} <==\n"]
    for number, (_, lines) in enumerate(groupby(records, key=_place)):
        if number:
            out.append("\n")
        out.extend(record["text"] + "\n" for record in lines)
    return "".join(out)


# --- JSON -------------------------------------------------------------------------

def _jsonable(value):
    """Tuples as lists; a number that is not finite (a confidence the model
    gave none for) as null, since JSON has no NaN or infinity."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {key: _jsonable(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(item) for item in value]
    return value


def json_document(path, page, annotated=None):
    """The JSON document of a page read without error: path, page, records
    (every key they have), seconds, and annotated when a picture was written."""
    document = {
        "path": path,
        "page": page.number,
        "records": [_jsonable(record) for record in page.records],
        "seconds": round(page.seconds, 6),
    }
    if annotated:
        document["annotated"] = annotated
    return document


def error_document(path, reason, page=None):
    """The JSON document of a file (or of a page of it) that could not be read."""
    return {"path": path, "error": reason} if page is None else {"path": path, "page": page, "error": reason}


def format_json(document):
    """One line of JSON Lines. ASCII only, so that any output encoding carries
    it; a file name's bytes that are not UTF-8 appear as \\udcXX escapes,
    which Python's json and os.fsencode turn back into those bytes."""
    return json.dumps(document, ensure_ascii=True, allow_nan=False) + "\n"


def json_result(path, page, annotated):
    return format_json(json_document(path, page, annotated))


# --- hOCR -------------------------------------------------------------------------

def to_hocr(pages, lang="vi", title=""):
    """One hOCR (XHTML) document for `pages` read with words=True: an ocr_page
    per page that was read (bbox its size), in it an ocr_carea per text block
    and an ocr_par per paragraph (one each when the records do not tell
    them), an ocr_line per record with words, in reading order, and an
    ocrx_word per word of the engine's with its bbox and x_wconf (the word's
    confidence in percent)."""
    out = [
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" '
        '"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">\n'
        f'<html xmlns="http://www.w3.org/1999/xhtml" xml:lang="{lang}" lang="{lang}">\n<head>\n'
        f'<title>{html.escape(shown(title))}</title>\n'
        '<meta http-equiv="Content-Type" content="text/html;charset=utf-8"/>\n'
        '<meta name="ocr-system" content="lumo"/>\n'
        '<meta name="ocr-capabilities" content="ocr_page ocr_carea ocr_par ocr_line ocrx_word"/>\n'
        '</head>\n<body>\n'
    ]
    for page in pages:
        if not page.error:
            out.extend(_hocr_page(page))
    out.append('</body>\n</html>\n')
    return "".join(out)


def _hocr_page(page):
    n = page.number
    width, height = page.size
    yield (f'<div class="ocr_page" id="page_{n}" title="image '
           f'{html.escape(_quoted(page.path))}; bbox 0 0 {width} {height}; ppageno {n - 1}">\n')
    # Line numbers count every record, so that a line's id names its record.
    lines = [(l, record) for l, record in enumerate(page.records, 1) if record.get("words")]
    blocks = groupby(lines, key=lambda line: line[1].get("block"))
    for b, (_, block) in enumerate(blocks, 1):
        block = list(block)
        yield f' <div class="ocr_carea" id="block_{n}_{b}" title="bbox {_union(block)}">\n'
        for p, (_, paragraph) in enumerate(groupby(block, key=lambda line: line[1].get("paragraph")), 1):
            paragraph = list(paragraph)
            yield f'  <p class="ocr_par" id="par_{n}_{b}_{p}" title="bbox {_union(paragraph)}">\n'
            for l, record in paragraph:
                yield _hocr_line(n, l, record)
            yield '  </p>\n'
        yield ' </div>\n'
    yield '</div>\n'


def _hocr_line(n, l, record):
    x0, y0, x1, y1 = bounds(record["box"])
    slope, intercept = _baseline(record["box"], x0, y1)
    words = []
    for w, (text, box, confidence) in enumerate(words_of(record), 1):
        words.append(f'<span class="ocrx_word" id="word_{n}_{l}_{w}" title="bbox '
                     f'{box[0]} {box[1]} {box[2]} {box[3]}; x_wconf {_percent(confidence)}">'
                     f'{html.escape(text)}</span>')
    return (f'   <span class="ocr_line" id="line_{n}_{l}" title="bbox {x0} {y0} {x1} {y1}; '
            f'baseline {slope:.3f} {intercept}">' + " ".join(words) + '</span>\n')


def _union(lines):
    """The bbox holding the boxes of `lines` ((number, record) pairs)."""
    boxes = [bounds(record["box"]) for _, record in lines]
    return " ".join(str(v) for v in (min(b[0] for b in boxes), min(b[1] for b in boxes),
                                     max(b[2] for b in boxes), max(b[3] for b in boxes)))


def _percent(confidence):
    if confidence is None or not math.isfinite(confidence):
        return 0
    return int(round(100 * max(0.0, min(1.0, confidence))))


def _quoted(path):
    """hOCR's quoted string of a file name: shown() escapes the characters
    that XML cannot hold at all (controls, bytes that are not UTF-8) and the
    backslash, and a backslash escapes the quote."""
    return '"' + shown(path).replace('"', '\\"') + '"'


def _baseline(box, left, bottom):
    """hOCR's baseline: the slope of the box's lower edge and its height, at
    the line's left end, above the bottom of the line's bbox (zero or less)."""
    (ax, ay), (bx, by) = box[3], box[2]
    slope = (by - ay) / (bx - ax) if bx != ax else 0.0
    return slope, min(0, int(round(ay + slope * (left - ax) - bottom)))
