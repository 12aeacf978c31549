"""Small inputs that ask for much. TIFF files made byte by byte, for frames no
writer would make: bilevel pages coded with CCITT Group 4, whose rows cost
one bit each when they are white, so that a file of a few kilobytes may
declare a page of a billion pixels. And one line of words as long as asked."""
import struct

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
WORDS = "the quick brown fox jumps over the lazy dog while lumo reads every word".split()


def white_rows(rows):
    """Group 4 data of `rows` white rows: a vertical-mode code (one 1 bit) per row."""
    return b"\xff" * ((rows + 7) // 8)


def g4_tiff(pages):
    """A little-endian TIFF of bilevel Group 4 pages, each (width, height, coded bytes) in one strip."""
    out = bytearray(b"II*\x00\x00\x00\x00\x00")
    link = 4  # where the offset of the next directory goes
    for width, height, data in pages:
        strip = len(out)
        out += data + b"\x00" * (len(data) % 2)
        struct.pack_into("<I", out, link, len(out))
        # (tag, type: 3 SHORT or 4 LONG, value): size, 1 bit, Group 4, white is 0, one strip.
        tags = [(256, 4, width), (257, 4, height), (258, 3, 1), (259, 3, 4), (262, 3, 0),
                (273, 4, strip), (277, 3, 1), (278, 4, height), (279, 4, len(data))]
        out += struct.pack("<H", len(tags))
        for tag, kind, value in tags:
            out += struct.pack("<HHI", tag, kind, 1) + struct.pack("<HH" if kind == 3 else "<I",
                                                                    *((value, 0) if kind == 3 else (value,)))
        link = len(out)
        out += b"\x00\x00\x00\x00"
    return bytes(out)


# Page 2 of 32000 x 32000 pixels in 4 KB, and a page whose coded rows are garbage.
BOMB = [(100, 100, white_rows(100)), (32000, 32000, white_rows(32000)), (100, 100, white_rows(100))]
DAMAGED = [(100, 100, white_rows(100)), (100, 100, b"\x00\x01\x02\x03" * 30), (100, 100, white_rows(100))]


def long_line(path, width):
    """One line of words, 32-pixel letters, across a strip 64 pixels high and `width` wide."""
    font = ImageFont.truetype(FONT, 32)
    image = Image.new("RGB", (width, 64), "white")
    draw = ImageDraw.Draw(image)
    x, k = 10, 0
    while x + draw.textlength(WORDS[k % len(WORDS)], font=font) <= width - 10:
        draw.text((x, 14), WORDS[k % len(WORDS)], fill="black", font=font)
        x += draw.textlength(WORDS[k % len(WORDS)], font=font) + 18
        k += 1
    image.save(path)
