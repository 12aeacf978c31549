"""An invisible text layer as a one-page PDF: each word drawn where it lies on the
page image (along its line, in the direction the line is read, over the engine's
box of the word), in a glyphless font, so that viewers let it be found,
selected and copied while only the image shows.

The font maps every character code to itself (two-byte codes, Unicode's basic
plane) and draws nothing, so one font object serves every page and any
language: OCRmyPDF grafts the first page's font, named /F1, onto all pages.
Every character is half an em wide; each word is stretched along its line to
the length of its box.
"""
import io
from functools import lru_cache

import pikepdf
from pikepdf import Array, Dictionary, Name

from lumo.words import bounds, words_of

FONT_KEY = "/F1"
ADVANCE = 500  # of 1000 units per em: every character's width


@lru_cache(maxsize=1)
def _glyphless_font_file():
    """A TrueType font of two empty glyphs: .notdef and the one every code is drawn with."""
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen

    builder = FontBuilder(1000, isTTF=True)
    names = [".notdef", "blank"]
    builder.setupGlyphOrder(names)
    builder.setupCharacterMap({})
    builder.setupGlyf({name: TTGlyphPen(None).glyph() for name in names})
    builder.setupHorizontalMetrics({name: (ADVANCE, 0) for name in names})
    builder.setupHorizontalHeader(ascent=1000, descent=0)
    builder.setupNameTable({"familyName": "GlyphLessFont", "styleName": "Regular"})
    builder.setupOS2()
    builder.setupPost()
    data = io.BytesIO()
    builder.save(data)
    return data.getvalue()


_TO_UNICODE = b"""/CIDInit /ProcSet findresource begin
12 dict begin
begincmap
/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def
/CMapName /Adobe-Identity-UCS def
/CMapType 2 def
1 begincodespacerange
<0000> <FFFF>
endcodespacerange
1 beginbfrange
<0000> <FFFF> <0000>
endbfrange
endcmap
CMapName currentdict /CMap defineresource pop
end
end
"""


def _font(pdf):
    descriptor = Dictionary(
        Type=Name.FontDescriptor, FontName=Name.GlyphLessFont, Flags=5, FontBBox=Array([0, 0, ADVANCE, 1000]),
        ItalicAngle=0, Ascent=1000, Descent=0, CapHeight=1000, StemV=80,
        FontFile2=pdf.make_stream(_glyphless_font_file()))
    cid_font = Dictionary(
        Type=Name.Font, Subtype=Name.CIDFontType2, BaseFont=Name.GlyphLessFont,
        CIDSystemInfo=Dictionary(Registry=pikepdf.String("Adobe"), Ordering=pikepdf.String("Identity"),
                                 Supplement=0),
        FontDescriptor=pdf.make_indirect(descriptor), DW=ADVANCE,
        # Every code is drawn with glyph 1.
        CIDToGIDMap=pdf.make_stream(b"\x00\x01" * 65536))
    return pdf.make_indirect(Dictionary(
        Type=Name.Font, Subtype=Name.Type0, BaseFont=Name.GlyphLessFont, Encoding=Name("/Identity-H"),
        DescendantFonts=Array([pdf.make_indirect(cid_font)]), ToUnicode=pdf.make_stream(_TO_UNICODE)))


def _codes(text):
    """Two-byte codes in hex; characters beyond the basic plane become U+FFFD."""
    return "".join(f"{ord(c) if ord(c) <= 0xFFFF else 0xFFFD:04X}" for c in text)


def _turn(x, y, angle):
    """The point (x, y) of an image (y down) turned `angle` degrees counter-clockwise about the origin."""
    return {0: (x, y), 90: (y, -x), 180: (-x, -y), 270: (-y, x)}[angle]


def _turned_bounds(box, angle):
    """Bounds [x0, y0, x1, y1] of the box turned `angle` degrees counter-clockwise."""
    (ax, ay), (bx, by) = _turn(box[0], box[1], angle), _turn(box[2], box[3], angle)
    return min(ax, bx), min(ay, by), max(ax, bx), max(ay, by)


def text_layer(page, dpi):
    """The content stream drawing `page`'s words (records with "words", as
    lumo.read gives them with words=True) invisibly, at `dpi` pixels per inch."""
    scale = 72.0 / dpi
    height = page.size[1] * scale
    ops = ["BT", "3 Tr"]
    for record in page.records:
        # Laid out in the frame the line was read in (turned by its "angle"), where it
        # runs left to right, and drawn turned back, so that on a page or a line lying
        # on its side text extraction still follows the words along the line.
        angle = record["angle"]
        back = -angle % 360
        # The text's axes on the page, whose y runs up: the line's direction and its letters' up.
        (ax, ay), (bx, by) = _turn(1, 0, back), _turn(0, -1, back)
        axes = f"{ax} {-ay} {bx} {-by}"
        # Along the line each word spans its own box; across it, the line's
        # height, so that the words of a line share one baseline and size and
        # text extraction keeps them on one line, in order.
        _, y0, _, y1 = _turned_bounds(bounds(record["box"]), angle)
        size = max(1.0, (y1 - y0) * scale)
        words = words_of(record)
        for index, (word, box, _) in enumerate(words):
            x0, _, x1, _ = _turned_bounds(box, angle)
            natural = len(word) * size * ADVANCE / 1000
            stretch = 100.0 * max(1.0, (x1 - x0) * scale) / natural
            # The word starts where its box does along the line, on the line's baseline.
            x, y = _turn(x0, y1, back)
            ops.append(f"/F1 {size:.2f} Tf {stretch:.2f} Tz {axes} {x * scale:.2f} {height - y * scale:.2f} Tm "
                       f"<{_codes(word)}> Tj")
            if index + 1 < len(words):
                # A space after the word's box, so that text extraction keeps the break between words.
                ops.append("<0020> Tj")
    ops.append("ET")
    return "\n".join(ops).encode("ascii")


def write_text_pdf(page, dpi, path):
    """A one-page PDF of the page image's size at `dpi`, holding only its text layer."""
    pdf = pikepdf.new()
    width, height = (v * 72.0 / dpi for v in page.size)
    pdf.pages.append(pikepdf.Page(Dictionary(
        Type=Name.Page, MediaBox=Array([0, 0, width, height]),
        Resources=Dictionary(Font=Dictionary({FONT_KEY: _font(pdf)})),
        Contents=pdf.make_stream(text_layer(page, dpi)))))
    pdf.save(path)
