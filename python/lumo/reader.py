"""One reader for everything a front end reads: images and documents, from a
path, bytes, a file object, a NumPy array or a PIL image, page by page.

    import lumo
    for page in lumo.read("scan.pdf", lang="en", pages=[1, 2], dpi=300):
        print(page.number, page.error or [r["text"] for r in page.records])

What a file is comes from its first bytes (`_lumo_core.file_format`), never
from its name: a PDF file is rendered page by page (Poppler, in this
process), a TIFF of several frames read frame by frame (libtiff), both
within the engine's max_pixels, anything else handed to the engine as one
image. A document of any length holds one page image in memory at a time.

The `lumo` command, its worker processes, the Dask workers, the OCRmyPDF
plugin and the hOCR writer all read through `read`, with the one engine per
weights folder that `engine_for` keeps for the process.
"""
import errno
import io
import multiprocessing
import os
import stat
import sys
import threading
import time
import warnings
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Iterator, List, Optional, Tuple

import cv2
import numpy as np

from _lumo_core import (ImageDecodeError, OcrEngine, PdfDocument, TiffDocument, UnknownLanguage,
                        UnsupportedFormat, file_format)

# Of 150, 200 and 300 dpi, 300 read scanned-style pages of both languages best
# (benchmarks/pdf_pages.py dpi; figures in the README).
DEFAULT_DPI = 300.0
# What PdfDocument.render accepts.
DPI_RANGE = (20, 1200)
# Enough of a file's start for file_format.
HEAD_BYTES = 256
# Bytes of the largest file read: far more than any page or scanned document
# needs, and a bound on what a file of zeros costs before it is refused.
MAX_FILE_SIZE = 500 * 1000 * 1000

_REPO = Path(__file__).resolve().parent.parent.parent


def default_weights_dir() -> str:
    """The weights folder to use when none is given: $LUMO_WEIGHTS if set,
    else `<repo>/weights`, the folder that scripts/setup.sh prepares."""
    return os.environ.get("LUMO_WEIGHTS") or str(_REPO / "weights")


@dataclass
class Page:
    """One page read: its records (dicts with "text", "confidence", "box",
    and "words" when asked for), or the `error` that kept it from being read.
    `size` is (width, height) of the page image in pixels, (0, 0) when not
    known (an image file read without words). `count` is the number of pages
    of its document, `document` whether it is a page of a PDF file or of a
    multi-page TIFF rather than an image of its own."""

    path: str
    number: int
    records: List[dict] = field(default_factory=list)
    seconds: float = 0.0
    size: Tuple[int, int] = (0, 0)
    error: Optional[str] = None
    count: int = 1
    document: bool = False


class DocumentError(Exception):
    """A file that cannot be read at all: not a regular file, larger than
    the limit, a PDF file that cannot be opened or a document without pages.
    The message says why."""


class PageNote(UserWarning):
    """A warning about a page that was read, though not as asked; `note`
    says it without naming the file, for a front end that names it."""

    def __init__(self, message, note):
        super().__init__(message)
        self.note = note


class Note(str):
    """What `read_parts` yields for a warning met while reading its source:
    a line for the user, without the file's name."""


def _too_large(limit, size=None):
    what = f"{size} bytes" if size is not None else "more"
    return DocumentError(f"file too large: {what}, more than the limit of {limit} bytes")


# What reading a file can fail with as a whole, rather than as a fault of ours.
READ_ERRORS = (RuntimeError, OSError, DocumentError, MemoryError)


def reason(error: BaseException) -> str:
    """The one line that the command and the cluster's results give for a
    file that `read` could not read, from the error's type."""
    if isinstance(error, UnsupportedFormat):
        return f"unsupported format: {error.format}"
    if isinstance(error, ImageDecodeError):
        return "not an image, or damaged"
    if isinstance(error, MemoryError):
        return "out of memory"
    if isinstance(error, OSError):
        return error.strerror or str(error)
    return str(error)


class PageRanges:
    """Page numbers, ascending and without repeats, held as ranges: a range
    as long as `1-10000000` costs no more than `1-3`. Iterates, counts and
    compares as the list of its numbers."""

    __slots__ = ("ranges",)

    def __init__(self, ranges=()):
        merged = []
        for low, high in sorted(ranges):
            if merged and low <= merged[-1][1] + 1:
                merged[-1] = (merged[-1][0], max(merged[-1][1], high))
            else:
                merged.append((low, high))
        self.ranges = tuple(merged)

    @classmethod
    def of(cls, numbers):
        if isinstance(numbers, cls):
            return numbers
        numbers = sorted(set(numbers))
        if numbers and numbers[0] < 1:
            raise ValueError(f"page numbers count from 1, got {numbers[0]}")
        return cls((n, n) for n in numbers)

    def __iter__(self):
        for low, high in self.ranges:
            yield from range(low, high + 1)

    def __len__(self):
        return sum(high - low + 1 for low, high in self.ranges)

    def __bool__(self):
        return bool(self.ranges)

    def __contains__(self, number):
        return any(low <= number <= high for low, high in self.ranges)

    def __eq__(self, other):
        if isinstance(other, PageRanges):
            return self.ranges == other.ranges
        if isinstance(other, (list, tuple)):
            return len(self) == len(other) and list(self) == list(other)
        return NotImplemented

    def __repr__(self):
        return f"PageRanges({list(self.ranges)})"

    def upto(self, count):
        """The numbers of at most `count`."""
        return PageRanges((low, min(high, count)) for low, high in self.ranges if low <= count)

    def beyond(self, count):
        """The numbers past `count`."""
        return PageRanges((max(low, count + 1), high) for low, high in self.ranges if high > count)

    def without(self, numbers):
        """These numbers less `numbers` (a small collection of ints)."""
        ranges = list(self.ranges)
        for number in numbers:
            for i, (low, high) in enumerate(ranges):
                if low <= number <= high:
                    ranges[i:i + 1] = [r for r in ((low, number - 1), (number + 1, high)) if r[0] <= r[1]]
                    break
        return PageRanges(ranges)

    def text(self):
        """As the user writes them: "2-5,9"."""
        return ",".join(str(low) if low == high else f"{low}-{high}" for low, high in self.ranges)


def parse_pages(text: str) -> PageRanges:
    """Page numbers from a list like "1-3,7", ascending and without repeats."""
    ranges = []
    for part in text.split(","):
        first, dash, last = part.strip().partition("-")
        try:
            low = int(first)
            high = int(last) if dash else low
        except ValueError:
            raise ValueError(f"not a page range: {part.strip()!r} (write e.g. 1-3,7)") from None
        if low < 1 or high < low:
            raise ValueError(f"not a page range: {part.strip()!r} (pages count from 1, low to high)")
        ranges.append((low, high))
    return PageRanges(ranges)


# --- the engine -----------------------------------------------------------------

_engines = {}
_engines_lock = threading.Lock()


def engine_for(weights=None, threads: Optional[int] = None) -> OcrEngine:
    """This process's engine for the weights folder `weights` (default:
    default_weights_dir()), made on the first call and kept for the life of
    the process: each engine loads its models once.

    `threads`: ONNX Runtime threads per network run. By default one in a
    worker process (of `lumo --jobs`, of a Dask cluster), since several
    workers with the runtime's default of one per core each outnumber the
    cores and read fewer pages per second (benchmarks/throughput.py), and the
    runtime's default otherwise.
    """
    weights = weights or default_weights_dir()
    if threads is None:
        threads = 1 if multiprocessing.parent_process() else 0
    with _engines_lock:
        key = (weights, threads)
        if key not in _engines:
            _engines[key] = OcrEngine(weights, threads=threads)
        return _engines[key]


# --- sources --------------------------------------------------------------------

def read(source, lang: str = "vi", pages: Optional[Iterable[int]] = None, dpi: float = DEFAULT_DPI,
         words: bool = False, engine: Optional[OcrEngine] = None, *, password: str = "",
         annotated: str = "", max_file_size: int = MAX_FILE_SIZE) -> Iterator[Page]:
    """The pages of `source`, in order, each read as soon as the previous one
    is taken.

    `source`: the path of a file (str or os.PathLike), the content of one
    (bytes, bytearray, memoryview), a binary file object, a NumPy array
    (uint8 H x W gray, H x W x 3 blue-green-red as OpenCV gives, or H x W x 4
    with alpha) or a PIL image (each frame a page). `pages`: the page numbers
    (from 1) of a document to read, all when None; an image is read whole
    whatever they are. `dpi`: the resolution PDF pages are rendered at.
    `words`: also give each record a "words" list of {"text", "confidence",
    "box"}. `engine`: the engine to read with (default: engine_for()).
    `password`: of an encrypted PDF. `annotated`: where to write the
    annotated picture of an image file (documents get none).
    `max_file_size`: the largest file (or file object) read, in bytes;
    a larger one raises DocumentError before it is read.

    A page of a document that cannot be rendered, decoded or read comes back
    with `error` set, and the following pages are still read. A source that
    cannot be read at all raises: OSError for a file that cannot be opened,
    DocumentError, and the engine's own errors (ImageDecodeError,
    UnsupportedFormat, ImageTooLarge, ModelError). UnknownLanguage is raised
    whatever the source, before any model runs.
    """
    engine = engine if engine is not None else engine_for()
    numbers = None if pages is None else PageRanges.of(pages)
    options = dict(lang=lang, numbers=numbers, dpi=dpi, words=words, password=password,
                   annotated=annotated)
    if isinstance(source, np.ndarray):
        yield _pixels(engine, "", 1, source, "bgr", lang, words)
    elif _is_pil_image(source):
        yield from _pil_frames(engine, source, numbers, lang, words)
    elif isinstance(source, (bytes, bytearray, memoryview)):
        yield from _data(engine, bytes(source), **options)
    elif hasattr(source, "read"):
        data = source.read(max_file_size + 1)
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError(f"a file object to read must be opened in binary mode, not {source!r}")
        if len(data) > max_file_size:
            raise _too_large(max_file_size)
        yield from _data(engine, bytes(data), **options)
    elif isinstance(source, (str, os.PathLike)):
        path = os.fsdecode(source)
        with _opened(path, max_file_size) as (name, head):
            yield from _file(engine, path, name, head, **options)
    else:
        raise TypeError(f"cannot read {type(source).__name__}: give a path, bytes, a file object, "
                        "a NumPy array or a PIL image")


def _is_pil_image(source):
    # Without PIL imported, nothing can be a PIL image: no need to import it.
    image_module = sys.modules.get("PIL.Image")
    return image_module is not None and isinstance(source, image_module.Image)


def document_kind(path) -> str:
    """"pdf", "tiff" (of several pages) or "image" (anything else, for the
    engine to read or refuse) for the file at `path`, by its first bytes;
    "image" when it cannot be opened."""
    try:
        with _opened(path) as (name, head):
            return _kind(name, head)
    except (OSError, DocumentError):
        return "image"


def read_bytes(path, max_file_size: int = MAX_FILE_SIZE) -> bytes:
    """The content of the regular file at `path`, with `read`'s errors for
    one that cannot be opened or is larger than `max_file_size`."""
    with _opened(path, max_file_size) as (name, _):
        with open(name, "rb") as stream:
            return stream.read()


def _kind(name, head):
    kind = file_format(head)
    if kind == "PDF":
        return "pdf"
    if kind != "TIFF":
        return "image"
    try:
        return "tiff" if TiffDocument(name).page_count > 1 else "image"
    except RuntimeError:  # for the engine to refuse
        return "image"


@contextmanager
def _opened(path, max_file_size=None):
    """(name, head) of the regular file at `path`, held open while in use:
    a name of its open descriptor, which any file name's bytes can take and
    which cannot be swapped for another file, and its first bytes. A file
    larger than `max_file_size` (when given) is refused before it is read."""
    # Non-blocking, so that opening a named pipe cannot hang us.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        what = "broken symbolic link" if os.path.lexists(path) else "no such file"
        raise FileNotFoundError(errno.ENOENT, what, os.fsdecode(path)) from None
    except PermissionError as error:
        raise PermissionError(error.errno, "permission denied", os.fsdecode(path)) from None
    try:
        status = os.fstat(fd)
        kind = _file_type(status.st_mode)
        if kind:
            raise DocumentError(f"not a regular file but {kind}")
        if max_file_size is not None and status.st_size > max_file_size:
            raise _too_large(max_file_size, status.st_size)
        yield f"/proc/self/fd/{fd}", os.pread(fd, HEAD_BYTES, 0)
    finally:
        os.close(fd)


@contextmanager
def _in_memory(data):
    """(name, head) of a memory file holding `data`."""
    with _memory_file(lambda stream: stream.write(data)) as name:
        yield name, bytes(data[:HEAD_BYTES])


@contextmanager
def _memory_file(write):
    """The name of a memory file that `write(stream)` fills."""
    fd = os.memfd_create("lumo", os.MFD_CLOEXEC)
    try:
        with open(fd, "wb", closefd=False) as stream:
            write(stream)
        yield f"/proc/self/fd/{fd}"
    finally:
        os.close(fd)


def _file_type(mode):
    for test, kind in ((stat.S_ISREG, None), (stat.S_ISDIR, "a folder"),
                       (stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")):
        if test(mode):
            return kind
    return "of an unknown kind"


# --- reading --------------------------------------------------------------------

def _file(engine, path, name, head, lang, numbers, dpi, words, password, annotated):
    """The pages of the open file `name`; `path` is what its pages and errors call it."""
    kind = _kind(name, head)
    if kind == "pdf":
        yield from _pdf_pages(engine, path, name, lang, numbers, dpi, words, password)
    elif kind == "tiff":
        yield from _tiff_pages(engine, path, name, lang, numbers, words)
    else:
        yield _image_file(engine, path, name, lang, words, annotated)


def _data(engine, data, lang, numbers, dpi, words, password, annotated):
    """The pages of a file's content: documents through a memory file, since
    their readers open files by name; an image handed to the engine as it is."""
    if file_format(data[:HEAD_BYTES]) in ("PDF", "TIFF"):
        with _in_memory(data) as (name, head):
            yield from _file(engine, "", name, head, lang, numbers, dpi, words, password, annotated)
        return
    start = time.perf_counter()
    records = engine.extract_bytes(data, lang=lang, annotated_path=annotated, return_dict=True, words=words)
    yield _image_page("", records, time.perf_counter() - start, words, io.BytesIO(data),
                      lambda: cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED))


def _unnamed(message, name):
    """The message without the name of the descriptor it was read through:
    the page's path, or the caller, names the file."""
    return message.replace(f" of {name}", "").replace(f": {name}", "") if name else message


def _image_file(engine, path, name, lang, words, annotated):
    start = time.perf_counter()
    try:
        records = engine.extract(name, lang=lang, save_annotated=bool(annotated),
                                 annotated_path=annotated, return_dict=True, words=words)
    except RuntimeError as error:
        renamed = type(error)(_unnamed(str(error), name))
        renamed.__dict__.update(vars(error))  # UnsupportedFormat's format
        raise renamed from None
    return _image_page(path, records, time.perf_counter() - start, words, name,
                       lambda: cv2.imread(name, cv2.IMREAD_UNCHANGED))


def _image_page(path, records, seconds, words, file, decode):
    """The page of an image read whole. With `words`, its size, which the
    hOCR and the text layer are drawn on, from the header of `file` (a name
    or a file object), or from `decode` when PIL cannot tell it."""
    return Page(path, 1, records, seconds, _image_size(file, decode) if words else (0, 0))


def _image_size(file, decode):
    """(width, height) of an encoded image as the engine sees it: turned as a
    JPEG's orientation tag asks, as OpenCV's reader turns it."""
    from PIL import Image, UnidentifiedImageError
    try:
        with Image.open(file) as image:
            width, height = image.size
            # Orientations 5 to 8 turn the picture a quarter.
            turned = image.format == "JPEG" and image.getexif().get(0x0112, 1) >= 5
            return (height, width) if turned else (width, height)
    except (UnidentifiedImageError, OSError, ValueError):
        image = decode()
        if image is None:
            raise ImageDecodeError("Cannot read image") from None
        return (image.shape[1], image.shape[0])


def _pdf_pages(engine, path, name, lang, numbers, dpi, words, password):
    document = _open(lambda: PdfDocument(name, password, engine.max_pixels), name)
    with _recounted(name, password, document.page_count) as recounted:
        if recounted:
            name = recounted
            document = _open(lambda: PdfDocument(name, "", engine.max_pixels), name)

        def render(number):
            used = document.page_dpi(number - 1, dpi)
            if used < dpi:
                what = (f"rendered at {used:.0f} dpi, not {dpi:g}: more would exceed max_pixels = "
                        f"{engine.max_pixels}")
                warnings.warn(PageNote(f"page {number} of {path or 'the data'}: {what}",
                                       f"page {number}: {what}"), stacklevel=4)
            return document.render(number - 1, dpi)
        yield from _pages(engine, path, name, document.page_count, numbers, render, "bgr", "render", lang, words)


@contextmanager
def _recounted(name, password, count):
    """The name of a copy of the PDF `name` whose page tree counts its pages
    right, when the tree holds more pages than `count`, what Poppler found from
    its /Count (which it believes, and which may be 0 when absurd); else None.
    The pages are counted by walking the tree (qpdf, through pikepdf); a count
    above what the tree holds is left to Poppler, which fails each page it lacks."""
    try:
        import pikepdf
    except ImportError:  # then Poppler's count is all there is
        yield None
        return
    try:
        pdf = pikepdf.open(name, password=password)
    except (pikepdf.PdfError, pikepdf.PasswordError):  # what Poppler opened: its count stands
        yield None
        return
    with pdf:
        try:
            held = len(pdf.pages)
        except pikepdf.PdfError:
            held = 0
        if held <= count:
            yield None
            return
        try:
            copy = pikepdf.new()
            # Pages copied with what they inherit from the nodes above them.
            copy.pages.extend(pdf.pages)
        except (pikepdf.PdfError, pikepdf.ForeignObjectError) as error:
            raise DocumentError(f"its page tree counts {count} pages but holds {held}, "
                                f"and cannot be copied: {error}") from None
        with _memory_file(copy.save) as recounted:
            yield recounted


def _tiff_pages(engine, path, name, lang, numbers, words):
    document = _open(lambda: TiffDocument(name, engine.max_pixels), name)
    yield from _pages(engine, path, name, document.page_count, numbers, lambda number: document.read(number - 1),
                      "bgr", "read", lang, words)


def _pil_frames(engine, image, numbers, lang, words):
    count = getattr(image, "n_frames", 1)
    if count == 1:
        yield _pixels(engine, "", 1, _pil_pixels(image), "rgb", lang, words)
        return

    def frame(number):
        image.seek(number - 1)
        return _pil_pixels(image)
    yield from _pages(engine, "", "", count, numbers, frame, "rgb", "read", lang, words)


def _open(make, name):
    """The document `make` opens, or DocumentError."""
    try:
        return make()
    except RuntimeError as error:
        raise DocumentError(_unnamed(str(error), name)) from None


def _pages(engine, path, name, count, numbers, image_of, channel_order, verb, lang, words):
    """The chosen pages (all when None) of a document of `count` pages, each
    drawn by `image_of(number)`: one that cannot be drawn is its page's
    error. The chosen pages past the end are one error, on the first of them."""
    if count < 1:
        raise DocumentError("the document has no pages")
    chosen = numbers.upto(count) if numbers is not None else range(1, count + 1)
    for number in chosen:
        try:
            image = image_of(number)
        except RuntimeError as failure:
            error = _unnamed(str(failure), name)
        except MemoryError:
            error = f"Cannot {verb} page {number}: out of memory"
        else:
            yield _pixels(engine, path, number, image, channel_order, lang, words, count, document=True)
            continue
        yield Page(path, number, error=error, count=count, document=True)
    missing = numbers.beyond(count) if numbers is not None else None
    if missing:
        what = f"page {missing.text()}" if len(missing) == 1 else f"pages {missing.text()}"
        yield Page(path, missing.ranges[0][0], error=f"no {what}: the document has {count}",
                   count=count, document=True)


def _pil_pixels(image):
    """A PIL image's pixels as the engine takes them: gray, red-green-blue, or either with alpha."""
    if image.mode not in ("L", "RGB", "RGBA"):
        transparent = "A" in image.getbands() or "transparency" in image.info
        image = image.convert("RGBA" if transparent else "RGB")
    return np.asarray(image)


def _pixels(engine, path, number, image, channel_order, lang, words, count=1, document=False):
    """Page `number` of `path`, held in memory as `image`. The engine's
    failure on a page of a document is that page's error; on an image of its
    own, the caller's."""
    start = time.perf_counter()
    try:
        records = engine.extract_array(image, lang=lang, channel_order=channel_order, return_dict=True,
                                       words=words)
    except UnknownLanguage:
        raise  # the caller's, not the page's
    except RuntimeError as error:
        if not document:
            raise
        return Page(path, number, error=str(error), count=count, document=True)
    return Page(path, number, records, time.perf_counter() - start, (image.shape[1], image.shape[0]),
                count=count, document=document)


def read_page(engine, path: str, number: int, image, lang: str = "vi", words: bool = False) -> Page:
    """Reads one page image (uint8, blue-green-red) as page `number` of
    `path`; the engine's failure is the page's error."""
    return _pixels(engine, path, number, image, "bgr", lang, words, document=True)


# --- for front ends that read many sources --------------------------------------

@dataclass
class Outcome:
    """What reading one file whole gave, in a form that crosses processes:
    its pages read, and the reason (see `reason`) it could not be read (on)
    when it failed as a whole."""
    pages: list = field(default_factory=list)
    error: Optional[str] = None
    notes: list = field(default_factory=list)


def read_parts(weights, source, **options):
    """`read` of `source` with this process's engine for `weights`, for a
    front end that must go on whatever the source holds: yields its pages,
    each after the Notes of the warnings met reading it, then, when it could
    not be read (on), the reason (a str, see `reason`)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", UserWarning)
        try:
            for page in read(source, engine=engine_for(weights), **options):
                yield from _notes(caught)
                yield page
        except READ_ERRORS as error:
            yield from _notes(caught)
            yield reason(error)
        yield from _notes(caught)


def _notes(caught):
    while caught:
        message = caught.pop(0).message
        yield Note(message.note if isinstance(message, PageNote) else str(message))


def read_whole(weights, source, **options):
    """`read_parts` gathered into one Outcome, to be sent whole."""
    outcome = Outcome()
    for part in read_parts(weights, source, **options):
        if isinstance(part, Page):
            outcome.pages.append(part)
        elif isinstance(part, Note):
            outcome.notes.append(part)
        else:
            outcome.error = part
    return outcome
