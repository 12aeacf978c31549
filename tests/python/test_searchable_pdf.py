"""Searchable PDFs with the default weights: a two-page scanned-style PDF made
here with known Vietnamese text goes through OCRmyPDF with the LUMO plugin; the
text layer read back by pdftotext is the text, and each word lies on its ink.
Also the hOCR of the same pages: its words cover the ink of their lines."""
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


@pytest.mark.skipif(shutil.which("ocrmypdf") is None or shutil.which("pdftotext") is None,
                    reason="needs ocrmypdf and pdftotext (scripts/setup.sh installs them)")
def test_ocrmypdf_round_trip(scan, tmp_path):
    pdf, words = scan
    out = tmp_path / "searchable.pdf"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(ROOT / "python"), os.environ.get("LUMO_BUILD_DIR", str(ROOT / "build")) + "/python"]),
        LUMO_WEIGHTS=str(WEIGHTS))
    subprocess.run(["ocrmypdf", "-q", "--plugin", "lumo.ocrmypdf", "-l", "vie", pdf, str(out)],
                   check=True, env=env)
    for number, lines in enumerate(PAGES, 1):
        text = subprocess.run(["pdftotext", "-f", str(number), "-l", str(number), str(out), "-"],
                              check=True, capture_output=True, text=True).stdout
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


@pytest.mark.skipif(shutil.which("ocrmypdf") is None, reason="needs ocrmypdf")
def test_ocrmypdf_refuses_other_languages(scan, tmp_path):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    result = subprocess.run(["ocrmypdf", "--plugin", "lumo.ocrmypdf", "-l", "fra", scan[0], str(tmp_path / "o.pdf")],
                            env=env, capture_output=True, text=True)
    assert result.returncode != 0
    assert "fra" in result.stderr


def test_hocr_words_cover_the_ink_of_their_lines(scan, tmp_path):
    pdf, _ = scan
    out = tmp_path / "scan.hocr"
    write_hocr(lumo.OcrEngine(str(WEIGHTS)), pdf, str(out), lang="vi", dpi=DPI)
    root = ElementTree.parse(out).getroot()
    images = [np.array(Image.open(Path(pdf).parent / f"page{n}.png")) for n in (1, 2)]
    pages = [div for div in root.iter(XHTML + "div") if div.get("class") == "ocr_page"]
    assert len(pages) == len(PAGES)
    for div, image, lines in zip(pages, images, PAGES):
        ink = image < 128
        read = []
        for line in (s for s in div.iter(XHTML + "span") if s.get("class") == "ocr_line"):
            x0, y0, x1, y1 = (int(v) for v in line.get("title").split(";")[0].split()[1:])
            covered = np.zeros_like(ink)
            words = [w for w in line.iter(XHTML + "span") if w.get("class") == "ocrx_word"]
            for word in words:
                a, b, c, d = (int(v) for v in word.get("title").split(";")[0].split()[1:])
                assert x0 <= a <= c <= x1 and y0 <= b <= d <= y1
                covered[b:d + 1, a:c + 1] = True
            inside = np.zeros_like(ink)
            inside[y0:y1 + 1, x0:x1 + 1] = True
            assert not (ink & inside & ~covered).any(), line.get("title")
            read.append(" ".join(w.text for w in words))
        assert cer(" ".join(read), " ".join(lines)) <= 0.05, read
