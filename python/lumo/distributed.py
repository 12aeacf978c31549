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
import time
from contextlib import closing, contextmanager

from lumo import OcrEngine, default_weights_dir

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

_engines = {}
# A worker with several threads still runs one extraction at a time per
# process: the engine's models are not sized for sharing the cores.
_engine_lock = threading.Lock()


def _engine(weights):
    engine = _engines.get(weights)
    if engine is None:
        engine = _engines[weights] = OcrEngine(weights)
    return engine


def _finite(value):
    """JSON has no NaN or infinity: a confidence that is not a number is null."""
    return value if math.isfinite(value) else None


def read_item(weights, lang, location, data, annotated):
    """Reads one image on a worker: the file at `location`, or `data`, its
    bytes, when given. Returns the document without its "path" and "page"
    (the client adds them), or {"error": reason}."""
    with _engine_lock:
        try:
            engine = _engine(weights)
            start = time.perf_counter()
            if data is None:
                if not os.path.exists(location):
                    return {"error": "no such file"}
                records = engine.extract(location, lang=lang, save_annotated=bool(annotated),
                                         annotated_path=annotated, return_dict=True)
            else:
                records = engine.extract_bytes(data, lang=lang, annotated_path=annotated,
                                               return_dict=True)
            seconds = time.perf_counter() - start
        except RuntimeError as error:
            message = str(error)
            return {"error": "not an image, or damaged" if message.startswith("Cannot read image")
                    else message}
        except OSError as error:
            return {"error": error.strerror or str(error)}
    document = {
        "records": [{"text": r["text"], "confidence": _finite(r["confidence"]),
                     "box": [list(p) for p in r["box"]]} for r in records],
        "seconds": round(seconds, 6),
    }
    if annotated and records:
        document["annotated"] = annotated
    return document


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


def format_json(document):
    # ASCII only, so that any encoding carries it; names that are not UTF-8
    # appear as \udcXX escapes, which os.fsencode turns back into their bytes.
    return json.dumps(document, ensure_ascii=True, allow_nan=False) + "\n"


class ResultsFile:
    """Appends documents to a JSON Lines file, each with one write, at once."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)

    def append(self, document):
        data = format_json(document).encode("ascii")
        # One write puts the whole line at the end; the loop only matters for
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

def _task(key, weights, lang, send_bytes, annotated):
    """The arguments of read_item for the item `key`, or an error document
    when the client must send the bytes and cannot read them."""
    path, _ = key
    if not send_bytes:
        return (weights, lang, os.path.abspath(path), None, annotated)
    try:
        with open(path, "rb") as stream:
            return (weights, lang, path, stream.read(), annotated)
    except FileNotFoundError:
        return {"error": "no such file"}
    except IsADirectoryError:
        return {"error": "not a regular file but a folder"}
    except OSError as error:
        return {"error": error.strerror or str(error)}


def _complete(key, result):
    path, page = key
    document = {"path": path}
    if page is not None:
        document["page"] = page
    document.update(result)
    return document


def read(items, client, lang="vi", weights=None, send_bytes=False, output=None, annotated=None):
    """Reads `items`, paths of images, on the cluster of `client`, yielding one document per distinct item as it finishes.

    `weights`: the weights folder as the workers see it (default: this
    machine's default, made absolute). `send_bytes`: send each file's bytes
    instead of its path. `output`: a JSON Lines file to resume from and
    append to (see the module's documentation). `annotated`: a mapping from
    an item's key to where its worker writes the annotated picture.

    Closing the generator early (or an exception in the caller) cancels the
    items still running; everything yielded so far is already in `output`.
    """
    from distributed import as_completed

    weights = os.path.abspath(weights or default_weights_dir())
    annotated = annotated or {}
    done = finished(output) if output else {}
    keys = list(dict.fromkeys(item_key(item) for item in items))
    todo = iter([key for key in keys if key not in done])
    threads = sum(client.nthreads().values()) or 1
    running = as_completed()
    pending = {}  # future -> key

    def submit():
        """Submits the next item; returns the document of one that fails at once."""
        for key in todo:
            task = _task(key, weights, lang, send_bytes, annotated.get(key, ""))
            if isinstance(task, dict):
                return _complete(key, task)
            future = client.submit(read_item, *task, pure=False)
            pending[future] = key
            running.add(future)
            if len(pending) >= IN_FLIGHT_PER_THREAD * threads:
                return None
        return None

    results = ResultsFile(output) if output else None
    try:
        while True:
            document = submit()
            if document is None:
                if not pending:
                    break
                future = next(running)
                key = pending.pop(future)
                if future.status == "finished":
                    result = future.result()
                else:
                    error = future.exception()
                    result = {"error": f"worker failed: {type(error).__name__}: {error}"}
                future.release()
                document = _complete(key, result)
            if results:
                results.append(document)
            yield document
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
    each item in input order, as the reporter of a run without a cluster would;
    items already read into `output` are reported from there."""
    from lumo.cli import STDIN, Outcome

    stored = finished(output) if output else {}
    wanted = [item.path for item in items
              if not item.error and item.path != STDIN and item_key(item.path) not in stored]
    annotated = {item_key(item.path): item.annotated for item in items if item.writes}
    arrived = dict(stored)
    # Closed however the loop ends, so that a stopped run cancels what is still running.
    with closing(read(wanted, client, lang=lang, weights=weights, send_bytes=send_bytes,
                      output=output, annotated=annotated)) as documents:
        for item in items:
            if item.error:
                reporter.result(item, Outcome(error=item.error))
                continue
            if item.path == STDIN:
                reporter.result(item, Outcome(error="standard input is not read on a cluster"))
                continue
            key = item_key(item.path)
            while key not in arrived:
                document = next(documents)
                arrived[document_key(document)] = document
            reporter.result(item, _outcome(arrived[key], Outcome))


def _outcome(document, outcome_class):
    if "error" in document:
        return outcome_class(error=document["error"])
    records = [{**r, "confidence": math.nan if r["confidence"] is None else r["confidence"]}
               for r in document["records"]]
    return outcome_class(records=records, seconds=document["seconds"])
