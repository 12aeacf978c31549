"""Detection with the default weights on images of awkward shape: single lines
cut with a tight margin, and a receipt far taller than wide. Rendered here in
a font and with sentences of our own, so the truth is known exactly."""
import unicodedata

import pytest
from PIL import Image, ImageDraw, ImageFont

from scoring import edit_distance

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def read(engine, path):
    records = engine.extract(str(path), return_dict=True)
    return records, [unicodedata.normalize("NFC", r["text"]) for r in records]


# Heights whose nearest multiple of 32 is lower: a detector input squeezed to
# 32 rows finds only the ends of such lines.
@pytest.mark.parametrize("text, size, margin", [
    ("Người nông dân phấn khởi vì được mùa. Anh ấy làm việc", 22, 8),
    ("Mẹ tôi nấu phở bò rất ngon vào sáng sớm. Giải nhất", 24, 7),
    ("Giá vé tàu hỏa tăng thêm 15% trong tháng. Hội chợ sách kéo dài", 21, 10),
])
def test_a_tightly_cut_line_is_read_whole(real_engine, tmp_path, text, size, margin):
    face = ImageFont.truetype(FONT, size)
    left, top, right, bottom = face.getbbox(text)
    image = Image.new("RGB", (right - left + 2 * margin, bottom - top + 2 * margin), "white")
    ImageDraw.Draw(image).text((margin - left, margin - top), text, font=face, fill=(30, 30, 30))
    assert image.height % 32 < 16, image.size
    path = tmp_path / "line.png"
    image.save(path)

    records, texts = read(real_engine, path)

    # The detector may split a line at a wide space; no word may go missing.
    assert edit_distance(" ".join(texts), text) <= 3, texts
    xs = [x for r in records for x, _ in r["box"]]
    assert min(xs) <= margin + 3 and max(xs) >= image.width - margin - 4, records


def test_every_line_of_a_tall_receipt_is_read(real_engine, tmp_path):
    lines = [f"Mặt hàng số {i}: {(i * 7919) % 1000} nghìn đồng" for i in range(1, 41)]
    face = ImageFont.truetype(FONT, 22)
    image = Image.new("RGB", (600, 6000), "white")
    draw = ImageDraw.Draw(image)
    for i, line in enumerate(lines):
        draw.text((30, 40 + 148 * i), line, font=face, fill=(20, 20, 20))
    path = tmp_path / "receipt.png"
    image.save(path)

    records, texts = read(real_engine, path)

    assert len(texts) == len(lines), texts
    errors = sum(edit_distance(found, truth) for found, truth in zip(texts, lines))
    assert errors / sum(len(line) for line in lines) <= 0.02, list(zip(texts, lines))


# Cut within two or three pixels of the ink: without room around it the network's
# map thins out at the image's edges, and the box loses the top of `ấ` or the tail
# of `q` (`phần`, `The auick`).
@pytest.mark.parametrize("text, lang, size, margin", [
    ("The quick brown fox jumps over the lazy dog", "en", 24, 2),
    ("Người nông dân phấn khởi vì được mùa. Anh ấy làm việc", "vi", 22, 3),
])
def test_a_line_cut_at_its_ink_is_read_exactly(real_engine, tmp_path, text, lang, size, margin):
    face = ImageFont.truetype(FONT, size)
    left, top, right, bottom = face.getbbox(text)
    image = Image.new("RGB", (right - left + 2 * margin, bottom - top + 2 * margin), "white")
    ImageDraw.Draw(image).text((margin - left, margin - top), text, font=face, fill=(30, 30, 30))
    path = tmp_path / "line.png"
    image.save(path)

    records = real_engine.extract(str(path), lang=lang, return_dict=True)

    assert [unicodedata.normalize("NFC", r["text"]) for r in records] == [text]
    (x0, y0), _, (x1, y1), _ = records[0]["box"]
    assert 0 <= x0 <= margin + 2 and image.width - margin - 3 <= x1 <= image.width, records
    assert 0 <= y0 and y1 <= image.height, records
