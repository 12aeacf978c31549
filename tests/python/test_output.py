"""The outputs of read pages: plain text, JSON and hOCR, from records with and
without the block, paragraph and words that the layout and the recognisers
may give."""
import json
import math
import os
import xml.etree.ElementTree as ElementTree

import pytest

from lumo.output import format_plain, json_document, shown, to_hocr
from lumo.reader import Page

XHTML = "{http://www.w3.org/1999/xhtml}"


def record(text, x, y, block=None, paragraph=None, words=None, confidence=0.5):
    found = {"text": text, "confidence": confidence,
             "box": [(x, y), (x + 100, y), (x + 100, y + 20), (x, y + 20)]}
    if block is not None:
        found.update(block=block, paragraph=paragraph, angle=0.0)
    if words is not None:
        found["words"] = words
    return found


LAID_OUT = [
    record("Title", 10, 10, 0, 0),
    record("first line", 10, 50, 1, 0),
    record("of a paragraph", 10, 80, 1, 0),
    record("second paragraph", 10, 120, 1, 1),
    record("a side note", 300, 10, 2, 0),
]


@pytest.mark.parametrize("records, expected", [
    (LAID_OUT, "Title\n\nfirst line\nof a paragraph\n\nsecond paragraph\n\na side note\n"),
    # Without block and paragraph, as the engine gives them today: no empty lines.
    ([{k: v for k, v in r.items() if k not in ("block", "paragraph")} for r in LAID_OUT],
     "Title\nfirst line\nof a paragraph\nsecond paragraph\na side note\n"),
    ([], ""),
])
def test_plain_text_parts_paragraphs(records, expected):
    assert format_plain("scan.pdf", records, 2) == "==> scan.pdf [page 2] <==\n" + expected


@pytest.mark.parametrize("name, expected", [
    ("a b.png", "a b.png"), ("new\nline.png", "new\\nline.png"), ("back\\slash", "back\\\\slash"),
    ("b\udcff.png", "b\\xff.png"), ("Tiếng Việt.png", "Tiếng Việt.png"),
])
def test_names_are_shown_on_one_line(name, expected):
    assert shown(name) == expected


def test_json_carries_every_key_and_no_nan():
    words = [{"text": "x", "confidence": math.nan, "box": [0, 0, 5, 9]}]
    page = Page("p.png", 1, [record("x", 0, 0, 3, 1, words=words, confidence=math.inf)], 0.1234567)
    line = json.dumps(json_document("p.png", page), allow_nan=False)
    assert json.loads(line) == {"path": "p.png", "page": 1, "seconds": 0.123457, "records": [
        {"text": "x", "confidence": None, "box": [[0, 0], [100, 0], [100, 20], [0, 20]], "block": 3,
         "paragraph": 1, "angle": 0.0, "words": [{"text": "x", "confidence": None, "box": [0, 0, 5, 9]}]}]}


def hocr_tree(records):
    root = ElementTree.fromstring(to_hocr([Page("scan.png", 1, records, size=(400, 200))], "en"))
    (page,) = [div for div in root.iter(XHTML + "div") if div.get("class") == "ocr_page"]
    return page


def structure(page):
    """Blocks of paragraphs of lines of words, as the hOCR nests them."""
    return [[[[w.text for w in line] for line in par] for par in area] for area in page]


def test_hocr_nests_lines_in_their_blocks_and_paragraphs():
    records = [dict(r, words=[{"text": t, "confidence": 0.25, "box": [0, 0, 1, 1]} for t in r["text"].split()])
               for r in LAID_OUT]
    page = hocr_tree(records)
    assert [area.get("class") for area in page] == ["ocr_carea"] * 3
    assert all(par.get("class") == "ocr_par" for area in page for par in area)
    assert structure(page) == [[[["Title"]]], [[["first", "line"], ["of", "a", "paragraph"]],
                                               [["second", "paragraph"]]], [[["a", "side", "note"]]]]
    # A block's bbox holds its lines; a word's confidence is its own.
    assert page[1].get("title") == "bbox 10 50 110 140"
    assert {w.get("title").split("; ")[1] for w in page.iter(XHTML + "span")
            if w.get("class") == "ocrx_word"} == {"x_wconf 25"}


def test_hocr_of_records_without_layout_is_one_block_with_placed_words():
    records = [record("ab cd", 0, 0, words=[("ab", [0, 0, 40, 20]), ("cd", [50, 0, 100, 20])], confidence=0.9),
               record("no words", 0, 40),     # left out: nothing to place
               record("ef", 0, 80, words=[("ef", [0, 80, 100, 100])], confidence=0.9)]
    page = hocr_tree(records)
    assert structure(page) == [[[["ab", "cd"], ["ef"]]]]
    lines = [s for s in page.iter(XHTML + "span") if s.get("class") == "ocr_line"]
    assert [line.get("id") for line in lines] == ["line_1_1", "line_1_3"]
    words = [w for w in page.iter(XHTML + "span") if w.get("class") == "ocrx_word"]
    assert [w.get("title") for w in words] == ["bbox 0 0 40 20; x_wconf 90", "bbox 50 0 100 20; x_wconf 90",
                                               "bbox 0 80 100 100; x_wconf 90"]


@pytest.mark.parametrize("name, escaped", [
    ("scan.png", "scan.png"),
    ('say "hi".png', 'say \\"hi\\".png'),
    ("new\nline\ttab.png", "new\\nline\\ttab.png"),
    ("bell\x07.png", "bell\\x07.png"),
    (os.fsdecode(b"b\xff.png"), "b\\xff.png"),
    ("back\\slash <&>.png", "back\\\\slash <&>.png"),
])
def test_hocr_escapes_file_names_it_cannot_hold(name, escaped):
    text = to_hocr([Page(name, 1, [], size=(4, 2))], "en", name)
    text.encode("utf-8")  # what the command writes it as
    root = ElementTree.fromstring(text)
    assert root.find(f"{XHTML}head/{XHTML}title").text == escaped.replace('\\"', '"')
    (page,) = root.iter(XHTML + "div")
    assert page.get("title") == f'image "{escaped}"; bbox 0 0 4 2; ppageno 0'
