"""`lumo serve`: an HTTP service that many clients share, one engine for all.

    lumo serve [--host 127.0.0.1] [--port 8080] [--threads N] [--queue N] [--token-file FILE]

    curl --data-binary @scan.pdf 'http://127.0.0.1:8080/v1/ocr?lang=en&pages=1-3'
    curl -F file=@scan.png 'http://127.0.0.1:8080/v1/ocr?format=hocr'
    curl -H 'Accept: application/x-ndjson' --data-binary @book.pdf http://127.0.0.1:8080/v1/ocr

`POST /v1/ocr` takes the file itself as the body, or a multipart/form-data
body with a part named "file", and reads it with `lumo.read`: JSON
{"pages": [...]} holding the page documents that `lumo --json` prints, hOCR,
or text; with `Accept: application/x-ndjson` one page document per line, each
sent as soon as its page is read. `GET /v1/languages`, `/healthz`, `/readyz`
and `/metrics` (Prometheus) tell the rest.

Pages are read by a pool of --threads threads on one engine (one ONNX Runtime
thread per run, since the pool's threads already fill the cores), one page
per task, so that requests take turns at the threads. At most --threads +
--queue requests are taken at a time; past that the answer is 503 at once.
Every error answers {"error": {"code", "message"}}, its status chosen by the
error's type.
"""
import argparse
import asyncio
import hmac
import json
import logging
import os
import signal
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import asynccontextmanager
from dataclasses import dataclass
from typing import List, Optional

import cv2
import numpy as np
from aiohttp import MultipartReader, web
from aiohttp.http_exceptions import HttpProcessingError
from aiohttp.web_exceptions import HTTPException
from prometheus_client import (CONTENT_TYPE_LATEST, CollectorRegistry, Counter, Gauge, Histogram,
                               generate_latest)

from _lumo_core import (ImageDecodeError, ImageTooLarge, ModelError, OcrEngine, UnknownLanguage,
                        UnsupportedFormat, languages)
from lumo.output import error_document, format_json, format_plain, json_document, to_hocr
from lumo.reader import DEFAULT_DPI, DPI_RANGE, DocumentError, default_weights_dir, parse_pages, read, reason

PROG = "lumo serve"
log = logging.getLogger("lumo.serve")

NDJSON = "application/x-ndjson"
FORMATS = ("json", "hocr", "text")
PARAMETERS = frozenset({"lang", "pages", "dpi", "words", "format"})
TRUE = frozenset({"", "1", "true", "yes", "on"})
FALSE = frozenset({"0", "false", "no", "off"})
# The name a body's pages go by when no multipart file name is given: the
# command's name for standard input, the other file without a name.
UNNAMED = "-"
CHUNK = 1 << 16
# Seconds a client is asked to wait after a 503: a page takes about that long.
RETRY_AFTER = "1"

# The status and code of a failed read, by the error's type; the first that
# matches counts (UnsupportedFormat is an ImageDecodeError).
READ_FAILURES = (
    (UnknownLanguage, 400, "unknown_language"),
    (ImageTooLarge, 413, "image_too_large"),
    (UnsupportedFormat, 415, "unsupported_format"),
    (ImageDecodeError, 422, "unreadable_file"),
    (DocumentError, 422, "unreadable_file"),
    (ModelError, 500, "model_error"),
    (MemoryError, 503, "out_of_memory"),
)
# Codes of the statuses the router answers by itself.
HTTP_CODES = {404: "not_found", 405: "method_not_allowed"}
# What a client may ask without the token: probes that tell nothing.
OPEN_PATHS = frozenset({"/healthz", "/readyz"})


class Refusal(Exception):
    """A request answered with an error: its HTTP status, a code for programs
    and a message for people."""

    def __init__(self, status, code, message, headers=None):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.headers = headers or {}


class Disconnected(Exception):
    """The client went away before its answer was sent."""


def error_response(status, code, message, headers=None):
    body = json.dumps({"error": {"code": code, "message": message}}, ensure_ascii=True) + "\n"
    return web.Response(status=status, text=body, content_type="application/json", headers=headers)


def refusal_of(error):
    """The Refusal for an error that reading a file raised, or None for one
    that is a fault of ours."""
    for kind, status, code in READ_FAILURES:
        if isinstance(error, kind):
            if status < 500:
                return Refusal(status, code, reason(error))
            # Ours, not the client's: the details (paths of model files) go to the log.
            log.error("reading failed: %s: %s", type(error).__name__, error)
            return Refusal(status, code, "the service cannot read files now: see its log")
    return None


# --- requests -------------------------------------------------------------------

@dataclass
class Query:
    lang: str = "vi"
    pages: Optional[List[int]] = None
    dpi: float = DEFAULT_DPI
    words: bool = False
    format: str = "json"


def parse_query(query, max_pages) -> Query:
    """The reading options of a request's query, or a Refusal saying which is wrong."""
    unknown = sorted(set(query) - PARAMETERS)
    if unknown:
        raise Refusal(400, "bad_parameter", f"unknown parameter {unknown[0]!r} (known: "
                                            f"{', '.join(sorted(PARAMETERS))})")
    options = Query()
    if "lang" in query:
        options.lang = query["lang"]
        if options.lang not in languages():
            raise Refusal(400, "unknown_language", f"unknown language {options.lang!r} "
                                                   f"(known: {', '.join(languages())})")
    if "pages" in query:
        # Counted before parse_pages lists them, so that "1-1000000000" costs nothing.
        if _range_total(query["pages"]) > max_pages:
            raise Refusal(413, "too_many_pages", f"more pages asked for than the {max_pages} "
                                                 "a request may read")
        try:
            options.pages = parse_pages(query["pages"])
        except ValueError as error:
            raise Refusal(400, "bad_parameter", f"pages: {error}") from None
    if "dpi" in query:
        low, high = DPI_RANGE
        try:
            options.dpi = float(query["dpi"])
        except ValueError:
            options.dpi = float("nan")
        if not low <= options.dpi <= high:
            raise Refusal(400, "bad_parameter", f"dpi must be a number from {low} to {high}, "
                                                f"not {query['dpi']!r}")
    if "format" in query:
        options.format = query["format"]
        if options.format not in FORMATS:
            raise Refusal(400, "bad_parameter", f"format must be one of {', '.join(FORMATS)}, "
                                                f"not {options.format!r}")
    if "words" in query:
        words = query["words"].lower()
        if words not in TRUE | FALSE:
            raise Refusal(400, "bad_parameter", f"words must be true or false, not {query['words']!r}")
        options.words = words in TRUE
    # hOCR is made of words.
    options.words = options.words or options.format == "hocr"
    return options


def _range_total(text):
    """How many pages a list like "1-3,7" names, counting repeats; 0 for a
    list that parse_pages will refuse."""
    total = 0
    for part in text.split(","):
        first, dash, last = part.strip().partition("-")
        try:
            total += max(0, int(last) - int(first) + 1) if dash else 1
        except ValueError:
            return 0
    return total


def size_argument(text):
    """A number of bytes, with an optional K, M or G (powers of 1024)."""
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1:].upper(), 1)
    try:
        value = int(text[:-1] if scale > 1 else text) * scale
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (e.g. 64M)") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1 byte: {text!r}")
    return value


# --- the service ----------------------------------------------------------------

class Metrics:
    def __init__(self):
        self.registry = CollectorRegistry()
        self.requests = Counter("lumo_requests", "OCR requests answered, by outcome (ok or the "
                                "error code)", ["outcome"], registry=self.registry)
        self.pages = Counter("lumo_pages", "Pages read, by outcome", ["outcome"],
                             registry=self.registry)
        self.latency = Histogram("lumo_request_seconds", "Time from an OCR request's arrival "
                                 "to its answer's end", registry=self.registry,
                                 buckets=(0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300))
        self.in_flight = Gauge("lumo_requests_in_flight", "OCR requests taken and not yet "
                               "answered", registry=self.registry)
        self.queue = Gauge("lumo_queue_length", "Requests waiting for a reading thread",
                           registry=self.registry)
        self.busy = Gauge("lumo_threads_busy", "Reading threads at work", registry=self.registry)


class Pages:
    """The pages of one source, each read by a task of its own on the pool."""

    def __init__(self, service, source, options: Query):
        self._service = service
        self._pages = read(source, lang=options.lang, pages=options.pages, dpi=options.dpi,
                           words=options.words, engine=service.engine)
        self._pending = None

    async def next(self):
        """The next page, or None after the last."""
        self._pending = self._service.submit(next, self._pages, None)
        page = await asyncio.wrap_future(self._pending)
        self._pending = None
        return page

    def close(self):
        """Stops the reading, once the page being read (if any) is done:
        a generator cannot be closed while a thread runs it."""
        pending, self._pending = self._pending, None
        if pending is None:
            self._pages.close()
        else:
            pending.add_done_callback(lambda _: self._pages.close())


class Service:
    def __init__(self, engine, threads, queue, max_body, max_pages, token=None,
                 read_timeout=30.0, header_timeout=10.0):
        self.engine = engine
        self.capacity = threads + queue
        self.max_body = max_body
        self.max_pages = max_pages
        self.token = token
        self.read_timeout = read_timeout
        self.header_timeout = header_timeout
        self.metrics = Metrics()
        self.pool = ThreadPoolExecutor(threads, thread_name_prefix="lumo-read")
        self.taken = 0  # requests admitted and not yet answered (touched on the loop only)
        self.stopping = False
        self.ready = None  # None while the first check runs, then True or False
        self._handling = 0
        self._idle = asyncio.Event()
        self._idle.set()
        self._silent = set()  # connections that have not yet sent a request's headers

    # Threads.

    def submit(self, function, *args):
        queue, busy = self.metrics.queue, self.metrics.busy
        queue.inc()

        def run():
            queue.dec()
            busy.inc()
            try:
                return function(*args)
            finally:
                busy.dec()
        future = self.pool.submit(run)
        future.add_done_callback(lambda done: done.cancelled() and queue.dec())
        return future

    # The application.

    def app(self):
        app = web.Application(middlewares=[self._answers])
        app.router.add_post("/v1/ocr", self.ocr)
        app.router.add_get("/v1/languages", self.languages)
        app.router.add_get("/healthz", self.healthz)
        app.router.add_get("/readyz", self.readyz)
        app.router.add_get("/metrics", self.metrics_page)
        return app

    @web.middleware
    async def _answers(self, request, handler):
        """Token, error answers, and the bookkeeping every request shares."""
        self._silent.discard(request.protocol)
        self._handling += 1
        self._idle.clear()
        try:
            if self.token is not None and request.path not in OPEN_PATHS:
                self._check_token(request)
            return await handler(request)
        except Refusal as refusal:
            return error_response(refusal.status, refusal.code, refusal.message, refusal.headers)
        except HTTPException as error:
            if error.status < 400:
                raise
            code = HTTP_CODES.get(error.status, f"http_{error.status}")
            allowed = {"Allow": error.headers["Allow"]} if "Allow" in error.headers else None
            return error_response(error.status, code, error.reason, allowed)
        finally:
            self._handling -= 1
            if not self._handling:
                self._idle.set()

    def _check_token(self, request):
        scheme, _, given = request.headers.get("Authorization", "").partition(" ")
        # compare_digest takes as long whatever the first wrong byte, so the
        # answer's time tells nothing of the token.
        if scheme.lower() != "bearer" or not hmac.compare_digest(given.strip().encode(), self.token):
            raise Refusal(401, "unauthorized", "missing or wrong bearer token",
                          {"WWW-Authenticate": 'Bearer realm="lumo"'})

    async def languages(self, request):
        return web.json_response({"languages": languages()})

    async def healthz(self, request):
        return web.json_response({"status": "alive"})

    async def readyz(self, request):
        if self.stopping:
            raise Refusal(503, "stopping", "the service is stopping")
        if self.ready is None:
            raise Refusal(503, "starting", "the models are still loading")
        if self.ready is not True:
            # The probe is open to all: the reason (paths of model files) goes to the log only.
            raise Refusal(503, "not_ready", "the models cannot be read: see the service's log")
        return web.json_response({"status": "ready"})

    async def metrics_page(self, request):
        return web.Response(body=generate_latest(self.metrics.registry),
                            headers={"Content-Type": CONTENT_TYPE_LATEST})

    async def check_ready(self):
        """Loads every model by reading a tiny image in each language."""
        try:
            for lang in languages():
                await asyncio.wrap_future(self.submit(_read_sample, self.engine, lang))
        except Exception as error:  # noqa: BLE001 - any failure means not ready; the message says why
            self.ready = False
            log.error("not ready: %s: %s", type(error).__name__, error)
        else:
            self.ready = True

    # POST /v1/ocr

    async def ocr(self, request):
        start = time.monotonic()
        outcome = "ok"
        self.metrics.in_flight.inc()
        try:
            return await self._ocr(request)
        except Refusal as refusal:
            outcome = refusal.code
            raise
        except Disconnected:
            outcome = "disconnected"
            return web.Response(status=499)  # never sent: the client is gone
        except Exception:
            outcome = "internal_error"
            log.exception("reading failed")
            raise Refusal(500, "internal_error", "the service failed to read the file") from None
        finally:
            self.metrics.in_flight.dec()
            self.metrics.requests.labels(outcome).inc()
            self.metrics.latency.observe(time.monotonic() - start)

    async def _ocr(self, request):
        if self.stopping:
            raise Refusal(503, "stopping", "the service is stopping", {"Connection": "close"})
        options = parse_query(request.query, self.max_pages)
        if request.content_length is not None and request.content_length > self.max_body:
            raise Refusal(413, "body_too_large", f"the body is over {self.max_body} bytes")
        async with self._taken():
            name, data = await self._body(request)
            pages = Pages(self, data, options)
            try:
                first = await self._next(pages)
                if first is not None and options.pages is None and first.count > self.max_pages:
                    raise Refusal(413, "too_many_pages", f"the document has {first.count} pages, "
                                  f"more than the {self.max_pages} a request may read")
                if options.format == "json" and NDJSON in request.headers.get("Accept", ""):
                    return await self._stream(request, name, first, pages)
                read_pages = []
                page = first
                while page is not None:
                    read_pages.append(page)
                    if request.transport is None or request.transport.is_closing():
                        raise Disconnected()
                    page = await self._next(pages)
            finally:
                pages.close()
        return self._answer(name, read_pages, options)

    @asynccontextmanager
    async def _taken(self):
        if self.taken >= self.capacity:
            raise Refusal(503, "busy", f"all {self.capacity} places are taken: try again shortly",
                          {"Retry-After": RETRY_AFTER})
        self.taken += 1
        try:
            yield
        finally:
            self.taken -= 1

    async def _next(self, pages):
        try:
            page = await pages.next()
        except Exception as error:
            refusal = refusal_of(error)
            if refusal is None:
                raise
            raise refusal from None
        if page is not None:
            self.metrics.pages.labels("error" if page.error else "ok").inc()
        return page

    async def _body(self, request):
        """(name, bytes) of the file the request carries, read in memory."""
        try:
            if request.content_type == "multipart/form-data":
                name, data = await self._file_part(await request.multipart())
            else:
                name, data = UNNAMED, await self._read_all(request.content.read)
        except asyncio.TimeoutError:
            raise Refusal(408, "timeout", f"no body data for {self.read_timeout:g} seconds") from None
        except ConnectionResetError:
            raise Disconnected() from None
        except (ValueError, KeyError, HttpProcessingError) as error:  # from aiohttp's multipart reader
            raise Refusal(400, "bad_body", f"not a multipart body: {type(error).__name__}: {error}") from None
        if not data:
            raise Refusal(400, "missing_file", "no file: send it as the body, or as the "
                                               "multipart/form-data part named file")
        return name, data

    async def _file_part(self, reader: MultipartReader):
        found = None
        total = 0
        while True:
            part = await asyncio.wait_for(reader.next(), self.read_timeout)
            if part is None:
                return found if found else (UNNAMED, b"")
            data = await self._read_all(part.read_chunk, total)
            total += len(data)
            if part.name == "file" and found is None:
                found = (part.filename or UNNAMED, data)

    async def _read_all(self, read_chunk, already=0):
        chunks = []
        size = already
        while True:
            chunk = await asyncio.wait_for(read_chunk(CHUNK), self.read_timeout)
            if not chunk:
                return b"".join(chunks)
            size += len(chunk)
            if size > self.max_body:
                raise Refusal(413, "body_too_large", f"the body is over {self.max_body} bytes",
                              {"Connection": "close"})
            chunks.append(chunk)

    async def _stream(self, request, name, page, pages):
        response = web.StreamResponse(headers={"Content-Type": NDJSON})
        try:
            await response.prepare(request)
            while page is not None:
                await response.write(format_json(document(name, page)).encode("ascii"))
                try:
                    page = await self._next(pages)
                except Refusal as refusal:
                    # Too late for a status: the error is the last line.
                    await response.write(format_json(
                        {"error": {"code": refusal.code, "message": refusal.message}}).encode("ascii"))
                    break
            await response.write_eof()
        except ConnectionResetError:
            raise Disconnected() from None
        return response

    def _answer(self, name, pages, options):
        failed = ",".join(str(page.number) for page in pages if page.error)
        headers = {"Lumo-Failed-Pages": failed} if failed else {}
        if options.format == "hocr":
            body = to_hocr(pages, options.lang, name)
            return web.Response(text=body, content_type="application/xhtml+xml", headers=headers)
        if options.format == "text":
            body = "".join(format_plain(name, page.records, page.number if page.document else None)
                           for page in pages if not page.error)
            return web.Response(text=body, content_type="text/plain", headers=headers)
        body = json.dumps({"pages": [document(name, page) for page in pages]},
                          ensure_ascii=True, allow_nan=False) + "\n"
        return web.Response(text=body, content_type="application/json", headers=headers)

    # Connections and stopping.

    def protocols(self, make):
        """A protocol factory for the server: `make`'s connections, each closed
        when its first request's headers have not come within header_timeout
        (later requests on a kept-alive connection have aiohttp's keep-alive
        timeout)."""
        loop = asyncio.get_running_loop()

        def made():
            protocol = make()
            self._silent.add(protocol)
            loop.call_later(self.header_timeout, self._drop_if_silent, protocol)
            return protocol
        return made

    def _drop_if_silent(self, protocol):
        if protocol in self._silent:
            self._silent.discard(protocol)
            if protocol.transport is not None:
                protocol.transport.close()

    async def drain(self, grace):
        """Waits up to `grace` seconds for the requests being answered; True when all were."""
        self.stopping = True
        try:
            await asyncio.wait_for(self._idle.wait(), grace)
            return True
        except asyncio.TimeoutError:
            return False


def document(name, page):
    """A page's document as `lumo --json` prints it."""
    if page.error:
        return error_document(name, page.error, page.number if page.document else None)
    return json_document(name, page)


def _read_sample(engine, lang):
    image = np.full((64, 320, 3), 255, np.uint8)
    cv2.putText(image, "Ready 42", (10, 46), cv2.FONT_HERSHEY_SIMPLEX, 1.4, (0, 0, 0), 3)
    return list(read(image, lang=lang, engine=engine))


# --- the command ----------------------------------------------------------------

def build_parser():
    cores = len(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Serve OCR over HTTP: POST a file (image, PDF or TIFF) to /v1/ocr. One engine "
                    "is shared by every request.",
        epilog="Endpoints: POST /v1/ocr?lang=&pages=&dpi=&words=&format=json|hocr|text (the file "
               "as the body, or a multipart/form-data part named file; Accept: "
               "application/x-ndjson streams one page per line), GET /v1/languages, /healthz, "
               "/readyz, /metrics. SIGTERM stops taking requests, lets those taken finish "
               "within --grace seconds, and exits 0.")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default: 127.0.0.1, this machine only)")
    parser.add_argument("--port", type=int, default=8080, help="port (default: 8080; 0 picks a free one)")
    parser.add_argument("--weights", metavar="DIR",
                        help="weights folder (default: $LUMO_WEIGHTS, else the repository's weights/)")
    parser.add_argument("--threads", type=_at_least(1), default=cores, metavar="N",
                        help=f"pages read at a time (default: the number of cores, {cores})")
    parser.add_argument("--queue", type=_at_least(0), default=8, metavar="N",
                        help="requests that may wait for a thread; more get 503 (default: 8)")
    parser.add_argument("--max-body", type=size_argument, default=64 << 20, metavar="SIZE",
                        help="largest body, e.g. 64M (default), 500K; larger ones get 413")
    parser.add_argument("--max-pages", type=_at_least(1), default=1000, metavar="N",
                        help="most pages a request may read (default: 1000); more get 413")
    parser.add_argument("--max-pixels", type=_at_least(1), metavar="N",
                        help="largest image the engine reads, in pixels (default: the engine's); "
                             "larger images get 413, larger PDF pages are drawn smaller")
    parser.add_argument("--token-file", metavar="FILE",
                        help="require 'Authorization: Bearer TOKEN', TOKEN being this file's "
                             "content (/healthz and /readyz stay open)")
    parser.add_argument("--grace", type=float, default=30.0, metavar="SECONDS",
                        help="on SIGTERM, how long requests taken may take to finish (default: 30)")
    parser.add_argument("--header-timeout", type=float, default=10.0, metavar="SECONDS",
                        help="close connections that send no request headers for this long "
                             "(default: 10)")
    parser.add_argument("--read-timeout", type=float, default=30.0, metavar="SECONDS",
                        help="answer 408 when the body stops coming for this long (default: 30)")
    return parser


def _at_least(low):
    def whole_number(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}: {value}")
        return value
    return whole_number


def read_token(path):
    with open(path, "rb") as file:
        token = file.read().strip()
    if not token:
        raise ValueError(f"the token file {path} is empty")
    return token


async def run(args, engine, token):
    loop = asyncio.get_running_loop()
    service = Service(engine, args.threads, args.queue, args.max_body, args.max_pages, token,
                      args.read_timeout, args.header_timeout)
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    runner = web.AppRunner(service.app(), handle_signals=False, access_log=None,
                           keepalive_timeout=args.header_timeout)
    await runner.setup()
    server = await loop.create_server(service.protocols(runner.server), args.host, args.port,
                                      reuse_address=True)
    host, port = server.sockets[0].getsockname()[:2]
    log.info("listening on http://%s:%d (%d threads, queue %d)", host, port, args.threads, args.queue)
    ready = loop.create_task(service.check_ready())
    await stop.wait()

    log.info("stopping: finishing the requests taken (at most %g s)", args.grace)
    server.close()
    if not await service.drain(args.grace):
        log.warning("%d requests unfinished after %g s: stopped", service.taken, args.grace)
    await runner.shutdown()
    await runner.server.shutdown(0)
    await runner.cleanup()
    ready.cancel()
    # At most the page each thread is reading.
    service.pool.shutdown(wait=True, cancel_futures=True)
    log.info("stopped")


def main(argv=None):
    args = build_parser().parse_args(argv)
    logging.basicConfig(level=logging.INFO, format=f"{PROG}: %(message)s", stream=sys.stderr)
    weights = args.weights or default_weights_dir()
    if not os.path.isdir(weights):
        log.error("weights folder not found: %s (run scripts/setup.sh, or choose one with "
                  "--weights or LUMO_WEIGHTS)", weights)
        return 1
    try:
        token = read_token(args.token_file) if args.token_file else None
    except (OSError, ValueError) as error:
        log.error("cannot use the token file: %s", error)
        return 1
    limits = {} if args.max_pixels is None else {"max_pixels": args.max_pixels}
    try:
        engine = OcrEngine(weights, threads=1, **limits)
    except RuntimeError as error:
        log.error("cannot make the engine: %s", error)
        return 1
    try:
        asyncio.run(run(args, engine, token))
    except OSError as error:  # the address is taken, or not ours to listen on
        log.error("cannot listen on %s port %d: %s", args.host, args.port, error.strerror or error)
        return 1
    return 0
