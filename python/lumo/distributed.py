"""Reading many images on a Dask cluster (the `distributed` package).

    from distributed import Client
    from lumo.distributed import read

    with Client("tcp://scheduler:8786") as client:
        for document in read(["scans/a.png", "scans/b.png"], client, lang="en",
                             output="results.jsonl"):
            print(document["path"], document.get("error") or len(document["records"]))

A work item is an image path; items are keyed (path, page), the page None
for a whole image, so that a page of a document can be an item of its own.
`read` yields one document per distinct item as it finishes, in completion
order: {"path", "records", "seconds"} ("annotated" too when a picture was
written) or {"path", "error"}; a document of a page would also hold "page".

Each worker process keeps one engine per weights folder and reads one image
at a time, whatever its number of threads. Workers open the images at the
paths they are given, made absolute on the client (shared storage), or, with
`send_bytes`, get each file's bytes from the client. Engines never travel:
tasks carry paths, bytes and names only.

With `output`, a JSON Lines file of such documents, every finished item is
appended to it at once, one whole line per write, and items already read
there (documents without "error") are skipped, so a stopped run can be run
again to finish. Items that failed are read again.
"""
import json
import math
import os
import threading
from contextlib import closing, contextmanager
from dataclasses import replace

from lumo import cli, default_weights_dir

# Futures in flight per worker thread: enough to keep every worker busy while
# results travel back, few enough that --send-bytes holds little in memory.
IN_FLIGHT_PER_THREAD = 4


def item_key(path):
    """The (path, page) that names the work item of an image file."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"a work item is the path of an image, not {path!r}")
    return (os.fspath(path), None)


def document_key(document):
    return (document["path"], document.get("page"))


# --- on the workers -----------------------------------------------------------

# A worker with several threads still runs one extraction at a time per
# process: the engine's models are not sized for sharing the cores.
_engine_lock = threading.Lock()


def read_item(weights, lang, location, data, annotated):
    """Reads one image on a worker with the command's reader (one engine per
    weights folder per process): the file at `location`, or `data`, its
    bytes, when given. All paths in bytes. Returns the command's Outcome."""
    with _engine_lock:
        return cli.read_one(weights, location, data, lang, annotated)


# --- the results file ---------------------------------------------------------

def finished(output):
    """The documents of `output` read without error, by key; {} when the file
    does not exist. A last line cut short (a run killed while writing it) is
    removed, so that appending starts on a line of its own."""
    try:
        with open(output, "rb") as stream:
            content = stream.read()
    except FileNotFoundError:
        return {}
    whole = content.rfind(b"\n") + 1
    if whole < len(content):
        os.truncate(output, whole)
    done = {}
    for line in content[:whole].splitlines():
        try:
            document = json.loads(line)
        except ValueError:
            continue
        if isinstance(document, dict) and "path" in document and "error" not in document:
            done[document_key(document)] = document
    return done


class ResultsFile:
    """Appends documents to a JSON Lines file, each with one write, at once."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)

    def append(self, document):
        data = cli.format_json(document).encode("ascii")
        # One write puts the whole line at the end; the loop only matters for
        # a file system that takes less (e.g. one that is nearly full).
        while data:
            data = data[os.write(self.fd, data):]

    def close(self):
        os.close(self.fd)


# --- on the client ------------------------------------------------------------

def _task(key, weights, lang, send_bytes, annotated):
    """The arguments of read_item for the item `key`, or the Outcome of an
    item whose bytes the client must send and cannot read."""
    path = os.fsencode(key[0])
    if not send_bytes:
        return (weights, lang, os.path.abspath(path), None, annotated)
    try:
        with cli.opened(path, None) as (_, _, fd):
            return (weights, lang, b"", _read_all(fd), annotated)
    except cli.Failure as failure:
        return cli.Outcome(error=str(failure))
    except OSError as error:
        return cli.Outcome(error=error.strerror or str(error))


def _read_all(fd):
    chunks = []
    while chunk := os.read(fd, 1 << 20):
        chunks.append(chunk)
    return b"".join(chunks)


def to_document(key, outcome, annotated=""):
    """The JSON document of the item `key` read as `outcome` (the form of the
    command's --json), "page" added for a page of a document."""
    path, page = key
    if outcome.error:
        result = {"path": path, "error": outcome.error}
    else:
        result = cli.json_document(path, outcome, annotated if outcome.records else None)
    if page is not None:
        result["page"] = page
    return result


def to_outcome(document):
    """The Outcome that `document` tells of."""
    if "error" in document:
        return cli.Outcome(error=document["error"])
    # The command's JSON writes a confidence that is not a number as null.
    records = [{**r, "confidence": math.nan if r["confidence"] is None else r["confidence"]}
               for r in document["records"]]
    return cli.Outcome(records=records, seconds=document["seconds"])


def read(items, client, lang="vi", weights=None, send_bytes=False, output=None, annotated=None):
    """Reads `items`, paths of images, on the cluster of `client`, yielding
    one document per distinct item as it finishes.

    `weights`: the weights folder as the workers see it (default: this
    machine's default, made absolute). `send_bytes`: send each file's bytes
    instead of its path. `output`: a JSON Lines file to resume from and
    append to (see the module's documentation). `annotated`: a mapping from
    an item's key to where its worker writes the annotated picture.

    Closing the generator early (or an exception in the caller) cancels the
    items still running; everything yielded so far is already in `output`.
    """
    annotated = annotated or {}
    with closing(_outcomes(items, client, lang, weights, send_bytes, output,
                           annotated)) as outcomes:
        for key, outcome in outcomes:
            yield to_document(key, outcome, annotated.get(key, ""))


def _outcomes(items, client, lang, weights, send_bytes, output, annotated):
    """(key, Outcome) of each distinct item not yet in `output`, as they
    finish, each appended to `output` before it is yielded."""
    from distributed import as_completed

    weights = os.fsencode(os.path.abspath(weights or default_weights_dir()))
    done = finished(output) if output else {}
    todo = iter([key for key in dict.fromkeys(item_key(item) for item in items) if key not in done])
    window = IN_FLIGHT_PER_THREAD * (sum(client.nthreads().values()) or 1)
    running = as_completed()
    pending = {}  # future -> key

    def submit():
        """Fills the window; returns (key, Outcome) of an item that failed on the client."""
        for key in todo:
            task = _task(key, weights, lang, send_bytes, os.fsencode(annotated.get(key, "")))
            if isinstance(task, cli.Outcome):
                return key, task
            future = client.submit(read_item, *task, pure=False)
            pending[future] = key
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
                key = pending.pop(future)
                # Waits again when the result was lost with its worker before
                # we fetched it and is being computed anew.
                error = future.exception()
                if error is None:
                    outcome = future.result()
                else:  # e.g. KilledWorker: the item killed every worker that took it
                    outcome = cli.Outcome(error=f"worker failed: {type(error).__name__}: {error}")
                future.release()
                finished_item = key, outcome
            if results:
                results.append(to_document(*finished_item, annotated.get(finished_item[0], "")))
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

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address="127.0.0.1:0",
                      worker_dashboard_address="127.0.0.1:0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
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


def run_command(items, client, lang, weights, send_bytes, output, reporter):
    """Reads the command's work list on the cluster of `client` and reports
    each item in input order, as a run without a cluster would; items already
    read into `output` are reported from there."""
    stored = {key: to_outcome(document)
              for key, document in (finished(output) if output else {}).items()}
    wanted = [item.path for item in items
              if not item.error and item.path != cli.STDIN and item_key(item.path) not in stored]
    annotated = {item_key(item.path): item.annotated for item in items if item.writes}
    arrived = stored
    # Closed however the loop ends, so that a stopped run cancels what is still running.
    with closing(_outcomes(wanted, client, lang, weights, send_bytes, output,
                           annotated)) as outcomes:
        for item in items:
            if item.error:
                reporter.result(item, cli.Outcome(error=item.error))
                continue
            if item.path == cli.STDIN:
                reporter.result(item, cli.Outcome(error="standard input is not read on a cluster"))
                continue
            key = item_key(item.path)
            while key not in arrived:
                finished_key, outcome = next(outcomes)
                arrived[finished_key] = outcome
            # Each report gets its own copy: the reporter adds notes to it.
            reporter.result(item, replace(arrived[key], notes=list(arrived[key].notes)))
