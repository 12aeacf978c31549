"""Reading many images and documents on a Dask cluster (the `distributed` package).

    from distributed import Client
    from lumo.distributed import read

    with Client("tcp://scheduler:8786") as client:
        for document in read(["scans/a.png", "scans/b.pdf"], client, lang="en",
                             output="results.jsonl"):
            print(document["path"], document.get("page"),
                  document.get("error") or len(document["records"]))

A work item is a file, by path: an image, a PDF file or a multi-page TIFF,
read whole by one worker, page after page. `read` yields the documents of
each file as it finishes (files in completion order, pages in order), in the
form of the command's --json: {"path", "page", "records", "seconds"}
("annotated" too when a picture was written) per page read, {"path", "page",
"error"} for a page that could not be, {"path", "error"} for a file that
could not be read at all.

Each worker process keeps one engine per weights folder and reads one file
at a time, whatever its number of threads. Workers open the files at the
paths they are given, made absolute on the client (shared storage), or, with
`send_bytes`, get each file's bytes from the client. Engines never travel:
tasks carry paths, bytes and names only.

With `output`, a JSON Lines file of such documents, the documents of every
finished file are appended to it at once, in one write, and pages already
read there (documents without "error") are not read again, so a stopped run
can be run again to finish: a file with a page read and no failure stored is
done; one with failed pages is read again for those pages only, and a
failure met again is not written again. The file is locked (flock) for the
run: a second run on it stops at once. A file that exists and is not one of
these (every line one of the documents, or empty), or that is one of the
inputs, is refused rather than appended to; only a last line cut short by a
killed run is ever removed.
"""
import fcntl
import json
import math
import os
import signal
import stat
import threading
from contextlib import closing, contextmanager
from dataclasses import replace

from lumo.output import error_document, format_json, json_document
from lumo.reader import (DEFAULT_DPI, MAX_FILE_SIZE, READ_ERRORS, Outcome, Page, PageRanges,
                         default_weights_dir, document_kind, read_bytes, read_whole, reason)

# Futures in flight per worker thread: enough to keep every worker busy while
# results travel back, few enough that --send-bytes holds little in memory.
IN_FLIGHT_PER_THREAD = 4


def item_path(path):
    """The path, as a str, that names the work item of a file."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"a work item is the path of a file, not {path!r}")
    return os.fspath(path)


# --- on the workers -----------------------------------------------------------

# A worker with several threads still runs one extraction at a time per
# process: the engine's models are not sized for sharing the cores.
_engine_lock = threading.Lock()


def read_item(weights, lang, location, data, annotated, pages=None, dpi=DEFAULT_DPI,
              max_file_size=MAX_FILE_SIZE, words=False):
    """Reads one file on a worker (one engine per weights folder per
    process): the file at `location`, or `data`, its bytes, when given; its
    `pages` (all when None) at `dpi`, writing an image's annotated picture at
    `annotated` unless it is empty, with each record's `words` when asked; a
    file larger than `max_file_size` bytes is refused. Returns the reader's
    Outcome."""
    with _engine_lock:
        return read_whole(weights, data if data is not None else location, lang=lang, pages=pages,
                          dpi=dpi, words=words, annotated=annotated, max_file_size=max_file_size)


# --- the results file ---------------------------------------------------------

class ResultsError(Exception):
    """A results file that cannot be used; the message says why."""


# How each line of a results file starts: format_json writes "path" first.
LINE_START = b'{"path": '


class Stored:
    """What a results file holds: per path, the documents of pages read
    without error, by page, and the error documents of the pages whose last
    document is an error (page None for the whole file)."""

    def __init__(self, documents=()):
        self.done = {}
        self.failed = {}
        for document in documents:
            path, page = document["path"], document.get("page")
            if "error" in document:
                self.failed.setdefault(path, {})[page] = document
            else:
                self.done.setdefault(path, {})[page] = document
                self.failed.get(path, {}).pop(page, None)

    def pages(self, path):
        """The documents of the pages of `path` read without error, in page order."""
        done = self.done.get(path, {})
        return [done[page] for page in sorted(done, key=lambda page: page or 0)]

    def to_read(self, path, pages):
        """The pages of `path` still to read, of `pages` (all when None): a
        list, None for all of them, or [] when the file is done."""
        done = self.done.get(path, {})
        if pages is not None:
            return PageRanges.of(pages).without(done)
        failed = self.failed.get(path, {})
        if not done or None in failed:
            return None
        return sorted(failed)

    def is_new(self, document):
        """Whether `document` says something the file does not hold yet: a
        failure stored before and met again is not written twice."""
        return self.failed.get(document["path"], {}).get(document.get("page")) != document


def _results_documents(stream):
    """The documents of a results file open at its start, and the length of
    its whole lines: a last line without its end, from a run killed while
    writing it, is left out. Raises ResultsError for a file that is not one."""
    documents = []
    whole = 0
    # Refused at once, without reading it through, when it starts like no text.
    if stream.peek(1)[:1] not in (b"", b"{", b"\n"):
        raise ResultsError("it is not a results file (JSON Lines of lumo)")
    for number, line in enumerate(stream, 1):
        if not line.endswith(b"\n") and LINE_START.startswith(line[:len(LINE_START)]):
            break
        if line.strip():
            try:
                document = json.loads(line)
            except ValueError:
                document = None
            if not (isinstance(document, dict) and isinstance(document.get("path"), str)):
                raise ResultsError(f"it is not a results file (JSON Lines of lumo): line {number} "
                                   "is not one of its documents")
            documents.append(document)
        whole += len(line)
    return documents, whole


class ResultsFile:
    """A results file (JSON Lines of our documents), locked against other
    runs for as long as it is open, and appended to, each batch with one
    write. `stored` is what it held when opened.

    A file that exists and is not a results file, or that is one of
    `inputs` (paths), is refused: appending would damage it. Only a last
    line cut short is removed, so that appending starts on a line of its own."""

    def __init__(self, path, inputs=()):
        try:
            self.fd = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as error:
            raise ResultsError(error.strerror or str(error)) from None
        try:
            self._check(inputs)
            with open(os.dup(self.fd), "rb") as stream:
                documents, whole = _results_documents(stream)
            if whole < os.fstat(self.fd).st_size:
                os.ftruncate(self.fd, whole)
            self.stored = Stored(documents)
        except BaseException:
            os.close(self.fd)
            raise

    def _check(self, inputs):
        status = os.fstat(self.fd)
        if not stat.S_ISREG(status.st_mode):
            raise ResultsError("not a regular file")
        for path in inputs:
            try:
                if os.path.samestat(status, os.stat(path)):
                    raise ResultsError("it is one of the inputs")
            except OSError:  # reported when the input is read
                continue
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise ResultsError("another run is writing to it") from None

    def append(self, documents):
        data = "".join(format_json(document) for document in documents).encode("ascii")
        # One write puts the whole batch at the end; the loop only matters for
        # a file system that takes less (e.g. one that is nearly full).
        while data:
            data = data[os.write(self.fd, data):]

    def close(self):
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- on the client ------------------------------------------------------------

def _task(path, weights, lang, send_bytes, annotated, pages, dpi, max_file_size, words):
    """The arguments of read_item for the file at `path`, or the Outcome of
    a file whose bytes the client must send and cannot read."""
    if not send_bytes:
        return (weights, lang, os.path.abspath(path), None, annotated, pages, dpi, max_file_size, words)
    try:
        return (weights, lang, "", read_bytes(path, max_file_size), annotated, pages, dpi,
                max_file_size, words)
    except READ_ERRORS as error:
        return Outcome(error=reason(error))


def to_documents(path, outcome, annotated=""):
    """The JSON documents of the file at `path` read as `outcome`, in the
    form of the command's --json."""
    documents = [error_document(path, page.error, page.number) if page.error
                 else json_document(path, page, annotated if page.records else None)
                 for page in outcome.pages]
    if outcome.error:
        documents.append(error_document(path, outcome.error))
    return documents


def to_outcome(path, documents):
    """The Outcome that the documents of pages of `path` read without error tell of."""
    pages = []
    is_document = document_kind(path) != "image"
    for document in documents:
        # The command's JSON writes a confidence that is not a number as null.
        records = [{**r, "confidence": math.nan if r["confidence"] is None else r["confidence"]}
                   for r in document["records"]]
        pages.append(Page(path, document.get("page", 1), records, document["seconds"],
                          document=is_document))
    return Outcome(pages=pages)


def read(items, client, lang="vi", weights=None, send_bytes=False, output=None, annotated=None,
         pages=None, dpi=DEFAULT_DPI, max_file_size=MAX_FILE_SIZE, words=False):
    """Reads `items`, paths of images and documents, on the cluster of
    `client`, yielding the documents of each distinct file as it finishes.

    `weights`: the weights folder as the workers see it (default: this
    machine's default, made absolute). `send_bytes`: send each file's bytes
    instead of its path. `output`: a JSON Lines file to resume from and
    append to (see the module's documentation). `annotated`: a mapping from
    an item's path to where its worker writes the annotated picture.
    `pages`: the page numbers of documents to read (all when None); `dpi`:
    the resolution PDF pages are rendered at. `max_file_size`: the largest
    file read, in bytes. `words`: give each record its "words" too. An `output` that is not a results file, or is one
    of `items`, or is written by another run, raises ResultsError.

    Closing the generator early (or an exception in the caller) cancels the
    items still running; everything yielded so far is already in `output`.
    """
    annotated = annotated or {}
    items = [item_path(item) for item in items]
    results = ResultsFile(output, items) if output else None
    try:
        with closing(_outcomes(items, client, lang, weights, send_bytes, results, annotated,
                               pages, dpi, max_file_size, words)) as outcomes:
            for path, outcome in outcomes:
                yield from to_documents(path, outcome, annotated.get(path, ""))
    finally:
        if results:
            results.close()


def _outcomes(items, client, lang, weights, send_bytes, results, annotated, pages, dpi,
              max_file_size, words):
    """(path, Outcome) of each distinct file with pages not yet in
    `results` (a ResultsFile, or None), as they finish, each appended to it
    before it is yielded; the Outcome holds the pages newly read."""
    from distributed import as_completed

    weights = os.path.abspath(weights or default_weights_dir())
    stored = results.stored if results else Stored()
    todo = iter([(path, chosen) for path in dict.fromkeys(item_path(item) for item in items)
                 if (chosen := stored.to_read(path, pages)) != []])
    window = IN_FLIGHT_PER_THREAD * (sum(client.nthreads().values()) or 1)
    running = as_completed()
    pending = {}  # future -> path

    def submit():
        """Fills the window; returns (path, Outcome) of a file that failed on the client."""
        for path, chosen in todo:
            task = _task(path, weights, lang, send_bytes, annotated.get(path, ""), chosen, dpi,
                         max_file_size, words)
            if isinstance(task, Outcome):
                return path, task
            if send_bytes:
                # Sent to a worker ahead of the task rather than inside it, through
                # the scheduler; the task runs where they are.
                task = (*task[:3], client.scatter(task[3], hash=False), *task[4:])
            future = client.submit(read_item, *task, pure=False)
            pending[future] = path
            running.add(future)
            if len(pending) >= window:
                break
        return None

    try:
        while True:
            finished_item = submit()
            if finished_item is None:
                if not pending:
                    break
                future = next(running)
                path = pending.pop(future)
                # Waits again when the result was lost with its worker before
                # we fetched it and is being computed anew.
                error = future.exception()
                if error is None:
                    outcome = future.result()
                else:  # e.g. KilledWorker: the item killed every worker that took it
                    outcome = Outcome(error=f"worker failed: {type(error).__name__}: {error}")
                future.release()
                if outcome.pages:
                    # A file read again whole keeps the pages stored before.
                    outcome.pages = [page for page in outcome.pages
                                     if page.number not in stored.done.get(path, {})]
                finished_item = path, outcome
            if results:
                results.append([document for document in
                                to_documents(*finished_item, annotated.get(finished_item[0], ""))
                                if stored.is_new(document)])
            yield finished_item
    finally:
        if pending:
            client.cancel(list(pending))


@contextmanager
def local_client(workers):
    """A client of a new cluster of `workers` processes on this machine, one
    thread each, listening on the loopback interface only."""
    import logging

    from distributed import Client, LocalCluster

    # Everything a run must tell arrives through its futures (a worker that
    # dies is a KilledWorker there), so the cluster's own log is only noise;
    # its workers even log an ERROR when a heartbeat crosses the scheduler's
    # goodbye at shutdown, which is harmless.
    # The workers start with SIGINT ignored, which they keep: Ctrl-C reaches
    # every process of the terminal's group, and each worker would print its
    # traceback while this process, which handles it, shuts them down anyway.
    in_main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN) if in_main_thread else None
    try:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address="127.0.0.1:0",
                               worker_dashboard_address="127.0.0.1:0",
                               silence_logs=logging.CRITICAL)
    finally:
        if in_main_thread:
            signal.signal(signal.SIGINT, previous)
    with cluster, Client(cluster) as client:
        yield client


# --- the `lumo` command -------------------------------------------------------

@contextmanager
def command_client(scheduler, cluster):
    """The client of `lumo --scheduler ADDRESS` or `lumo --cluster local:N`."""
    if scheduler:
        from distributed import Client
        with Client(scheduler, timeout="30s") as client:
            yield client
    else:
        with local_client(cluster) as client:
            yield client


def run_command(items, client, lang, weights, send_bytes, results, reporter, pages=None,
                dpi=DEFAULT_DPI, stdin="-", max_file_size=MAX_FILE_SIZE, words=False):
    """Reads the command's work list on the cluster of `client` and reports
    each item (path, error, annotated, writes) to `reporter.result` in input
    order, as a run without a cluster would; pages already read into
    `results` (a ResultsFile, or None) are reported from there. An item
    whose path is `stdin` is standard input, which is not read on a cluster."""
    stored = results.stored if results else Stored()
    wanted = [item.path for item in items if not item.error and item.path != stdin]
    annotated = {item.path: item.annotated for item in items if item.writes}
    arrived = {}
    # Closed however the loop ends, so that a stopped run cancels what is still running.
    with closing(_outcomes(wanted, client, lang, weights, send_bytes, results, annotated,
                           pages, dpi, max_file_size, words)) as outcomes:
        for item in items:
            if item.error:
                reporter.result(item, Outcome(error=item.error))
                continue
            if item.path == stdin:
                reporter.result(item, Outcome(error="standard input is not read on a cluster"))
                continue
            if stored.to_read(item.path, pages) == []:
                outcome = to_outcome(item.path, stored.pages(item.path))
            else:
                while item.path not in arrived:
                    path, outcome = next(outcomes)
                    arrived[path] = outcome
                outcome = arrived[item.path]
                if not outcome.error:
                    before = to_outcome(item.path, stored.pages(item.path))
                    outcome = replace(outcome, pages=sorted(before.pages + outcome.pages,
                                                            key=lambda page: page.number))
            reporter.result(item, outcome)
