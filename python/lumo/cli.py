"""The `lumo` command: read images and folders of scans, print text or JSON Lines.

Exit status: 0 when every image was read, 1 when at least one could not be
(each such image gets one error line on standard error, the others are still
read), 2 for wrong usage.
"""
import argparse
import json
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from contextlib import nullcontext
from pathlib import Path

from lumo import OcrEngine, default_weights_dir

PROG = "lumo"
LANGS = ("vi", "en")
# What OpenCV's imread decodes in the engine's build (OpenEXR is off by default there).
IMAGE_SUFFIXES = frozenset({
    ".png", ".jpg", ".jpeg", ".jpe", ".jp2", ".bmp", ".dib", ".webp",
    ".tif", ".tiff", ".pbm", ".pgm", ".ppm", ".pnm", ".pfm", ".sr", ".ras",
})
# Annotated pictures this command writes next to the inputs by default;
# skipped when expanding folders so that a second run does not read them.
ANNOTATED_SUFFIX = "_annotated.png"


class Failure(Exception):
    """An image that could not be read; the message is the reason."""


class Input:
    """One entry of the work list, in input order: an image `path` as it is
    shown, with `subdir` its folder relative to the folder argument it came
    from (for --annotated-dir), or an argument that yielded nothing (`error`)."""

    __slots__ = ("path", "subdir", "error")

    def __init__(self, path, subdir="", error=None):
        self.path = path
        self.subdir = subdir
        self.error = error


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Read the text in images with the LUMO OCR engine. "
                    "Folders expand to the image files inside them, in name order.",
        epilog="Exit status: 0 if every image was read, 1 if any could not be, 2 for wrong usage.",
    )
    parser.add_argument("inputs", nargs="+", metavar="IMAGE_OR_FOLDER",
                        help="image files, or folders of them")
    parser.add_argument("--lang", choices=LANGS, default="vi",
                        help="language of the text (default: vi)")
    parser.add_argument("--weights", metavar="DIR",
                        help="weights folder (default: $LUMO_WEIGHTS, else the repository's weights/)")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON document per image (JSON Lines): "
                             "path, records (text, confidence, box) and seconds")
    parser.add_argument("--annotate", action="store_true",
                        help="save a picture of the boxes found, as <stem>" + ANNOTATED_SUFFIX
                             + " next to each image (such files are skipped when expanding folders)")
    parser.add_argument("--annotated-dir", metavar="DIR",
                        help="save the annotated pictures in DIR instead (implies --annotate)")
    parser.add_argument("--recursive", "-r", action="store_true",
                        help="also read images in sub-folders")
    parser.add_argument("--jobs", "-j", type=_positive_int, default=1, metavar="N",
                        help="read images in N worker processes (default: 1)")
    return parser


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {value}")
    return value


def expand(arguments, recursive):
    """Inputs in order, folders replaced by their image files sorted by name."""
    inputs = []
    for argument in arguments:
        if not os.path.isdir(argument):
            inputs.append(Input(argument))
            continue
        found = []
        for dirpath, dirnames, filenames in os.walk(argument):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(".")) if recursive else []
            subdir = os.path.relpath(dirpath, argument)
            subdir = "" if subdir == "." else subdir
            for name in filenames:
                if (not name.startswith(".") and Path(name).suffix.lower() in IMAGE_SUFFIXES
                        and not name.endswith(ANNOTATED_SUFFIX)):
                    found.append(Input(os.path.join(dirpath, name), subdir))
        if not found:
            inputs.append(Input(argument, error="no image files in this folder"))
        found.sort(key=lambda item: Path(item.subdir).parts + (os.path.basename(item.path),))
        inputs.extend(found)
    return inputs


# --- reading (in this process or in a worker) --------------------------------

_engine = None


def _start_engine(weights):
    global _engine
    _engine = OcrEngine(weights)


def _check_readable(path):
    if not os.path.lexists(path):
        raise Failure("no such file")
    if not os.path.exists(path):
        raise Failure("broken symbolic link")
    if not os.access(path, os.R_OK):
        raise Failure("permission denied")


def read_one(path, lang, annotated):
    """OCR one image with this process's engine, saving the annotated picture
    at `annotated` unless it is ''.
    Returns ("ok", records, seconds, annotated) or ("error", reason)."""
    try:
        _check_readable(path)
        start = time.perf_counter()
        try:
            records = _engine.extract(path, lang=lang, save_annotated=bool(annotated),
                                      annotated_path=annotated, return_dict=True)
        except RuntimeError as error:
            if str(error).startswith("Cannot read image"):
                raise Failure("not an image, or damaged") from None
            raise Failure(str(error)) from None
        seconds = time.perf_counter() - start
    except Failure as failure:
        return ("error", str(failure))
    except OSError as error:
        return ("error", error.strerror or str(error))
    return ("ok", records, seconds, annotated)


# --- output -------------------------------------------------------------------

def format_plain(path, records):
    return "".join([f"==> {path} <==\n"] + [record["text"] + "\n" for record in records])


def format_json(path, records, seconds, annotated):
    document = {
        "path": path,
        "records": [
            {"text": r["text"], "confidence": r["confidence"], "box": [list(p) for p in r["box"]]}
            for r in records
        ],
        "seconds": round(seconds, 6),
    }
    if annotated:
        document["annotated"] = annotated
    return json.dumps(document, ensure_ascii=False) + "\n"


class Reporter:
    """Writes results in input order, flushing after each image, and keeps a
    progress bar on a terminal's standard error out of the way."""

    def __init__(self, total, as_json):
        self.as_json = as_json
        self.failed = False
        self.bar = None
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

    def error(self, name, reason):
        self.failed = True
        reason = " ".join(reason.split())  # one line, whatever the engine said
        with self._quiet_bar(sys.stderr):
            sys.stderr.write(f"{PROG}: {name}: {reason}\n")
            sys.stderr.flush()

    def result(self, path, outcome):
        if outcome[0] == "error":
            self.error(path, outcome[1])
        else:
            _, records, seconds, annotated = outcome
            text = (format_json(path, records, seconds, annotated) if self.as_json
                    else format_plain(path, records))
            with self._quiet_bar(sys.stdout):
                sys.stdout.write(text)
                sys.stdout.flush()
        if self.bar:
            self.bar.update()

    def close(self):
        if self.bar:
            self.bar.close()


def _prepare(item, annotate, annotated_dir):
    """Where the annotated picture of `item` goes ('' when not annotating),
    or an ("error", reason) outcome when `item` cannot be read at all."""
    if item.error:
        return None, ("error", item.error)
    if not annotate:
        return "", None
    name = Path(item.path).stem + ANNOTATED_SUFFIX
    if not annotated_dir:  # next to the image
        return os.path.join(os.path.dirname(item.path), name), None
    folder = os.path.join(annotated_dir, item.subdir)
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        return None, ("error", f"cannot create {folder}: {error.strerror or error}")
    return os.path.join(folder, name), None


def _run_serial(items, weights, lang, annotate, annotated_dir, reporter):
    _start_engine(weights)
    for item in items:
        target, outcome = _prepare(item, annotate, annotated_dir)
        if outcome is None:
            outcome = read_one(item.path, lang, target)
        reporter.result(item.path, outcome)


def _run_parallel(items, weights, lang, annotate, annotated_dir, jobs, reporter):
    import multiprocessing
    # forkserver: workers never inherit a parent that has ONNX Runtime threads running.
    context = multiprocessing.get_context("forkserver")
    workers = min(jobs, sum(1 for item in items if not item.error))
    with ProcessPoolExecutor(max_workers=workers, mp_context=context,
                             initializer=_start_engine, initargs=(weights,)) as pool:
        try:
            pending = []
            for item in items:
                target, outcome = _prepare(item, annotate, annotated_dir)
                if outcome is None:
                    outcome = pool.submit(read_one, item.path, lang, target)
                pending.append(outcome)
            for item, outcome in zip(items, pending):
                if not isinstance(outcome, tuple):
                    try:
                        outcome = outcome.result()
                    except Exception as error:  # a worker died (e.g. crashed in native code)
                        outcome = ("error", f"worker failed: {error or type(error).__name__}")
                reporter.result(item.path, outcome)
        except BaseException:
            pool.shutdown(wait=False, cancel_futures=True)
            raise


def main(argv=None):
    parser = build_parser()
    args = parser.parse_intermixed_args(argv)
    annotate = args.annotate or bool(args.annotated_dir)
    weights = args.weights or default_weights_dir()
    if not os.path.isdir(weights):
        sys.stderr.write(f"{PROG}: weights folder not found: {weights} "
                         "(run scripts/setup.sh, or choose one with --weights or LUMO_WEIGHTS)\n")
        return 1

    # Non-UTF-8 terminals still get every line, with escapes for what they cannot show.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")

    items = expand(args.inputs, args.recursive)
    reporter = Reporter(len(items), args.json)
    try:
        if args.jobs > 1 and sum(1 for item in items if not item.error) > 1:
            _run_parallel(items, weights, args.lang, annotate, args.annotated_dir, args.jobs, reporter)
        else:
            _run_serial(items, weights, args.lang, annotate, args.annotated_dir, reporter)
    except KeyboardInterrupt:
        reporter.close()
        return 130
    except BrokenPipeError:
        # The reader went away (e.g. `lumo scans | head`): stop quietly.
        reporter.close()
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    reporter.close()
    return 1 if reporter.failed else 0
