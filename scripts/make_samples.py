"""Renders the sample images in samples/ (committed; run again to remake them).

    /usr/bin/python3 scripts/make_samples.py
Needs python3-pil and fonts-dejavu-core.
"""
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
SAMPLES = Path(__file__).resolve().parent.parent / "samples"

PAGES = {
    "sample_vi.png": [
        "Chào mừng bạn đến với LUMO",
        "Hôm nay trời đẹp, giá 25.000 đồng",
        "Thư viện nhận dạng chữ tiếng Việt",
    ],
    "sample_en.png": [
        "LUMO reads the text in your images",
        "Version 0.1, released on 15 December 2026",
        "The quick brown fox jumps over 12 lazy dogs.",
    ],
}


def render(lines, size=28, margin=40, spacing=24):
    font = ImageFont.truetype(FONT, size)
    widths = [font.getbbox(line)[2] for line in lines]
    height = margin * 2 + len(lines) * size + (len(lines) - 1) * spacing
    image = Image.new("RGB", (max(widths) + margin * 2, height), "white")
    draw = ImageDraw.Draw(image)
    for i, line in enumerate(lines):
        draw.text((margin, margin + i * (size + spacing)), line, font=font, fill="black")
    return image


if __name__ == "__main__":
    SAMPLES.mkdir(exist_ok=True)
    for name, lines in PAGES.items():
        render(lines).save(SAMPLES / name)
        (SAMPLES / name).with_suffix(".txt").write_text("\n".join(lines) + "\n", encoding="utf-8")
        print(f"wrote {SAMPLES / name}")
