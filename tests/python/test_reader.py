"""lumo.read: every kind of source gives the same records, documents come page
by page, and each way a source can fail raises its own error type."""
import io
import os
import shutil
from pathlib import Path

import cv2
import numpy as np
import pytest
from PIL import Image

import _lumo_core as core
import lumo
from lumo.reader import DocumentError, engine_for, read


def two_lines(page):
    return page().bar(20, 40, "left", width=200).bar(20, 140, "below", width=200)


def png_of(bgr):
    ok, data = cv2.imencode(".png", bgr)
    assert ok
    return data.tobytes()


def pil(bgr, mode):
    return Image.fromarray(np.ascontiguousarray(bgr[..., ::-1])).convert(mode)


def saved(folder, picture):
    """The path of a PNG file holding `picture` (PIL, or NumPy blue-green-red or gray)."""
    path = folder / "same.png"
    if isinstance(picture, np.ndarray):
        assert cv2.imwrite(str(path), picture)
    else:
        picture.save(path)
    return path


# Each kind of source, made from a page's pixels, and the file that holds the same picture.
SOURCES = {
    "str path": lambda folder, bgr: (str(saved(folder, bgr)),) * 2,
    "pathlib path": lambda folder, bgr: (saved(folder, bgr),) * 2,
    "bytes": lambda folder, bgr: (png_of(bgr), saved(folder, bgr)),
    "bytearray": lambda folder, bgr: (bytearray(png_of(bgr)), saved(folder, bgr)),
    "memoryview": lambda folder, bgr: (memoryview(png_of(bgr)), saved(folder, bgr)),
    "file object": lambda folder, bgr: (io.BytesIO(png_of(bgr)), saved(folder, bgr)),
    "NumPy blue-green-red": lambda folder, bgr: (bgr, saved(folder, bgr)),
    "NumPy gray": lambda folder, bgr: (bgr[..., 1].copy(), saved(folder, bgr[..., 1].copy())),
    "PIL red-green-blue": lambda folder, bgr: (pil(bgr, "RGB"), saved(folder, pil(bgr, "RGB"))),
    "PIL with alpha": lambda folder, bgr: (pil(bgr, "RGBA"), saved(folder, pil(bgr, "RGBA"))),
    "PIL gray": lambda folder, bgr: (pil(bgr, "L"), saved(folder, pil(bgr, "L"))),
    "PIL palette": lambda folder, bgr: (pil(bgr, "P"), saved(folder, pil(bgr, "P"))),
}


@pytest.mark.parametrize("kind", SOURCES)
def test_every_kind_of_source_reads_as_the_file(engine, tmp_path, page, kind):
    source, same = SOURCES[kind](tmp_path, two_lines(page).bgr)
    expected = engine.extract(str(same), "en", return_dict=True)
    assert expected
    (got,) = read(source, "en", engine=engine)
    assert (got.number, got.error, got.count, got.document) == (1, None, 1, False)
    assert got.records == expected
    assert got.path == (str(same) if "path" in kind else "")


def test_colour_sources_read_the_text(engine, page):
    bgr = two_lines(page).bgr
    for source in (bgr, png_of(bgr), pil(bgr, "RGB")):
        assert [r["text"] for r in next(read(source, "en", engine=engine)).records] == ["left", "below"]


def test_documents_page_by_page_from_a_path_and_from_bytes(engine, documents):
    expected = [engine.extract_array(core.PdfDocument(str(documents / "scan.pdf")).render(n, 72), "en",
                                     return_dict=True) for n in range(3)]
    for source in (documents / "scan.pdf", (documents / "scan.pdf").read_bytes()):
        pages = list(read(source, "en", dpi=72, engine=engine))
        assert [(p.number, p.count, p.document, p.error, p.size) for p in pages] == [
            (n, 3, True, None, (640, 320)) for n in (1, 2, 3)]
        assert [p.records for p in pages] == expected
    tiff = list(read((documents / "scan.tiff").read_bytes(), "en", pages=[3, 5], engine=engine))
    assert [(p.number, p.error) for p in tiff] == [(3, None), (5, "no page 5: the document has 3")]
    assert [r["text"] for r in tiff[0].records] == ["gamma"]


def test_a_multi_frame_pil_image_is_a_document(engine, documents):
    with Image.open(documents / "scan.tiff") as image:
        pages = list(read(image, "en", engine=engine))
    assert [(p.number, p.count, [r["text"] for r in p.records]) for p in pages] == [
        (1, 3, ["alpha"]), (2, 3, ["beta"]), (3, 3, ["gamma"])]


def test_pages_are_read_one_at_a_time(engine, documents, monkeypatch):
    rendered = []
    original = core.PdfDocument.render
    monkeypatch.setattr(core.PdfDocument, "render",
                        lambda self, index, dpi: rendered.append(index) or original(self, index, dpi))
    pages = read(documents / "scan.pdf", "en", dpi=72, engine=engine)
    assert next(pages).number == 1 and rendered == [0]
    assert next(pages).number == 2 and rendered == [0, 1]


def gif(path):
    Image.new("RGB", (8, 8)).save(path, format="GIF")
    return path


@pytest.mark.parametrize("make, error", [
    (lambda tmp: tmp.joinpath("notes.png").write_text("not an image") and tmp / "notes.png", core.ImageDecodeError),
    (lambda tmp: gif(tmp / "image.png"), core.UnsupportedFormat),
    (lambda tmp: tmp / "missing.png", FileNotFoundError),
    (lambda tmp: tmp, DocumentError),                      # a folder
    (lambda tmp: tmp.joinpath("x.pdf").write_bytes(b"%PDF-1.4\nnot really\n") and tmp / "x.pdf", DocumentError),
], ids=["not an image", "GIF", "missing", "folder", "damaged PDF"])
def test_each_failure_of_a_source_has_its_type(engine, tmp_path, make, error):
    source = make(tmp_path)
    with pytest.raises(error) as raised:
        list(read(source, "en", engine=engine))
    assert raised.type is error
    if error is core.UnsupportedFormat:
        assert raised.value.format == "GIF"
        assert str(raised.value) == "Cannot read image: GIF is a format the engine does not read"
        # The same from bytes.
        with pytest.raises(core.UnsupportedFormat) as raised:
            list(read(source.read_bytes(), "en", engine=engine))
        assert raised.value.format == "GIF"


def test_an_image_over_the_pixel_limit(contract_weights, tmp_path, page):
    path = page().save(tmp_path / "page.png")
    small = core.OcrEngine(str(contract_weights), max_pixels=100)
    for source in (path, Path(path).read_bytes(), page().bgr):
        with pytest.raises(core.ImageTooLarge, match="^Image too large: 640 x 320 pixels"):
            list(read(source, "en", engine=small))


def test_models_that_cannot_be_loaded(tmp_path, page):
    path = page().bar(20, 40, "x").save(tmp_path / "page.png")
    with pytest.raises(core.ModelError, match="detection.onnx"):
        list(read(path, "en", engine=core.OcrEngine(str(tmp_path / "no-weights"))))


@pytest.mark.parametrize("kind", ["image", "pdf", "array"])
def test_an_unknown_language_on_a_blank_page(engine, tmp_path, page, kind):
    blank = page()
    sources = {"image": lambda: blank.save(tmp_path / "blank.png"),
               "pdf": lambda: pytest.importorskip("img2pdf").convert([png_of(blank.bgr)]),
               "array": lambda: blank.bgr}
    source = sources[kind]()
    assert [p.records for p in read(source, "en", engine=engine)] == [[]]
    with pytest.raises(core.UnknownLanguage, match="^Unsupported language: fr$"):
        list(read(source, "fr", engine=engine))


def test_named_pipes_are_refused_without_waiting(engine, tmp_path):
    os.mkfifo(tmp_path / "pipe.png")
    with pytest.raises(DocumentError, match="^not a regular file but a named pipe$"):
        list(read(tmp_path / "pipe.png", "en", engine=engine))


@pytest.mark.parametrize("kind", ["path", "bytes", "file object", "array"])
def test_words_on_request_are_the_engines(engine, tmp_path, page, kind):
    path = page().bar(20, 40, "ab cd", width=300).save(tmp_path / "page.png")
    source = {"path": lambda: path, "bytes": lambda: Path(path).read_bytes(),
              "file object": lambda: io.BytesIO(Path(path).read_bytes()), "array": lambda: cv2.imread(path)}[kind]
    (plain,) = read(source(), "en", engine=engine)
    (worded,) = read(source(), "en", words=True, engine=engine)
    assert "words" not in plain.records[0] and worded.size == (640, 320)
    assert worded.records == engine.extract(path, "en", return_dict=True, words=True)
    assert [w["text"] for w in worded.records[0]["words"]] == ["ab", "cd"]


def test_one_engine_per_weights_folder_and_threads(contract_weights, tmp_path):
    other = tmp_path / "weights"
    shutil.copytree(contract_weights, other)
    first = engine_for(str(contract_weights))
    assert engine_for(str(contract_weights)) is first
    assert engine_for(str(other)) is not first
    assert engine_for(str(contract_weights), threads=1) is not first
    assert lumo.engine_for is engine_for


def test_what_is_not_a_source(engine):
    for source in (42, None, ["page.png"], io.StringIO("text")):
        with pytest.raises(TypeError):
            list(read(source, "en", engine=engine))


@pytest.mark.parametrize("orientation", [1, 6])
def test_an_image_files_size_is_the_one_the_engine_reads(engine, tmp_path, orientation):
    # The page's size comes from the file's header; a JPEG's orientation tag turns it.
    image = Image.new("RGB", (300, 100), "white")
    exif = image.getexif()
    exif[0x0112] = orientation
    image.save(tmp_path / "page.jpg", exif=exif)
    rows, cols = cv2.imread(str(tmp_path / "page.jpg")).shape[:2]
    (page,) = read(tmp_path / "page.jpg", "en", words=True, engine=engine)
    assert page.size == (cols, rows) == ((300, 100) if orientation == 1 else (100, 300))


def test_a_page_drawn_smaller_than_asked_is_a_note_for_front_ends(contract_weights, documents,
                                                                  monkeypatch):
    from lumo import reader
    small = core.OcrEngine(str(contract_weights), max_pixels=200_000)
    monkeypatch.setattr(reader, "engine_for", lambda weights: small)
    # A 640 x 320 point page at 100 dpi has 395 000 pixels.
    parts = list(reader.read_parts(str(contract_weights), str(documents / "scan.pdf"), lang="en",
                                   pages=[2], dpi=100))
    assert [type(part).__name__ for part in parts] == ["Note", "Page"]
    assert parts[0] == "page 2: rendered at 71 dpi, not 100: more would exceed max_pixels = 200000"
    assert parts[1].error is None and parts[1].records
    outcome = reader.read_whole(str(contract_weights), str(documents / "scan.pdf"), lang="en",
                                pages=[2], dpi=100)
    assert outcome.notes == parts[:1]
