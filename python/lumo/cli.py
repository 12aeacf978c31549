"""The `lumo` command: read images, PDF files, multi-page TIFFs and folders of
them; print text or JSON Lines, one result per page, or write hOCR files.

Exit status: 0 when every image and page was read, 1 when at least one could
not be (each gets one error line on standard error, the others are still
read) or the output could not be written, 2 for wrong usage, 128 + the
signal's number when stopped by SIGINT, SIGTERM or SIGHUP.
"""
import argparse
import json
import math
import multiprocessing
import os
import signal
import stat
import sys
import time
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass, field

from lumo import OcrEngine, default_weights_dir
from lumo.documents import (DEFAULT_DPI, DPI_RANGE, DocumentError, Page, document_kind,
                            parse_pages, read_document, to_hocr)
from lumo.workers import WorkerDied, WorkerPool

PROG = "lumo"
LANGS = ("vi", "en")
STDIN = "-"
# What folders expand to: what OpenCV's imread decodes in the engine's build
# (OpenEXR is off by default there), and PDF files.
IMAGE_SUFFIXES = frozenset({
    ".png", ".jpg", ".jpeg", ".jpe", ".jp2", ".bmp", ".dib", ".webp",
    ".tif", ".tiff", ".pbm", ".pgm", ".ppm", ".pnm", ".pfm", ".sr", ".ras", ".pdf",
})
# Annotated pictures are named after the whole input file name, extension
# included, so that a.png and a.jpg of one folder get pictures of their own.
# Files with this ending are skipped when expanding folders, so that a second
# run does not read the pictures of the first.
ANNOTATED_SUFFIX = "_annotated.png"
# hOCR files are named after the whole input file name too.
HOCR_SUFFIX = ".hocr"
FORMATS = ("text", "json", "hocr")
# The name of the picture of an image read from standard input.
STDIN_NAME = "stdin"
# Formats that the engine's image library cannot decode, by their first bytes,
# to say why an image was refused.
UNSUPPORTED_SIGNATURES = (
    (b"GIF87a", "GIF"), (b"GIF89a", "GIF"),
    (b"8BPS", "PSD"),
    (b"\x00\x00\x01\x00", "ICO"),
    (b"v/1\x01", "OpenEXR"),
    (b"\xff\x0a", "JPEG XL"), (b"\x00\x00\x00\x0cJXL \r\n\x87\n", "JPEG XL"),
)
# ISO media files ("ftyp" box) by their major brand.
UNSUPPORTED_BRANDS = {b"heic": "HEIC", b"heix": "HEIC", b"mif1": "HEIF", b"avif": "AVIF"}
HEAD_BYTES = 256


class Failure(Exception):
    """An image that could not be read; the message is the reason."""


class OutputError(Exception):
    """Standard output cannot be written; the message says why."""


class Interrupted(Exception):
    """SIGINT, SIGTERM or SIGHUP arrived; `signum` is the signal."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


class Input:
    """One entry of the work list, in input order: an image `path` as given
    (or found in a folder), `base` the folder that --annotated-dir mirrors
    from, `annotated` where its picture goes ('' for none), `writes` False
    when an earlier entry for the same file writes that picture, or an
    entry that cannot be read at all (`error`)."""

    __slots__ = ("path", "base", "error", "annotated", "writes")

    def __init__(self, path, base="", error=None):
        self.path = path
        self.base = base
        self.error = error
        self.annotated = ""
        self.writes = False


@dataclass
class Outcome:
    """What reading one file gave: its pages (lumo.documents.Page, each with
    records and seconds or an error of its own), or an error for the whole
    file; whether it is a document of pages rather than an image; the hOCR
    file written; and notes for the user."""
    pages: list = None
    error: str = None
    document: bool = False
    hocr: str = None
    notes: list = field(default_factory=list)


def shown(path):
    """`path` on one line: backslashes, control characters and bytes that are
    not UTF-8 (held as surrogate escapes) written as backslash escapes."""
    out = []
    for char in path:
        code = ord(char)
        if char == "\\":
            out.append("\\\\")
        elif char.isprintable() or char == " ":
            out.append(char)
        elif 0xDC80 <= code <= 0xDCFF:
            out.append(f"\\x{code - 0xDC00:02x}")
        else:
            out.append(char.encode("unicode_escape").decode("ascii"))
    return "".join(out)


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Read the text in images and documents (PDF, multi-page TIFF) with the LUMO "
                    "OCR engine, page by page. Folders expand to the image and PDF files inside "
                    "them, in name order.",
        epilog="An IMAGE_OR_FOLDER of - reads an image from standard input. Exit status: 0 if "
               "every image was read, 1 if any could not be or the output could not be written, "
               "2 for wrong usage, 128 + the signal's number when stopped by a signal.",
    )
    parser.add_argument("inputs", nargs="+", metavar="IMAGE_OR_FOLDER",
                        help="image or PDF files, or folders of them")
    parser.add_argument("--lang", choices=LANGS, default="vi",
                        help="language of the text (default: vi)")
    parser.add_argument("--weights", metavar="DIR",
                        help="weights folder (default: $LUMO_WEIGHTS, else the repository's weights/)")
    parser.add_argument("--format", choices=FORMATS, default="text",
                        help="text: the lines of each page (default); json: one JSON document "
                             "per page (JSON Lines): path, page, records (text, confidence or "
                             "null, box), seconds and annotated, or path, page if any, and "
                             "error; hocr: write <file name>" + HOCR_SUFFIX + " next to each "
                             "input, with the place of every word, and print its name")
    parser.add_argument("--json", action="store_const", const="json", dest="format",
                        help="the same as --format json")
    parser.add_argument("--pages", type=_pages, metavar="LIST",
                        help="pages of PDF files and multi-page TIFFs to read, e.g. 1-3,7 "
                             "(default: all)")
    parser.add_argument("--dpi", type=_dpi, default=DEFAULT_DPI, metavar="N",
                        help=f"resolution PDF pages are rendered at (default: {DEFAULT_DPI:g})")
    parser.add_argument("--annotate", action="store_true",
                        help="save a picture of the boxes found, as <file name>" + ANNOTATED_SUFFIX
                             + " next to each image (such files are skipped when expanding folders)")
    parser.add_argument("--annotated-dir", metavar="DIR",
                        help="save the annotated pictures in DIR instead, in the sub-folders "
                             "they have below the inputs' common folder (implies --annotate)")
    parser.add_argument("--recursive", "-r", action="store_true",
                        help="also read images in sub-folders")
    parser.add_argument("--jobs", "-j", type=_positive_int, default=1, metavar="N",
                        help="read images in N worker processes, at most one per CPU (default: 1)")
    cluster = parser.add_argument_group(
        "reading on a Dask cluster",
        "Workers keep one engine per process and read one file at a time; they need this "
        "package on PYTHONPATH and the weights folder at the same path.")
    where = cluster.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="read on the cluster of a running `dask scheduler`, "
                            "e.g. tcp://HOST:8786")
    where.add_argument("--cluster", type=_local_cluster, metavar="local:N",
                       help="read on a cluster of N worker processes of this machine")
    cluster.add_argument("--send-bytes", action="store_true",
                         help="send each file's bytes to the workers, for workers that do not "
                              "see the inputs at the same paths")
    cluster.add_argument("--output", metavar="FILE",
                         help="append each file's pages to FILE (JSON Lines) as soon as it is read; "
                              "a second run skips the pages already there and reads again "
                              "those that failed")
    return parser


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {value}")
    return value


def _local_cluster(text):
    kind, _, count = text.partition(":")
    if kind != "local":
        raise argparse.ArgumentTypeError(f"not local:N: {text!r}")
    return _positive_int(count)


def _pages(text):
    try:
        return parse_pages(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _dpi(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    low, high = DPI_RANGE
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"must be {low} to {high}: {text}")
    return value


def expand(arguments, recursive):
    """Inputs in order, folders replaced by their image files sorted by name,
    and how many files were skipped as annotated pictures."""
    inputs = []
    skipped = 0
    for argument in arguments:
        if argument == STDIN or not os.path.isdir(argument):
            inputs.append(Input(argument, os.path.dirname(argument)))
            continue
        found = []
        for dirpath, dirnames, filenames in os.walk(argument):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(".")) if recursive else []
            for name in filenames:
                if name.startswith(".") or os.path.splitext(name)[1].lower() not in IMAGE_SUFFIXES:
                    continue
                if name.endswith(ANNOTATED_SUFFIX):
                    skipped += 1
                    continue
                found.append(Input(os.path.join(dirpath, name), argument))
        if not found:
            inputs.append(Input(argument, error="no image files in this folder"))
        found.sort(key=lambda item: os.path.relpath(item.path, argument).split(os.sep))
        inputs.extend(found)
    return inputs, skipped


def plan_annotated(items, annotated_dir):
    """Sets where each item's annotated picture goes: next to the image, or
    under `annotated_dir` mirroring the folders below the inputs' common
    folder. The same file given twice writes its picture once; an item whose
    picture would replace an input, or another image's picture, or whose
    folder cannot be made, gets an error instead."""
    readable = [item for item in items if not item.error]
    files = [item for item in readable if item.path != STDIN]
    if annotated_dir:
        root = os.path.commonpath([os.path.abspath(item.base) for item in files] or [os.getcwd()])
    inputs = {os.path.realpath(item.path) for item in files}
    claims = {}  # real path of a picture -> (real path of its image, the picture's path)
    for item in readable:
        if item.path == STDIN:
            name, source, folder = STDIN_NAME, None, annotated_dir or ""
        else:
            name, source = os.path.basename(item.path), os.path.realpath(item.path)
            folder = os.path.dirname(item.path)
            if annotated_dir:
                below = os.path.relpath(os.path.abspath(folder), root)
                folder = os.path.normpath(os.path.join(annotated_dir, below))
        target = os.path.join(folder, name + ANNOTATED_SUFFIX)
        key = os.path.realpath(target)
        if key in inputs:
            item.error = f"its annotated picture {shown(target)} would replace an input image"
        elif key in claims:
            claimer, claimed = claims[key]
            if claimer == source:
                item.annotated = claimed
            else:
                item.error = f"its annotated picture {shown(target)} is already another image's"
        else:
            item.annotated, item.writes = target, True
            claims[key] = (source, target)
            if folder:
                try:
                    os.makedirs(folder, exist_ok=True)
                except OSError as error:
                    item.error = f"cannot create {shown(folder)}: {error.strerror or error}"


# --- reading (in this process or in a worker) --------------------------------

# One engine per weights folder, kept for the life of the process (a worker of
# a Dask cluster may serve runs with different weights).
_engines = {}


@contextmanager
def opened(path, data):
    """The image as the engine is to open it, with its first bytes and an open
    descriptor: the file at `path` (bytes) if it is a regular file, or `data`
    (standard input's bytes) in a memory file."""
    if data is not None:
        fd = os.memfd_create(STDIN_NAME, os.MFD_CLOEXEC)
        name = f"/proc/self/fd/{fd}".encode()
    else:
        # Non-blocking, so that opening a named pipe cannot hang us.
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except FileNotFoundError:
            raise Failure("broken symbolic link" if os.path.lexists(path) else "no such file") from None
        except PermissionError:
            raise Failure("permission denied") from None
        name = path
    try:
        if data is not None:
            with open(fd, "wb", closefd=False) as stream:
                stream.write(data)
        else:
            kind = _file_kind(os.fstat(fd).st_mode)
            if kind:
                raise Failure(f"not a regular file but {kind}")
        yield name, os.pread(fd, HEAD_BYTES, 0), fd
    finally:
        os.close(fd)


def _file_kind(mode):
    for test, kind in ((stat.S_ISREG, None), (stat.S_ISDIR, "a folder"),
                       (stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")):
        if test(mode):
            return kind
    return "of an unknown kind"


def unsupported_format(head):
    """The name of a format the engine cannot read that `head` starts, or None."""
    for signature, name in UNSUPPORTED_SIGNATURES:
        if head.startswith(signature):
            return name
    if head[4:8] == b"ftyp" and head[8:12] in UNSUPPORTED_BRANDS:
        return UNSUPPORTED_BRANDS[head[8:12]]
    if b"<svg" in head:
        return "SVG"
    return None


def _reason(error, name):
    """The engine's message without the file's name, which the error line gives."""
    return str(error).replace(f" of {name}", "").replace(f": {name}", "")


def read_one(weights, path, data, lang, annotated, pages=None, dpi=DEFAULT_DPI, hocr=b""):
    """OCR one file (a path in bytes, or standard input's `data`) with this
    process's engine, page by page: the pages of a PDF file or a multi-page
    TIFF (`pages`, all when None; PDF pages rendered at `dpi`), or the one
    page of an image, saving an image's annotated picture at `annotated`
    (bytes) unless it is empty. With `hocr`, also writes the file's hOCR
    there. Never raises: failures are the Outcome's error."""
    notes = []
    try:
        with opened(path, data) as (name, head, fd):
            # Documents are read through the descriptor: a name of any bytes, as a str.
            source = f"/proc/self/fd/{fd}"
            if weights not in _engines:
                # In a worker (of --jobs or of a Dask cluster), one runtime thread:
                # several workers with the runtime's default of one per core each
                # outnumber the cores and read fewer pages per second
                # (benchmarks/throughput.py).
                _engines[weights] = OcrEngine(
                    weights, threads=1 if multiprocessing.parent_process() else 0)
            engine = _engines[weights]
            kind = document_kind(source)
            try:
                if annotated and kind == "image":
                    found = [_read_annotated(engine, name, lang, annotated)]
                else:
                    if annotated:
                        notes.append("annotated pictures are made of single images only")
                    # An image is read whole, whatever pages of documents are asked for.
                    chosen = None if kind == "image" else pages
                    found = list(read_document(engine, source, lang=lang, pages=chosen, dpi=dpi,
                                               words=bool(hocr)))
            except DocumentError as error:
                if str(error).startswith("Cannot read image"):
                    unsupported = unsupported_format(head)
                    raise Failure(f"unsupported format: {unsupported}" if unsupported
                                  else "not an image, or damaged") from None
                raise Failure(_reason(error, source)) from None
            except RuntimeError as error:
                raise Failure(str(error)) from None
            for page in found:
                page.path = STDIN_NAME if data is not None else os.fsdecode(path)
                page.error = page.error and _reason(page.error, source)
            if hocr:
                with open(hocr, "w", encoding="utf-8") as file:
                    file.write(to_hocr(found, lang, os.path.basename(found[0].path) if found else ""))
    except Failure as failure:
        return Outcome(error=str(failure))
    except OSError as error:
        return Outcome(error=error.strerror or str(error))
    except MemoryError:
        return Outcome(error="out of memory")
    return Outcome(pages=found, document=kind != "image",
                   hocr=os.fsdecode(hocr) if hocr else None, notes=notes)


def _read_annotated(engine, name, lang, annotated):
    """An image read whole, page 1 of itself, with its annotated picture."""
    start = time.perf_counter()
    records = engine.extract(name, lang=lang, save_annotated=True, annotated_path=annotated,
                              return_dict=True)
    return Page(name, 1, records, time.perf_counter() - start)


# --- output -------------------------------------------------------------------

def format_plain(path, records, page=None):
    """An image's lines under its name; a document's page under its name and number."""
    name = shown(path) if page is None else f"{shown(path)} [page {page}]"
    return "".join([f"==> {name} <==\n"] + [record["text"] + "\n" for record in records])


def _finite(value):
    """JSON has no NaN or infinity: a confidence that is not a number is null."""
    return value if math.isfinite(value) else None


def format_json(document):
    # ASCII only, so that any output encoding carries it; a file name's bytes
    # that are not UTF-8 appear as \udcXX escapes, which Python's json and
    # os.fsencode turn back into those bytes.
    return json.dumps(document, ensure_ascii=True, allow_nan=False) + "\n"


def json_result(path, page, annotated):
    return format_json(json_document(path, page, annotated))


def json_document(path, page, annotated):
    """The JSON document of a page read without error."""
    document = {
        "path": path,
        "page": page.number,
        "records": [
            {"text": r["text"], "confidence": _finite(r["confidence"]),
             "box": [list(p) for p in r["box"]]}
            for r in page.records
        ],
        "seconds": round(page.seconds, 6),
    }
    if annotated:
        document["annotated"] = annotated
    return document


class Reporter:
    """Writes results in input order, flushing after each image, and keeps a
    progress bar on a terminal's standard error out of the way."""

    def __init__(self, output_format):
        self.format = output_format
        self.failed = False
        self.bar = None
        self.written = set()  # annotated pictures written so far

    def expect(self, total):
        """Shows a progress bar for `total` images on a terminal, if more than one."""
        if total > 1 and sys.stderr.isatty():
            try:
                from tqdm import tqdm
            except ImportError:  # no bar without tqdm
                tqdm = None
            if tqdm is not None:
                self.bar = tqdm(total=total, file=sys.stderr, unit="image", leave=False,
                                dynamic_ncols=True)

    def _quiet_bar(self, stream):
        return self.bar.external_write_mode(file=stream) if self.bar else nullcontext()

    def _out(self, text):
        with self._quiet_bar(sys.stdout):
            try:
                sys.stdout.write(text)
                sys.stdout.flush()
            except BrokenPipeError:
                raise
            except OSError as error:
                raise OutputError(error.strerror or str(error)) from None

    def say(self, text):
        """A line on standard error, for the user."""
        with self._quiet_bar(sys.stderr):
            sys.stderr.write(f"{PROG}: {text}\n")
            sys.stderr.flush()

    def error(self, path, reason, page=None):
        self.failed = True
        if self.format == "json":
            self._out(format_json({"path": path, "error": reason} if page is None
                                  else {"path": path, "page": page, "error": reason}))
        where = shown(path) if page is None else f"{shown(path)}: page {page}"
        self.say(f"{where}: {' '.join(reason.split())}")  # one line, whatever the engine said

    def result(self, item, outcome):
        if isinstance(outcome, WorkerDied):
            outcome = Outcome(error=str(outcome))
        if outcome.error:
            self.error(item.path, outcome.error)
        else:
            found = not outcome.document and outcome.pages[0].records
            if item.annotated and item.writes and found:
                self.written.add(item.annotated)
            annotated = item.annotated if item.annotated in self.written else None
            if outcome.hocr:
                self._out(shown(outcome.hocr) + "\n")
            for page in outcome.pages:
                number = page.number if outcome.document else None
                if page.error:
                    self.error(item.path, page.error, number)
                elif self.format == "json":
                    self._out(json_result(item.path, page, annotated))
                elif self.format == "text":
                    self._out(format_plain(item.path, page.records, number))
            if item.annotated and not outcome.document and not found:
                outcome.notes.append("no text found, so no annotated picture")
            for note in outcome.notes:
                self.say(f"{shown(item.path)}: {note}")
        if self.bar:
            self.bar.update()

    def close(self):
        if self.bar:
            self.bar.close()


def _tasks(items, weights, args):
    """The reading task of each item, or the outcome of an item that cannot be read."""
    stdin = None
    for item in items:
        if item.error:
            yield Outcome(error=item.error)
            continue
        data = None
        if item.path == STDIN:
            if stdin is None:
                try:
                    if sys.stdin is None:
                        raise OSError("standard input is closed")
                    stdin = sys.stdin.buffer.read()
                except OSError as error:
                    yield Outcome(error=error.strerror or str(error))
                    continue
            data = stdin
        annotated = os.fsencode(item.annotated) if item.writes else b""
        hocr = b""
        if args.format == "hocr":
            hocr = os.fsencode(STDIN_NAME if data is not None else item.path) + HOCR_SUFFIX.encode()
        yield (read_one, (os.fsencode(weights), os.fsencode(item.path), data, args.lang, annotated,
                          args.pages, args.dpi, hocr))


def _run_serial(items, tasks, reporter):
    for item, task in zip(items, tasks):
        reporter.result(item, task if isinstance(task, Outcome) else task[0](*task[1]))


def _run_parallel(items, tasks, workers, reporter):
    tasks = list(tasks)
    with WorkerPool(workers) as pool:
        results = pool.map(task for task in tasks if not isinstance(task, Outcome))
        for item, task in zip(items, tasks):
            reporter.result(item, task if isinstance(task, Outcome) else next(results))


def _interrupt(signum, frame):
    raise Interrupted(signum)


def main(argv=None):
    parser = build_parser()
    args = parser.parse_intermixed_args(argv)
    if sys.stdout is None:
        sys.stderr.write(f"{PROG}: cannot write to standard output: it is closed\n")
        return 1
    on_cluster = bool(args.scheduler or args.cluster)
    if (args.send_bytes or args.output) and not on_cluster:
        parser.error("--send-bytes and --output need --scheduler or --cluster")
    if on_cluster and args.format == "hocr":
        parser.error("--format hocr is not available with --scheduler or --cluster")
    weights = args.weights or default_weights_dir()
    if not os.path.isdir(weights):
        sys.stderr.write(f"{PROG}: weights folder not found: {shown(weights)} "
                         "(run scripts/setup.sh, or choose one with --weights or LUMO_WEIGHTS)\n")
        return 1
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) is not signal.SIG_IGN:  # e.g. under nohup
            signal.signal(signum, _interrupt)

    # Non-UTF-8 terminals still get every line, with escapes for what they cannot show.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")

    reporter = Reporter(args.format)
    try:
        items, skipped = expand(args.inputs, args.recursive)
        if skipped:
            reporter.say(f"skipped {skipped} file{'s' if skipped > 1 else ''} named "
                         f"*{ANNOTATED_SUFFIX} in folders, taken for annotated pictures "
                         "(give such a file by name to read it)")
        if args.annotate or args.annotated_dir:
            plan_annotated(items, args.annotated_dir)
        cpus = len(os.sched_getaffinity(0))
        if args.jobs > cpus:
            reporter.say(f"--jobs {args.jobs} is more than the {cpus} CPUs here: using {cpus}")
        workers = min(args.jobs, cpus, sum(1 for item in items if not item.error))
        reporter.expect(len(items))
        tasks = _tasks(items, weights, args)
        if on_cluster:
            # Imported only here: the distributed package takes a while to load.
            from lumo import distributed
            with distributed.command_client(args.scheduler, args.cluster) as client:
                distributed.run_command(items, client, args.lang, weights, args.send_bytes,
                                        args.output, reporter, args.pages, args.dpi)
        elif workers > 1:
            _run_parallel(items, tasks, workers, reporter)
        else:
            _run_serial(items, tasks, reporter)
    except (Interrupted, BrokenPipeError, OutputError) as stop:
        reporter.close()
        # A reader that went away (e.g. `lumo scans | head`) needs no word;
        # a full disk or a closed descriptor does.
        if isinstance(stop, OutputError):
            reporter.say(f"cannot write to standard output: {stop}")
        # What is still buffered for standard output goes nowhere, rather than
        # failing again or blocking the exit on a reader that does not read.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + stop.signum if isinstance(stop, Interrupted) else 1
    reporter.close()
    return 1 if reporter.failed else 0
