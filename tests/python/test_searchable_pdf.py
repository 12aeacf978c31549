"""Searchable PDFs with the default weights: a two-page scanned-style PDF made
here with known Vietnamese text goes through OCRmyPDF with the LUMO plugin; the
text layer read back by pdftotext is the text, and each word lies on its ink;
pages seen turned (by /Rotate or as scanned) keep their words in order; --redo-ocr
reads only what is not text already. Also the hOCR of the same pages: each word's
box covers its own ink."""
import io
import os
import shutil
import subprocess
import unicodedata
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

import lumo
from lumo.documents import write_hocr
from scoring import edit_distance

ROOT = Path(__file__).resolve().parents[2]
WEIGHTS = ROOT / "weights"
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
DPI = 200
PAGES = [
    ["Hóa đơn số 1024 ngày 15 tháng 12", "Khách hàng: Nguyễn Thị Hương", "Tổng cộng phải trả: 1.250.000 đồng"],
    ["Cảm ơn quý khách đã mua sắm", "Điện thoại liên hệ: 024 3826 4417", "Hẹn gặp lại quý khách lần sau"],
]
XHTML = "{http://www.w3.org/1999/xhtml}"

pytestmark = pytest.mark.skipif(
    not all((WEIGHTS / f).is_file() for f in ("detection.onnx", "classification.onnx", "model_encoder.onnx",
                                              "model_decoder.onnx", "vocab.json")),
    reason=f"{WEIGHTS} lacks the default weights: run scripts/setup.sh")


@pytest.fixture(scope="module")
def scan(tmp_path_factory):
    """A two-page image-only PDF at 200 dpi, and each page's words with their ink boxes (pixels)."""
    img2pdf = pytest.importorskip("img2pdf")
    font = ImageFont.truetype(FONT, 40)
    folder = tmp_path_factory.mktemp("scan")
    images, words = [], []
    for number, lines in enumerate(PAGES, 1):
        image = Image.new("L", (1000, 400), 255)
        draw = ImageDraw.Draw(image)
        page_words = []
        for i, line in enumerate(lines):
            x, y = 50, 60 + 100 * i
            for word in line.split():
                draw.text((x, y), word, font=font, fill=20)
                page_words.append((word, draw.textbbox((x, y), word, font=font)))
                x += font.getlength(word + " ")
        path = folder / f"page{number}.png"
        image.save(path, dpi=(DPI, DPI))
        images.append(str(path))
        words.append(page_words)
    pdf = folder / "scan.pdf"
    pdf.write_bytes(img2pdf.convert(images))
    return str(pdf), words


def cer(found, truth):
    found = " ".join(unicodedata.normalize("NFC", found).split())
    truth = " ".join(truth.split())
    return edit_distance(found, truth) / len(truth)


def on_ink(box, ink):
    """Whether a text-layer box (x0, y0, x1, y1) lies on a word's ink box: across the
    line the ink's middle is inside it (the layer's boxes are as high as the line);
    along it, the two overlap by 70% of their union."""
    middle = (ink[1] + ink[3]) / 2
    along = min(box[2], ink[2]) - max(box[0], ink[0])
    return box[1] <= middle <= box[3] and along >= 0.7 * (max(box[2], ink[2]) - min(box[0], ink[0]))


def ocrmypdf(*args):
    """OCRmyPDF run with the LUMO plugin on the default weights (`args` after the plugin's)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(ROOT / "python"), os.environ.get("LUMO_BUILD_DIR", str(ROOT / "build")) + "/python"]),
        LUMO_WEIGHTS=str(WEIGHTS))
    return subprocess.run(["ocrmypdf", "--plugin", "lumo.ocrmypdf", *map(str, args)],
                          check=True, env=env, capture_output=True, text=True)


def pdftotext(pdf, number, *flags):
    return subprocess.run(["pdftotext", *flags, "-f", str(number), "-l", str(number), str(pdf), "-"],
                          check=True, capture_output=True, text=True).stdout


needs_ocrmypdf = pytest.mark.skipif(shutil.which("ocrmypdf") is None or shutil.which("pdftotext") is None,
                                    reason="needs ocrmypdf and pdftotext (scripts/setup.sh installs them)")


@needs_ocrmypdf
def test_ocrmypdf_round_trip(scan, tmp_path):
    pdf, words = scan
    out = tmp_path / "searchable.pdf"
    ocrmypdf("-q", "-l", "vie", pdf, out)
    for number, lines in enumerate(PAGES, 1):
        text = pdftotext(out, number)
        assert cer(text, " ".join(lines)) <= 0.05, (number, text)

    # Selecting a word selects that word: the text layer's box of each word lies on its ink.
    layout = subprocess.run(["pdftotext", "-bbox", str(out), "-"], check=True, capture_output=True,
                            text=True).stdout
    root = ElementTree.fromstring(layout)
    scale = DPI / 72.0
    for page, truth in zip(root.iter(XHTML + "page"), words):
        found = [(unicodedata.normalize("NFC", w.text or ""),
                  [float(w.get(k)) * scale for k in ("xMin", "yMin", "xMax", "yMax")])
                 for w in page.iter(XHTML + "word")]
        matched = [any(on_ink(box, ink) for text, box in found if text == word) for word, ink in truth]
        # Nearly every word read right sits on its own ink.
        assert sum(matched) >= 0.9 * len(truth), list(zip(truth, matched, found))


# (the page's /Rotate, how far its scan is stored turned counter-clockwise): a page seen
# turned as a whole by what /Rotate leaves of its scan's turn, or seen upright.
TURNS = [(0, 0), (90, 0), (180, 0), (270, 0), (90, 90), (270, 270)]


@pytest.fixture(scope="module")
def turned(tmp_path_factory):
    """OCRmyPDF's output for a PDF with one page of PAGES[0] per case of TURNS."""
    img2pdf = pytest.importorskip("img2pdf")
    pikepdf = pytest.importorskip("pikepdf")
    font = ImageFont.truetype(FONT, 40)
    folder = tmp_path_factory.mktemp("turned")
    image = Image.new("L", (1000, 400), 255)
    draw = ImageDraw.Draw(image)
    for i, line in enumerate(PAGES[0]):
        draw.text((50, 60 + 100 * i), line, font=font, fill=20)
    images = []
    for number, (_, stored) in enumerate(TURNS, 1):
        path = folder / f"page{number}.png"
        image.rotate(stored, expand=True).save(path, dpi=(DPI, DPI))
        images.append(str(path))
    pdf = pikepdf.open(io.BytesIO(img2pdf.convert(images)))
    for page, (rotate, _) in zip(pdf.pages, TURNS):
        page.Rotate = rotate
    pdf.save(folder / "turned.pdf")
    out = folder / "searchable.pdf"
    ocrmypdf("-q", "--output-type", "pdf", "-l", "vie", folder / "turned.pdf", out)
    return out


@needs_ocrmypdf
@pytest.mark.parametrize("number", range(1, len(TURNS) + 1),
                         ids=[f"rotate{rotate}-scan{stored}" for rotate, stored in TURNS])
def test_ocrmypdf_turned_pages(turned, number):
    # In the order of the content, the words read in their lines' order.
    text = pdftotext(turned, number, "-raw")
    assert cer(text, " ".join(PAGES[0])) <= 0.05, text
    # Laid out as seen, each line holds its own words in order, whichever way the page is
    # turned. (Poppler lists lines that run upwards last first, visible text as well.)
    found = [line for line in pdftotext(turned, number).splitlines() if line.strip()]
    assert len(found) == len(PAGES[0]), found
    for line in PAGES[0]:
        assert min(cer(text, line) for text in found) <= 0.05, (line, found)


@needs_ocrmypdf
def test_ocrmypdf_redo_reads_only_the_scan(tmp_path):
    """--redo-ocr on pages of a scanned line under a line of visible text: the visible
    text is not read again where OCRmyPDF locates it (page 1), and where it cannot
    (page 2: a font without an encoding, whose characters it cannot map) a note says so."""
    img2pdf = pytest.importorskip("img2pdf")
    pikepdf = pytest.importorskip("pikepdf")
    image = Image.new("L", (1000, 400), 255)
    ImageDraw.Draw(image).text((50, 260), PAGES[0][1], font=ImageFont.truetype(FONT, 40), fill=20)
    image.save(tmp_path / "scan.png", dpi=(DPI, DPI))
    pdf = pikepdf.open(io.BytesIO(img2pdf.convert([str(tmp_path / "scan.png")] * 2)))
    visible = "Invoice number 1024 paid"
    for page, encoding in zip(pdf.pages, ({"Encoding": pikepdf.Name.WinAnsiEncoding}, {})):
        page.Resources.Font = pikepdf.Dictionary(Visible=pikepdf.Dictionary(
            Type=pikepdf.Name.Font, Subtype=pikepdf.Name.Type1, BaseFont=pikepdf.Name.Helvetica, **encoding))
        page.contents_add(pdf.make_stream(f"\nBT /Visible 14 Tf 20 110 Td ({visible}) Tj ET".encode()))
    pdf.save(tmp_path / "mixed.pdf")
    out = tmp_path / "searchable.pdf"
    result = ocrmypdf("--output-type", "pdf", "--redo-ocr", "-l", "vie", tmp_path / "mixed.pdf", out)

    text = pdftotext(out, 1)
    assert text.count("Invoice") == 1, text
    assert cer(text.replace(visible, ""), PAGES[0][1]) <= 0.05, text
    notes = [line.split() for line in result.stderr.splitlines() if "could not be located" in line]
    assert [words[0] for words in notes] == ["2"], result.stderr


@pytest.mark.skipif(shutil.which("ocrmypdf") is None, reason="needs ocrmypdf")
def test_ocrmypdf_refuses_other_languages(scan, tmp_path):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    result = subprocess.run(["ocrmypdf", "--plugin", "lumo.ocrmypdf", "-l", "fra", scan[0], str(tmp_path / "o.pdf")],
                            env=env, capture_output=True, text=True)
    assert result.returncode != 0
    assert "fra" in result.stderr


def ink_box(ink, box):
    """The bounds (x0, y0, x1, y1, inclusive) of the ink within a drawn word's box."""
    x0, y0, x1, y1 = box
    ys, xs = np.nonzero(ink[y0:y1, x0:x1])
    return x0 + xs.min(), y0 + ys.min(), x0 + xs.max(), y0 + ys.max()


def test_hocr_words_cover_their_own_ink(scan, tmp_path):
    pdf, truth = scan
    out = tmp_path / "scan.hocr"
    write_hocr(lumo.OcrEngine(str(WEIGHTS)), pdf, str(out), lang="vi", dpi=DPI)
    root = ElementTree.parse(out).getroot()
    images = [np.array(Image.open(Path(pdf).parent / f"page{n}.png")) for n in (1, 2)]
    pages = [div for div in root.iter(XHTML + "div") if div.get("class") == "ocr_page"]
    assert len(pages) == len(PAGES)
    for div, image, lines, words in zip(pages, images, PAGES, truth):
        ink = image < 128
        found = []
        for line in (s for s in div.iter(XHTML + "span") if s.get("class") == "ocr_line"):
            x0, y0, x1, y1 = (int(v) for v in line.get("title").split(";")[0].split()[1:])
            for word in (w for w in line.iter(XHTML + "span") if w.get("class") == "ocrx_word"):
                box = [int(v) for v in word.get("title").split(";")[0].split()[1:]]
                assert x0 <= box[0] <= box[2] <= x1 and y0 <= box[1] <= box[3] <= y1
                found.append((unicodedata.normalize("NFC", word.text), box, (x0, y0, x1, y1)))
        assert cer(" ".join(text for text, _, _ in found), " ".join(lines)) <= 0.05, found
        # Each word read right has a box around its own ink, within a pixel of resampling, as
        # high as its letters rather than as its line: all of its ink that its line's box holds.
        for text, drawn in words:
            ink_bounds = ink_box(ink, [int(round(v)) for v in drawn])
            candidates = [(box, line) for word, box, line in found if word == text]
            if not candidates:
                continue
            box, line = min(candidates, key=lambda c: sum(abs(u - v) for u, v in zip(c[0], ink_bounds)))
            a, b = max(ink_bounds[0], line[0]), max(ink_bounds[1], line[1])
            c, d = min(ink_bounds[2], line[2]), min(ink_bounds[3], line[3])
            seen = (text, box, ink_bounds)
            assert box[0] <= a + 1 and box[1] <= b + 1 and box[2] >= c - 1 and box[3] >= d - 1, seen
            assert box[0] >= a - 3 and box[1] >= b - 3 and box[2] <= c + 3 and box[3] <= d + 3, seen
