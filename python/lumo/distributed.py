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
done; one with failed pages is read again for those pages only.
"""
import json
import math
import os
import threading
from contextlib import closing, contextmanager
from dataclasses import replace

from lumo.output import error_document, format_json, json_document
from lumo.reader import (DEFAULT_DPI, READ_ERRORS, Outcome, Page, default_weights_dir, document_kind,
                         read_bytes, read_whole, reason)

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


def read_item(weights, lang, location, data, annotated, pages=None, dpi=DEFAULT_DPI):
    """Reads one file on a worker (one engine per weights folder per
    process): the file at `location`, or `data`, its bytes, when given; its
    `pages` (all when None) at `dpi`, writing an image's annotated picture at
    `annotated` unless it is empty. Returns the reader's Outcome."""
    with _engine_lock:
        return read_whole(weights, data if data is not None else location, lang=lang, pages=pages,
                          dpi=dpi, annotated=annotated)


# --- the results file ---------------------------------------------------------

class Stored:
    """What a results file holds: per path, the documents of pages read
    without error, by page, and the pages whose last document is an error
    (None for the whole file)."""

    def __init__(self, documents=()):
        self.done = {}
        self.failed = {}
        for document in documents:
            if not isinstance(document, dict) or not isinstance(document.get("path"), str):
                continue
            path, page = document["path"], document.get("page")
            if "error" in document:
                self.failed.setdefault(path, set()).add(page)
            else:
                self.done.setdefault(path, {})[page] = document
                self.failed.get(path, set()).discard(page)

    @classmethod
    def load(cls, output):
        """The documents of `output`, nothing when it does not exist. A last
        line cut short (a run killed while writing it) is removed, so that
        appending starts on a line of its own."""
        try:
            with open(output, "rb") as stream:
                content = stream.read()
        except FileNotFoundError:
            return cls()
        whole = content.rfind(b"\n") + 1
        if whole < len(content):
            os.truncate(output, whole)
        documents = []
        for line in content[:whole].splitlines():
            try:
                documents.append(json.loads(line))
            except ValueError:
                continue
        return cls(documents)

    def pages(self, path):
        """The documents of the pages of `path` read without error, in page order."""
        done = self.done.get(path, {})
        return [done[page] for page in sorted(done, key=lambda page: page or 0)]

    def to_read(self, path, pages):
        """The pages of `path` still to read, of `pages` (all when None): a
        list, None for all of them, or [] when the file is done."""
        done = self.done.get(path, {})
        if pages is not None:
            return [number for number in pages if number not in done]
        failed = self.failed.get(path, set())
        if not done or None in failed:
            return None
        return sorted(failed)


class ResultsFile:
    """Appends documents to a JSON Lines file, each batch with one write, at once."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)

    def append(self, documents):
        data = "".join(format_json(document) for document in documents).encode("ascii")
        # One write puts the whole batch at the end; the loop only matters for
        # a file system that takes less (e.g. one that is nearly full).
        while data:
            data = data[os.write(self.fd, data):]

    def close(self):
        os.close(self.fd)


# --- on the client ------------------------------------------------------------

def _task(path, weights, lang, send_bytes, annotated, pages, dpi):
    """The arguments of read_item for the file at `path`, or the Outcome of
    a file whose bytes the client must send and cannot read."""
    if not send_bytes:
        return (weights, lang, os.path.abspath(path), None, annotated, pages, dpi)
    try:
        return (weights, lang, "", read_bytes(path), annotated, pages, dpi)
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
         pages=None, dpi=DEFAULT_DPI):
    """Reads `items`, paths of images and documents, on the cluster of
    `client`, yielding the documents of each distinct file as it finishes.

    `weights`: the weights folder as the workers see it (default: this
    machine's default, made absolute). `send_bytes`: send each file's bytes
    instead of its path. `output`: a JSON Lines file to resume from and
    append to (see the module's documentation). `annotated`: a mapping from
    an item's path to where its worker writes the annotated picture.
    `pages`: the page numbers of documents to read (all when None); `dpi`:
    the resolution PDF pages are rendered at.

    Closing the generator early (or an exception in the caller) cancels the
    items still running; everything yielded so far is already in `output`.
    """
    annotated = annotated or {}
    stored = Stored.load(output) if output else Stored()
    with closing(_outcomes(items, client, lang, weights, send_bytes, output, annotated,
                           pages, dpi, stored)) as outcomes:
        for path, outcome in outcomes:
            yield from to_documents(path, outcome, annotated.get(path, ""))


def _outcomes(items, client, lang, weights, send_bytes, output, annotated, pages, dpi, stored):
    """(path, Outcome) of each distinct file with pages not yet in `stored`,
    as they finish, each appended to `output` before it is yielded; the
    Outcome holds the pages newly read."""
    from distributed import as_completed

    weights = os.path.abspath(weights or default_weights_dir())
    todo = iter([(path, chosen) for path in dict.fromkeys(item_path(item) for item in items)
                 if (chosen := stored.to_read(path, pages)) != []])
    window = IN_FLIGHT_PER_THREAD * (sum(client.nthreads().values()) or 1)
    running = as_completed()
    pending = {}  # future -> path

    def submit():
        """Fills the window; returns (path, Outcome) of a file that failed on the client."""
        for path, chosen in todo:
            task = _task(path, weights, lang, send_bytes, annotated.get(path, ""), chosen, dpi)
            if isinstance(task, Outcome):
                return path, task
            future = client.submit(read_item, *task, pure=False)
            pending[future] = path
            running.add(future)
            if len(pending) >= window:
                break
        return None

    results = ResultsFile(output) if output else None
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
                results.append(to_documents(*finished_item, annotated.get(finished_item[0], "")))
            yield finished_item
    finally:
        if pending:
            client.cancel(list(pending))
        if results:
            results.close()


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
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address="127.0.0.1:0",
                      worker_dashboard_address="127.0.0.1:0",
                      silence_logs=logging.CRITICAL) as cluster, Client(cluster) as client:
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


def run_command(items, client, lang, weights, send_bytes, output, reporter, pages=None,
                dpi=DEFAULT_DPI, stdin="-"):
    """Reads the command's work list on the cluster of `client` and reports
    each item (path, error, annotated, writes) to `reporter.result` in input
    order, as a run without a cluster would; pages already read into
    `output` are reported from there. An item whose path is `stdin` is
    standard input, which is not read on a cluster."""
    stored = Stored.load(output) if output else Stored()
    wanted = [item.path for item in items if not item.error and item.path != stdin]
    annotated = {item.path: item.annotated for item in items if item.writes}
    arrived = {}
    # Closed however the loop ends, so that a stopped run cancels what is still running.
    with closing(_outcomes(wanted, client, lang, weights, send_bytes, output, annotated,
                           pages, dpi, stored)) as outcomes:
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
