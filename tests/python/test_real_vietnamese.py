"""Vietnamese OCR end to end with the default weights: the detector converted
from PP-OCR and the recogniser trained by this project (models/vi).

The page is rendered here in a font and with sentences of our own, so the
truth is known exactly."""
import unicodedata
from pathlib import Path

import pytest
from PIL import Image, ImageDraw, ImageFont

import _lumo_core as core
from scoring import edit_distance

ROOT = Path(__file__).resolve().parents[2]
WEIGHTS = ROOT / "weights"
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

LINES = [
    "Hóa đơn số 1024 ngày 15 tháng 12 năm 2026",
    "Khách hàng: Nguyễn Thị Hương, Hà Nội",
    "Tổng cộng phải trả: 1.250.000 đồng",
    "Cảm ơn quý khách đã mua sắm tại cửa hàng",
    "Điện thoại liên hệ: 024 3826 4417",
]


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    font = ImageFont.truetype(FONT, 26)
    width = max(int(font.getlength(line)) for line in LINES) + 80
    image = Image.new("RGB", (width, 60 + 48 * len(LINES)), "white")
    draw = ImageDraw.Draw(image)
    for i, line in enumerate(LINES):
        draw.text((40, 30 + 48 * i), line, font=font, fill=(20, 20, 20))
    path = tmp_path_factory.mktemp("vi") / "hoa_don.png"
    image.save(path)
    return str(path)


def test_vietnamese_page_reads_close_to_the_truth(page):
    missing = [f for f in ("model_encoder.onnx", "model_decoder.onnx", "vocab.json") if not (WEIGHTS / f).is_file()]
    assert not missing, f"{WEIGHTS} lacks {missing}: run scripts/setup.sh"
    records = core.OcrEngine(str(WEIGHTS)).extract(page, return_dict=True)
    texts = [unicodedata.normalize("NFC", r["text"]) for r in records]
    assert len(texts) == len(LINES), texts
    errors = sum(edit_distance(found, truth) for found, truth in zip(texts, LINES))
    total = sum(len(line) for line in LINES)
    # Every line found in order, and the page within 5% of the truth by characters.
    assert errors / total <= 0.05, (errors, total, texts)
    assert all(r["confidence"] > 0.5 for r in records), records
