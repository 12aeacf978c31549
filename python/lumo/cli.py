"""The `lumo` command: read images, PDF files, multi-page TIFFs and folders of
them; print text or JSON Lines, one result per page, or write hOCR files.

Exit status: 0 when every image and page was read, 1 when at least one could
not be (each gets one error line on standard error, the others are still
read) or the output could not be written, 2 for wrong usage, 128 + the
signal's number when stopped by SIGINT, SIGTERM or SIGHUP.
"""
import argparse
import io
import os
import signal
import sys
from contextlib import nullcontext
from functools import partial

from _lumo_core import languages
from lumo.output import error_document, format_json, format_plain, json_result, shown, to_hocr
from lumo.reader import (DEFAULT_DPI, DPI_RANGE, MAX_FILE_SIZE, Note, Outcome, Page,
                         default_weights_dir, parse_pages, read_parts, reason)
from lumo.workers import WorkerPool

PROG = "lumo"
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
# The name of the picture and the hOCR file of an image read from standard input.
STDIN_NAME = "stdin"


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
    parser.add_argument("--lang", choices=languages(), default="vi",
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
    parser.add_argument("--words", action="store_true",
                        help="with --format json, give each record its words too: \"words\", in "
                             "reading order, each with text, confidence (the lowest of its "
                             "characters') and box (four corners on the page)")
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
    parser.add_argument("--max-file-size", type=_megabytes, default=MAX_FILE_SIZE, metavar="MB",
                        help="refuse files larger than MB megabytes, before reading them "
                             f"(default: {MAX_FILE_SIZE // 10**6})")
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


def _megabytes(text):
    return _positive_int(text) * 10**6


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


# --- the run ----------------------------------------------------------------------

class Reporter:
    """Writes each page's result as soon as it is read, in input order,
    flushing after each, and keeps progress bars on a terminal's standard
    error out of the way: one of the files when there are several, one of
    the pages of a document."""

    def __init__(self, args):
        self.format = args.format
        self.lang = args.lang
        self.chosen = args.pages
        self.failed = False
        self.bar = None
        self.pages_bar = None
        self.written = set()  # annotated pictures written so far
        # The current file: its item, its pages so far (for its hOCR; None once
        # it failed as a whole) and whether it is a document.
        self.item = None
        self.pages = []
        self.document = False

    def _tqdm(self, **options):
        if not sys.stderr.isatty():
            return None
        try:
            from tqdm import tqdm
        except ImportError:  # no bar without tqdm
            return None
        return tqdm(file=sys.stderr, leave=False, dynamic_ncols=True, **options)

    def expect(self, total):
        """Shows a progress bar for `total` images on a terminal, if more than one."""
        if total > 1:
            self.bar = self._tqdm(total=total, unit="image")

    def _quiet_bar(self, stream):
        bar = self.bar or self.pages_bar
        return bar.external_write_mode(file=stream) if bar else nullcontext()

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

    def error(self, path, why, page=None):
        self.failed = True
        if self.format == "json":
            self._out(format_json(error_document(path, why, page)))
        where = shown(path) if page is None else f"{shown(path)}: page {page}"
        self.say(f"{where}: {' '.join(why.split())}")  # one line, whatever the engine said

    # One file: start, then each page as it is read, then finish.

    def start(self, item):
        self.item = item
        self.pages = []
        self.document = False

    def page(self, page):
        item = self.item
        self.document = self.document or page.document
        self.pages.append(page)
        number = page.number if page.document else None
        if page.error:
            self.error(item.path, page.error, number)
        elif self.format != "hocr":
            if item.annotated and item.writes and not page.document and page.records:
                self.written.add(item.annotated)
            annotated = item.annotated if item.annotated in self.written else None
            self._out(json_result(item.path, page, annotated) if self.format == "json"
                      else format_plain(item.path, page.records, number))
        self._progress(page)

    def _progress(self, page):
        """Pages done of the document's, on a terminal."""
        if not page.document:
            return
        if self.pages_bar is None:
            total = len(self.chosen.upto(page.count)) if self.chosen else page.count
            self.pages_bar = self._tqdm(total=total, unit="page", desc=shown(self.item.path),
                                        position=1 if self.bar else 0)
        if self.pages_bar:
            self.pages_bar.update()

    def note(self, text):
        """Something to know about the current file, which was still read."""
        self.say(f"{shown(self.item.path)}: {text}")

    def failure(self, why):
        """The current file could not be read (on)."""
        self.error(self.item.path, why)
        self.pages = None

    def finish(self):
        item = self.item
        notes = []
        if self.pages_bar:
            self.pages_bar.close()
            self.pages_bar = None
        if self.format == "hocr" and self.pages is not None:
            self._write_hocr(item)
        if item.annotated and self.pages is not None:
            if self.document and item.writes:
                notes.append("annotated pictures are made of single images only")
            elif not self.document and not any(page.records for page in self.pages):
                notes.append("no text found, so no annotated picture")
        for note in notes:
            self.say(f"{shown(item.path)}: {note}")
        if self.bar:
            self.bar.update()

    def _write_hocr(self, item):
        name = STDIN_NAME if item.path == STDIN else item.path
        target = name + HOCR_SUFFIX
        hocr = to_hocr(self.pages, self.lang, os.path.basename(name))
        try:
            with open(target, "w", encoding="utf-8") as file:
                file.write(hocr)
        except OSError as error:
            self.error(item.path, error.strerror or str(error))
            return
        self._out(shown(target) + "\n")

    def result(self, item, outcome):
        """An item that cannot be read, or a file read whole on a cluster."""
        self.start(item)
        for note in outcome.notes:
            self.note(note)
        for page in outcome.pages:
            self.page(page)
        if outcome.error:
            self.failure(outcome.error)
        self.finish()

    def close(self):
        for bar in (self.pages_bar, self.bar):
            if bar:
                bar.close()


class Sources:
    """What `read` is given for each item: its path, or standard input's
    bytes (as a file object), read once whichever item asks first."""

    def __init__(self, max_file_size):
        self.stdin = None
        self.max_file_size = max_file_size

    def __call__(self, item):
        if item.path != STDIN:
            return item.path
        if self.stdin is None:
            if sys.stdin is None:
                raise OSError("standard input is closed")
            # One byte more than the limit is enough for `read` to refuse it.
            self.stdin = sys.stdin.buffer.read(self.max_file_size + 1)
        return io.BytesIO(self.stdin)


def _tasks(items, weights, args):
    """For each item, its reading task, or the Outcome of an item that cannot be read."""
    sources = Sources(args.max_file_size)
    for item in items:
        if item.error:
            yield Outcome(error=item.error)
            continue
        try:
            source = sources(item)
        except OSError as error:
            yield Outcome(error=reason(error))
            continue
        annotated = item.annotated if item.writes else ""
        yield partial(read_parts, weights, source, lang=args.lang, pages=args.pages, dpi=args.dpi,
                      words=args.words or args.format == "hocr", annotated=annotated,
                      max_file_size=args.max_file_size)


def _report(reporter, item, parts):
    """Reports the parts of an item's reading task as they come."""
    reporter.start(item)
    for part in parts:
        if isinstance(part, Page):
            reporter.page(part)
        elif isinstance(part, Note):
            reporter.note(part)
        else:  # why it could not be read (on), or a WorkerDied
            reporter.failure(str(part))
    reporter.finish()


def _run_serial(items, weights, args, reporter):
    for item, task in zip(items, _tasks(items, weights, args)):
        if isinstance(task, Outcome):
            reporter.result(item, task)
        else:
            _report(reporter, item, task())


def _run_parallel(items, weights, workers, args, reporter):
    tasks = list(_tasks(items, weights, args))
    with WorkerPool(workers) as pool:
        streams = pool.stream((task, ()) for task in tasks if not isinstance(task, Outcome))
        for item, task in zip(items, tasks):
            if isinstance(task, Outcome):
                reporter.result(item, task)
            else:
                _report(reporter, item, next(streams))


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
    if args.words and args.format == "text":
        parser.error("--words needs --format json (hOCR files always have their words)")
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

    reporter = Reporter(args)
    try:
        items, skipped = expand(args.inputs, args.recursive)
        results = None
        if on_cluster:
            # Imported only here: the distributed package takes a while to load.
            from lumo import distributed
            if args.output:
                try:
                    results = distributed.ResultsFile(
                        args.output, [item.path for item in items if item.path != STDIN])
                except distributed.ResultsError as error:
                    reporter.say(f"cannot use --output {shown(args.output)}: {error}")
                    return 2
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
        if on_cluster:
            with results or nullcontext(), distributed.command_client(args.scheduler, args.cluster) as client:
                distributed.run_command(items, client, args.lang, weights, args.send_bytes,
                                        results, reporter, args.pages, args.dpi, stdin=STDIN,
                                        max_file_size=args.max_file_size, words=args.words)
        elif workers > 1:
            _run_parallel(items, weights, workers, args, reporter)
        else:
            _run_serial(items, weights, args, reporter)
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
