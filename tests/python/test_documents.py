"""Documents page by page: PDF files rendered in process, multi-page TIFFs,
single images; damaged and encrypted PDFs; hOCR."""
import warnings
import xml.etree.ElementTree as ElementTree

import cv2
import numpy as np
import pytest

import _lumo_core as core
from lumo.documents import DocumentError, parse_pages, read_document, to_hocr, write_hocr
from lumo.reader import Page
from lumo.words import bounds
from small_inputs import BOMB, DAMAGED, g4_tiff

img2pdf = pytest.importorskip("img2pdf")

TEXTS = (["first", "page"], ["second"], ["third", "one"])
XHTML = "{http://www.w3.org/1999/xhtml}"


def page_images(page):
    images = []
    for words in TEXTS:
        image = page()
        for i, word in enumerate(words):
            image.bar(20, 40 + 100 * i, word)
        images.append(image.bgr)
    return images


def image_pdf(path, images, dpi=72):
    """An image-only PDF, one page per image; at 72 dpi a pixel is a point,
    so rendering at 72 dpi gives the images back."""
    pngs = [cv2.imencode(".png", image)[1].tobytes() for image in images]
    path.write_bytes(img2pdf.convert(pngs, layout_fun=img2pdf.get_fixed_dpi_layout_fun((dpi, dpi))))
    return str(path)


@pytest.fixture
def scan(tmp_path, page):
    return image_pdf(tmp_path / "scan.pdf", page_images(page))


def texts(page):
    return [r["text"] for r in page.records]


def rendered_texts(engine, path, numbers):
    """The texts the contract engine reads on pages `numbers` as rendered at 72 dpi. Poppler
    resamples even at one pixel per point, shifting colour edges by a fraction of a pixel,
    which the contract recogniser reads as extra classes: the truth of a page is its
    rendering, not the image it was made from."""
    document = core.PdfDocument(path)
    return [engine.extract_array(document.render(n - 1, 72), "en") for n in numbers]


def test_pdf_pages_render_and_read_one_by_one(engine, scan, page):
    document = core.PdfDocument(scan)
    assert document.page_count == 3
    for index, source in enumerate(page_images(page)):
        image = document.render(index, 72)
        assert image.dtype == np.uint8 and image.shape == source.shape
        assert np.abs(image.astype(int) - source).mean() < 2
    assert document.render(0, 144).shape == (640, 1280, 3)

    pages = list(read_document(engine, scan, lang="en", dpi=72))
    assert [(p.number, p.error) for p in pages] == [(1, None), (2, None), (3, None)]
    assert [texts(p) for p in pages] == rendered_texts(engine, scan, [1, 2, 3])
    assert [texts(p)[0] for p in pages] == ["first", "second", "third"]
    assert all(p.size == (640, 320) and p.seconds > 0 for p in pages)


@pytest.mark.parametrize("wanted, expected", [
    ([3, 1], [(1, None), (3, None)]),
    ([2, 5], [(2, None), (5, "no page 5: the document has 3")]),
    ([5, 2, 9, 8, 7], [(2, None), (5, "no pages 5,7-9: the document has 3")]),
])
def test_chosen_pages(engine, scan, wanted, expected):
    pages = read_document(engine, scan, lang="en", pages=wanted, dpi=72)
    assert [(p.number, p.error) for p in pages] == expected


@pytest.mark.parametrize("text, expected", [
    ("1-3,7", [1, 2, 3, 7]), ("7, 2-3 ,2", [2, 3, 7]), ("4", [4]),
])
def test_parse_pages(text, expected):
    assert parse_pages(text) == expected


def test_page_ranges_stay_ranges():
    pages = parse_pages("2-10000000,1")
    assert pages.ranges == ((1, 10000000),) and len(pages) == 10000000
    assert pages.upto(3) == [1, 2, 3]
    assert pages.beyond(3).text() == "4-10000000"
    assert pages.upto(5).without({2, 5, 9}) == [1, 3, 4]


@pytest.mark.parametrize("text", ["0", "3-1", "a", "1-", "", "1,,2"])
def test_parse_pages_refuses(text):
    with pytest.raises(ValueError, match="page range"):
        parse_pages(text)


def test_render_arguments(scan):
    document = core.PdfDocument(scan)
    with pytest.raises(IndexError, match="out of range .* 3 pages"):
        document.render(3)
    with pytest.raises(IndexError):
        document.render(-1)
    for dpi in (0, 10, 5000, float("nan")):
        with pytest.raises(ValueError, match="dpi"):
            document.render(0, dpi)


def test_damaged_and_missing_pdfs(engine, tmp_path, scan):
    garbage = tmp_path / "garbage.pdf"
    garbage.write_bytes(b"%PDF-1.4\n this is not a PDF body at all \n")
    for path in (str(garbage), str(tmp_path / "missing.pdf")):
        with pytest.raises(RuntimeError, match="Cannot open PDF: " + path):
            core.PdfDocument(path)
    # Known as a PDF by its first bytes, whatever its name.
    named = tmp_path / "garbage.png"
    named.write_bytes(garbage.read_bytes())
    with pytest.raises(DocumentError, match="Cannot open PDF"):
        list(read_document(engine, str(named), lang="en"))
    with pytest.raises(DocumentError, match="no such file"):
        list(read_document(engine, str(tmp_path / "missing.pdf"), lang="en"))


def test_page_that_fails_to_render_leaves_the_others(engine, tmp_path, page):
    # A page too large for max_pixels even at the lowest resolution is refused alone.
    pikepdf = pytest.importorskip("pikepdf")
    path = image_pdf(tmp_path / "scan.pdf", page_images(page)[:2])
    with pikepdf.open(path, allow_overwriting_input=True) as pdf:
        pdf.pages[0].mediabox = [0, 0, 40000, 40000]
        pdf.save(path)
    pages = list(read_document(engine, path, lang="en", dpi=72))
    assert pages[0].number == 1 and pages[0].error.startswith("Cannot render page 1: ")
    assert "at 20" in pages[0].error
    assert (pages[1].number, pages[1].error, texts(pages[1])) == (2, None, rendered_texts(engine, path, [2])[0])


def test_pages_past_a_count_too_low_keep_what_they_inherit(engine, tmp_path, scan):
    # Read from a copy of the pages whose tree counts them right (the command's tests
    # have the counts): a turn set on the tree still turns every page.
    pikepdf = pytest.importorskip("pikepdf")
    with pikepdf.open(scan) as pdf:
        pdf.Root.Pages.Rotate = 90
        pdf.Root.Pages.Count = 1
        pdf.save(tmp_path / "lie.pdf")
    pages = list(read_document(engine, tmp_path / "lie.pdf", lang="en", dpi=72, words=True))
    assert [(page.number, page.error, page.size) for page in pages] == [(n, None, (320, 640)) for n in (1, 2, 3)]


@pytest.mark.parametrize("max_pixels, dpi, points, fits", [
    # An A4 page at 1200 dpi has 139 million pixels: drawn at 1017 dpi within the default limit.
    (100_000_000, 1200, (595, 842), 1017),
    (100_000_000, 72, (14000, 14000), 51),
    # The engine's own limit reaches the renderer.
    (1_000_000, 300, (595, 842), 101),
    (100_000_000, 300, (595, 842), 300),
])
def test_pages_over_max_pixels_are_drawn_at_the_resolution_that_fits(contract_weights, tmp_path, page, max_pixels,
                                                                     dpi, points, fits):
    pikepdf = pytest.importorskip("pikepdf")
    path = image_pdf(tmp_path / "scan.pdf", page_images(page)[:1])
    with pikepdf.open(path, allow_overwriting_input=True) as pdf:
        pdf.pages[0].mediabox = [0, 0, *points]
        pdf.save(path)
    engine = core.OcrEngine(str(contract_weights), max_pixels=max_pixels)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        pages = list(read_document(engine, path, lang="en", dpi=dpi))
    width, height = pages[0].size
    assert pages[0].error is None and width * height <= max_pixels
    used = core.PdfDocument(path, max_pixels=max_pixels).page_dpi(0, dpi)
    assert int(used) == fits
    assert abs(width - points[0] * used / 72) < 1 and abs(height - points[1] * used / 72) < 1
    assert [str(w.message) for w in warned] == ([] if fits == dpi else [
        f"page 1 of {path}: rendered at {used:.0f} dpi, not {dpi}: more would exceed max_pixels = {max_pixels}"])


def test_encrypted_pdf(engine, tmp_path, scan):
    pikepdf = pytest.importorskip("pikepdf")
    locked = tmp_path / "locked.pdf"
    with pikepdf.open(scan) as pdf:
        pdf.save(locked, encryption=pikepdf.Encryption(owner="owner-word", user="user-word"))
    with pytest.raises(DocumentError, match="^PDF needs a password$"):
        list(read_document(engine, str(locked), lang="en"))
    with pytest.raises(RuntimeError, match="Wrong password for PDF"):
        core.PdfDocument(str(locked), "guess")
    pages = read_document(engine, str(locked), lang="en", dpi=72, password="user-word")
    assert [texts(p) for p in pages] == rendered_texts(engine, scan, [1, 2, 3])


def test_multipage_tiff_and_single_images(engine, tmp_path, page):
    images = page_images(page)
    tiff = str(tmp_path / "scan.tiff")
    assert cv2.imwritemulti(tiff, images)
    pages = list(read_document(engine, tiff, lang="en", pages=[2, 3, 4]))
    assert [(p.number, p.error, texts(p)) for p in pages] == [
        (2, None, ["second"]), (3, None, ["third", "one"]), (4, "no page 4: the document has 3", [])]

    single = str(tmp_path / "one.png")
    cv2.imwrite(single, images[0])
    assert [(p.number, texts(p)) for p in read_document(engine, single, lang="en")] == [(1, ["first", "page"])]
    for name in ("none.png", "none.tiff"):
        with pytest.raises(DocumentError, match="no such file"):
            list(read_document(engine, str(tmp_path / name), lang="en"))
    with pytest.raises(ValueError, match="count from 1, got 0"):
        list(read_document(engine, tiff, lang="en", pages=[0, 1]))


@pytest.mark.parametrize("frames, error", [
    # Refused from its directory, before 3 GB of pixels are made.
    (BOMB, "Image too large: 32000 x 32000 pixels, more than max_pixels = 100000000: page 2"),
    # OpenCV gave this frame back white.
    (DAMAGED, "Cannot read page 2: Fax4Decode: Premature EOL at line 0 of strip 0 (got 0, expected 100)"),
])
def test_a_tiff_frame_too_large_or_damaged_is_its_pages_error(engine, tmp_path, frames, error):
    path = tmp_path / "fax.tiff"
    path.write_bytes(g4_tiff(frames))
    pages = list(read_document(engine, str(path), lang="en"))
    assert [(p.number, p.error) for p in pages] == [(1, None), (2, error), (3, None)]


def jbig2_pdf(path, data):
    """A one-page PDF showing a 100 x 100 JBIG2 image coded by `data`."""
    pikepdf = pytest.importorskip("pikepdf")
    pdf = pikepdf.new()
    image = pdf.make_stream(data, Type=pikepdf.Name.XObject, Subtype=pikepdf.Name.Image, Width=100, Height=100,
                            ColorSpace=pikepdf.Name.DeviceGray, BitsPerComponent=1,
                            Filter=pikepdf.Name.JBIG2Decode)
    page = pdf.add_blank_page(page_size=(100, 100))
    page.Resources = pikepdf.Dictionary(XObject=pikepdf.Dictionary(Im0=image))
    page.Contents = pdf.make_stream(b"q 100 0 0 100 0 0 cm /Im0 Do Q")
    pdf.save(path)
    return str(path)


def test_a_damaged_jbig2_image_is_its_pages_error(engine, tmp_path):
    # An end-of-file segment alone is a sound stream: the page reads, blank.
    sound = jbig2_pdf(tmp_path / "sound.pdf", bytes([0, 0, 0, 0, 51, 0, 0, 0, 0, 0, 0]))
    assert [(p.error, p.records) for p in read_document(engine, sound, lang="en", dpi=72)] == [(None, [])]
    damaged = jbig2_pdf(tmp_path / "damaged.pdf", bytes([0, 0, 0, 0, 63, 0, 0, 0, 0, 0, 0]) * 3)
    [page] = read_document(engine, damaged, lang="en", dpi=72)
    assert page.error.startswith("Cannot render page 1: a damaged image (") and "JBIG2" in page.error


@pytest.mark.parametrize("kind", ["pdf", "tiff", "png"])
def test_an_unknown_language_is_the_callers_error_not_the_pages(engine, tmp_path, page, kind):
    images = page_images(page)
    path = tmp_path / f"scan.{kind}"
    if kind == "pdf":
        image_pdf(path, images)
    elif kind == "tiff":
        assert cv2.imwritemulti(str(path), images)
    else:
        cv2.imwrite(str(path), images[0])
    with pytest.raises(core.UnknownLanguage, match="Unsupported language: fr"):
        list(read_document(engine, str(path), lang="fr"))


# --- hOCR -----------------------------------------------------------------------

def bbox(element):
    fields = dict(part.strip().split(" ", 1) for part in element.get("title").split(";"))
    return [int(v) for v in fields["bbox"].split()], fields


def test_hocr_is_valid_xhtml_with_words_inside_lines(engine, scan, tmp_path):
    out = tmp_path / "scan.hocr"
    pages = write_hocr(engine, scan, str(out), lang="en", dpi=72, pages=[1, 3, 9])
    assert [p.error for p in pages][:2] == [None, None]
    root = ElementTree.parse(out).getroot()
    assert root.tag == XHTML + "html"
    read = {page.number: page for page in pages}
    found = []
    for div in root.iter(XHTML + "div"):
        if div.get("class") != "ocr_page":
            continue
        assert bbox(div)[0] == [0, 0, 640, 320]
        records = read[int(bbox(div)[1]["ppageno"]) + 1].records
        lines = []
        for line in div.iter(XHTML + "span"):
            if line.get("class") != "ocr_line":
                continue
            line_box, _ = bbox(line)
            record = records[int(line.get("id").rsplit("_", 1)[1]) - 1]
            words = [w for w in line.iter(XHTML + "span") if w.get("class") == "ocrx_word"]
            assert [w.text for w in words] == [w["text"] for w in record["words"]]
            for word, engine_word in zip(words, record["words"]):
                box, fields = bbox(word)
                # The engine's word: its box's bounds and its own confidence.
                assert box == bounds(engine_word["box"])
                assert int(fields["x_wconf"]) == round(100 * engine_word["confidence"])
                assert line_box[0] <= box[0] <= box[2] <= line_box[2]
                assert line_box[1] <= box[1] <= box[3] <= line_box[3]
            lines.append(" ".join(w.text for w in words))
        found.append((bbox(div)[1]["ppageno"], lines))
    # The page that does not exist is left out; lines keep the reading order.
    assert found == [("0", rendered_texts(engine, scan, [1])[0]), ("2", rendered_texts(engine, scan, [3])[0])]


def test_hocr_escapes_text():
    page = Page("a&b.pdf", 1, [{"text": "<x> & y", "confidence": 0.5, "box": [(0, 0), (9, 0), (9, 9), (0, 9)],
                                "words": [("<x>", [0, 0, 3, 9]), ("&", [4, 0, 5, 9]), ("y", [6, 0, 9, 9])]}],
                size=(10, 10))
    root = ElementTree.fromstring(to_hocr([page]))
    words = [w.text for w in root.iter(XHTML + "span") if w.get("class") == "ocrx_word"]
    assert words == ["<x>", "&", "y"]
