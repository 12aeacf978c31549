"""Words of the records: asked for with words=True, in dictionaries only, the
same from every entry point; with the real weights, each word's box covers
its ink on upright lines, lines turned over and lines that run down or up the
page (short ones too, turned with their page), and a transparent PNG gives the
words of its twin composited onto white. The hOCR's words are the engine's."""
import os
import xml.etree.ElementTree as ElementTree

import cv2
import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

import _lumo_core as core
import lumo
from lumo.output import to_hocr

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WEIGHTS = os.path.join(ROOT, "weights")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
XHTML = "{http://www.w3.org/1999/xhtml}"


def bounds(points):
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return min(xs), min(ys), max(xs), max(ys)


def centre_x(word):
    x0, _, x1, _ = bounds(word["box"])
    return (x0 + x1) / 2


# --- the API, on the contract models ----------------------------------------------------------

@pytest.mark.parametrize("upside_down", [False, True])
def test_words_of_a_line_in_reading_order(contract_weights, page, tmp_path, upside_down):
    path = page().bar(40, 40, "ab cd", upside_down=upside_down).save(tmp_path / "line.png")
    engine = core.OcrEngine(str(contract_weights))
    (record,) = engine.extract(path, "en", return_dict=True, words=True)
    assert record["text"] == "ab cd"
    words = record["words"]
    assert [w["text"] for w in words] == ["ab", "cd"]
    line = bounds(record["box"])
    for word in words:
        assert len(word["box"]) == 4 and all(isinstance(v, int) for corner in word["box"] for v in corner)
        x0, y0, x1, y1 = bounds(word["box"])
        assert line[0] - 1 <= x0 < x1 <= line[2] + 1 and line[1] - 1 <= y0 < y1 <= line[3] + 1
        assert 0.0 < word["confidence"] <= 1.0
    # Turned over, the line reads from the page's right to its left.
    assert (centre_x(words[0]) > centre_x(words[1])) == upside_down


def test_words_only_in_dictionaries_and_only_when_asked(contract_weights, page, tmp_path):
    path = page().bar(40, 40, "ab cd").bar(40, 120, "e f").save(tmp_path / "page.png")
    engine = core.OcrEngine(str(contract_weights))
    plain = engine.extract(path, "en", return_dict=True)
    assert all("words" not in record for record in plain)
    assert engine.extract(path, "en", words=True) == engine.extract(path, "en") == ["ab cd", "e f"]

    with_words = engine.extract(path, "en", return_dict=True, words=True)
    assert [{k: v for k, v in r.items() if k != "words"} for r in with_words] == plain
    assert [[w["text"] for w in r["words"]] for r in with_words] == [["ab", "cd"], ["e", "f"]]
    image = cv2.imread(path, cv2.IMREAD_COLOR)
    with open(path, "rb") as f:
        data = f.read()
    assert engine.extract_array(image, "en", return_dict=True, words=True) == with_words
    assert engine.extract_bytes(data, "en", return_dict=True, words=True) == with_words


# --- real weights -----------------------------------------------------------------------------

LINES = {
    "en": ["Pack", "my", "box", "with", "five", "dozen", "liquor", "jugs."],
    "vi": ["Tiếng", "Việt", "có", "dấu", "rất", "đẹp", "nhé"],
}


@pytest.fixture(scope="module")
def engine():
    files = ("detection.onnx", "classification.onnx", "recognition.onnx", "model_encoder.onnx",
             "model_decoder.onnx", "vocab.json")
    missing = [f for f in files if not os.path.isfile(os.path.join(WEIGHTS, f))]
    if missing:
        pytest.fail(f"{WEIGHTS} lacks {missing}: run tools/weights/prepare_weights.sh weights")
    return core.OcrEngine(WEIGHTS)


@pytest.fixture(scope="module")
def token_engine(engine, tmp_path_factory):
    """The real weights with an encoder that declares nothing: read token by token, its words
    laid onto the ink between word gaps."""
    import onnx
    folder = tmp_path_factory.mktemp("undeclared")
    for name in os.listdir(WEIGHTS):
        os.symlink(os.path.join(WEIGHTS, name), folder / name)
    encoder = onnx.load(os.path.join(WEIGHTS, "model_encoder.onnx"))
    kept = [p for p in encoder.metadata_props if p.key != "encoder_output"]
    del encoder.metadata_props[:]
    encoder.metadata_props.extend(kept)
    (folder / "model_encoder.onnx").unlink()
    onnx.save(encoder, str(folder / "model_encoder.onnx"))
    return core.OcrEngine(str(folder))


def drawn_lines(lines):
    """Lines of words in DejaVu Sans on white, 80 pixels apart, with a margin; the image and
    each word's ink box, line after line."""
    font = ImageFont.truetype(FONT, 36)
    canvas = Image.new("L", (1000, 80 + 80 * len(lines)), 255)
    draw = ImageDraw.Draw(canvas)
    inks = []
    for row, words in enumerate(lines):
        x, y = 50, 50 + 80 * row
        for word in words:
            alone = Image.new("L", canvas.size, 255)
            ImageDraw.Draw(alone).text((x, y), word, font=font, fill=0)
            ys, xs = np.nonzero(np.array(alone) < 128)
            inks.append((xs.min(), ys.min(), xs.max() + 1, ys.max() + 1))
            draw.text((x, y), word, font=font, fill=0)
            x = xs.max() + 1 + 22
    return np.array(canvas), inks


def drawn_line(words):
    return drawn_lines([words])


def turned(image, inks, turn):
    """The image and ink boxes turned: None, or a cv2.ROTATE_ code."""
    if turn is None:
        return image, inks
    rows, cols = image.shape[:2]
    out = cv2.rotate(image, turn)
    boxes = []
    for x0, y0, x1, y1 in inks:
        if turn == cv2.ROTATE_180:
            boxes.append((cols - x1, rows - y1, cols - x0, rows - y0))
        elif turn == cv2.ROTATE_90_CLOCKWISE:  # the line runs down the page
            boxes.append((rows - y1, x0, rows - y0, x1))
        else:  # a quarter counter-clockwise: the line runs up the page
            boxes.append((y0, cols - x1, y1, cols - x0))
    return out, boxes


def iou(a, b):
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    inter = max(0, w) * max(0, h)
    area = lambda r: (r[2] - r[0]) * (r[3] - r[1])  # noqa: E731
    return inter / (area(a) + area(b) - inter)


def assert_on_ink(words, inks):
    assert len(words) == len(inks)
    for word, ink in zip(words, inks):
        box = bounds(word["box"])
        # Covered to within a pixel or two of resampling, and not much more than the ink.
        assert box[0] <= ink[0] + 2 and box[1] <= ink[1] + 2 and box[2] >= ink[2] - 2 and box[3] >= ink[3] - 2, \
            (word, ink)
        assert iou(box, ink) >= 0.8, (word, ink)


@pytest.mark.parametrize("lang, token_by_token", [("en", False), ("vi", False), ("vi", True)],
                         ids=["en", "vi", "vi token by token"])
@pytest.mark.parametrize("turn", [None, cv2.ROTATE_180, cv2.ROTATE_90_CLOCKWISE, cv2.ROTATE_90_COUNTERCLOCKWISE],
                         ids=["upright", "turned over", "down the page", "up the page"])
def test_word_boxes_cover_their_ink(request, lang, token_by_token, turn):
    engine = request.getfixturevalue("token_engine" if token_by_token else "engine")
    image, inks = turned(*drawn_line(LINES[lang]), turn)
    (record,) = engine.extract_array(cv2.cvtColor(image, cv2.COLOR_GRAY2BGR), lang, return_dict=True, words=True)
    assert [w["text"] for w in record["words"]] == LINES[lang]
    assert_on_ink(record["words"], inks)


@pytest.mark.parametrize("turn, angle", [(cv2.ROTATE_90_CLOCKWISE, 90), (cv2.ROTATE_90_COUNTERCLOCKWISE, 270)],
                         ids=["down the page", "up the page"])
def test_words_of_a_short_line_follow_their_page_turned_a_quarter(engine, turn, angle):
    # On its side, the box of "on" alone is hardly taller than wide: the page, not the
    # box's shape, says its strip was turned a quarter, and its word is mapped back so.
    lines = [LINES["en"][:-1], ["on"]]
    image, inks = turned(*drawn_lines(lines), turn)
    records = engine.extract_array(cv2.cvtColor(image, cv2.COLOR_GRAY2BGR), "en", return_dict=True, words=True)
    assert [[w["text"] for w in r["words"]] for r in records] == lines
    assert [r["angle"] for r in records] == [angle, angle]
    assert_on_ink([w for r in records for w in r["words"]], inks)


def test_transparent_png_gives_the_words_of_its_twin_on_white(engine, tmp_path):
    image, _ = drawn_line(LINES["en"])
    alpha = 255 - image  # black ink, transparent paper
    rgba = np.dstack([np.zeros_like(image)] * 3 + [alpha])
    on_white = cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
    assert cv2.imwrite(str(tmp_path / "clear.png"), rgba)
    assert cv2.imwrite(str(tmp_path / "white.png"), on_white)
    clear = engine.extract(str(tmp_path / "clear.png"), "en", return_dict=True, words=True)
    white = engine.extract(str(tmp_path / "white.png"), "en", return_dict=True, words=True)
    assert [w["text"] for w in clear[0]["words"]] == LINES["en"]
    assert clear == white


# --- hOCR, through lumo.read ------------------------------------------------------------------

def hocr_words(path, lang, engine):
    """(text, bbox, x_wconf) of each ocrx_word of the hOCR of `path`, and the page read."""
    (page,) = lumo.read(path, lang, words=True, engine=engine)
    root = ElementTree.fromstring(to_hocr([page], lang))
    found = []
    for span in root.iter(XHTML + "span"):
        if span.get("class") == "ocrx_word":
            fields = dict(part.strip().split(" ", 1) for part in span.get("title").split(";"))
            found.append((span.text, [int(v) for v in fields["bbox"].split()], int(fields["x_wconf"])))
    return found, page


@pytest.mark.parametrize("upside_down", [False, True])
def test_hocr_words_are_the_engines_in_reading_order(contract_weights, page, tmp_path, upside_down):
    path = page().bar(40, 40, "ab cd", upside_down=upside_down).save(tmp_path / "line.png")
    found, read = hocr_words(path, "en", core.OcrEngine(str(contract_weights)))
    (record,) = read.records
    assert found == [(w["text"], list(bounds(w["box"])), round(100 * w["confidence"])) for w in record["words"]]
    assert [text for text, _, _ in found] == ["ab", "cd"]
    # Turned over, the first word lies at the page's right: not mirrored to the left.
    assert (found[0][1][0] > found[1][1][0]) == upside_down


def test_transparent_png_gives_the_hocr_words_of_its_twin_on_white(engine, tmp_path):
    image, _ = drawn_line(LINES["en"])
    rgba = np.dstack([np.zeros_like(image)] * 3 + [255 - image])
    assert cv2.imwrite(str(tmp_path / "clear.png"), rgba)
    assert cv2.imwrite(str(tmp_path / "white.png"), cv2.cvtColor(image, cv2.COLOR_GRAY2BGR))
    clear, clear_page = hocr_words(str(tmp_path / "clear.png"), "en", engine)
    white, white_page = hocr_words(str(tmp_path / "white.png"), "en", engine)
    assert [text for text, _, _ in clear] == LINES["en"]
    assert clear == white and clear_page.size == white_page.size == (image.shape[1], image.shape[0])
