"""`lumo serve` as clients see it: a real service on a free loopback port,
spoken to over HTTP, its answers compared with what `lumo.read` gives for the
same files."""
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import cv2
import pytest

import lumo
from lumo.output import format_plain, json_document, to_hocr

from conftest import BUILD, ROOT

pytest.importorskip("aiohttp")
img2pdf = pytest.importorskip("img2pdf")

LONG_PAGES = 24
MAX_PAGES = 30


class Server:
    """A `lumo serve` process on a free port of 127.0.0.1."""

    def __init__(self, tmp_path, weights, *options, ready=True):
        self.log = tmp_path / f"serve-{time.monotonic_ns()}.log"
        environment = dict(os.environ, PYTHONPATH=f"{ROOT / 'python'}:{BUILD / 'python'}")
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "lumo", "serve", "--port", "0", "--weights", str(weights),
                 *options], stderr=log, env=environment)
        self.port = self._port()
        if ready:
            self.wait_ready()

    def _port(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            for line in self.log.read_text().splitlines():
                if "listening on http://127.0.0.1:" in line:
                    return int(line.split("127.0.0.1:")[1].split()[0])
            assert self.process.poll() is None, self.log.read_text()
            time.sleep(0.05)
        raise AssertionError(f"the service did not start: {self.log.read_text()}")

    def wait_ready(self):
        deadline = time.monotonic() + 60
        while self.request("GET", "/readyz")[0] != 200:
            assert time.monotonic() < deadline, self.log.read_text()
            time.sleep(0.05)

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body) of one request on a connection of its own."""
        connection = self.connection()
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def ocr(self, data, query="", headers=None):
        status, headers, body = self.request("POST", "/v1/ocr" + query, data, headers)
        return status, headers, json.loads(body)

    def metric(self, name):
        text = self.request("GET", "/metrics")[2].decode()
        return sum(float(line.split()[-1]) for line in text.splitlines() if line.startswith(name))

    def threads(self):
        status = Path(f"/proc/{self.process.pid}/status").read_text()
        return int(next(line.split()[1] for line in status.splitlines() if line.startswith("Threads:")))

    def settle(self):
        """Waits until no request is in flight and no thread reads."""
        deadline = time.monotonic() + 30
        while self.metric("lumo_requests_in_flight") or self.metric("lumo_threads_busy"):
            assert time.monotonic() < deadline
            time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=60)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """scan.pdf, scan.tiff (three pages reading alpha, beta, gamma), one.png,
    long.pdf (LONG_PAGES pages) and many.pdf (more pages than a request may read)."""
    from conftest import PageImage
    folder = tmp_path_factory.mktemp("files")
    images = [PageImage().bar(20, 40, word).bgr for word in ("alpha", "beta", "gamma")]
    pngs = [cv2.imencode(".png", image)[1].tobytes() for image in images]
    at_72 = img2pdf.get_fixed_dpi_layout_fun((72, 72))
    (folder / "scan.pdf").write_bytes(img2pdf.convert(pngs, layout_fun=at_72))
    assert cv2.imwritemulti(str(folder / "scan.tiff"), images)
    (folder / "one.png").write_bytes(pngs[0])
    (folder / "long.pdf").write_bytes(img2pdf.convert(pngs * (LONG_PAGES // 3), layout_fun=at_72))
    (folder / "many.pdf").write_bytes(img2pdf.convert([pngs[0]] * (MAX_PAGES + 1), layout_fun=at_72))
    return {path.name: path.read_bytes() for path in folder.iterdir()}


@pytest.fixture(scope="module")
def server(tmp_path_factory, contract_weights):
    service = Server(tmp_path_factory.mktemp("serve"), contract_weights, "--threads", "2",
                     "--queue", "16", "--max-body", "1M", "--max-pages", str(MAX_PAGES),
                     "--header-timeout", "1", "--read-timeout", "1")
    yield service
    assert service.stop() == 0


@pytest.fixture(scope="module")
def reader_engine(contract_weights):
    return lumo.OcrEngine(str(contract_weights))


def expected(engine, data, name="-", **options):
    """The page documents `lumo --json` prints for `data`, without their seconds."""
    return [without_seconds(json_document(name, page)) for page in lumo.read(data, engine=engine, **options)]


def without_seconds(document):
    return {key: value for key, value in document.items() if key != "seconds"}


def multipart(name, data, field="file"):
    boundary = "lumo-test-boundary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; filename=\"{name}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


@pytest.mark.parametrize("name, query", [("one.png", "?lang=en"), ("scan.pdf", "?lang=en&dpi=144"),
                                         ("scan.tiff", "?lang=vi&words=true&pages=1,3")])
@pytest.mark.parametrize("as_part", [False, True], ids=["body", "multipart"])
def test_pages_are_the_readers(server, files, reader_engine, name, query, as_part):
    options = dict(part.split("=") for part in query[1:].split("&"))
    read_options = dict(lang=options["lang"], dpi=float(options.get("dpi", 300)),
                        words="words" in options,
                        pages=[int(n) for n in options["pages"].split(",")] if "pages" in options else None)
    body, headers = multipart(name, files[name]) if as_part else (files[name], {})
    status, _, answer = server.ocr(body, query, headers)
    assert status == 200
    want = expected(reader_engine, files[name], name if as_part else "-", **read_options)
    assert [without_seconds(page) for page in answer["pages"]] == want
    assert all(page["records"] for page in want)


@pytest.mark.parametrize("form", ["text", "hocr"])
def test_text_and_hocr_are_the_outputs_of_the_read_pages(server, files, reader_engine, form):
    body, headers = multipart("scan.pdf", files["scan.pdf"])
    status, answer_headers, answer = server.request("POST", f"/v1/ocr?lang=en&format={form}", body, headers)
    assert status == 200
    pages = list(lumo.read(files["scan.pdf"], lang="en", engine=reader_engine, words=form == "hocr"))
    want = (to_hocr(pages, "en", "scan.pdf") if form == "hocr"
            else "".join(format_plain("scan.pdf", page.records, page.number) for page in pages))
    assert answer.decode() == want
    assert answer_headers["Content-Type"].startswith("application/xhtml+xml" if form == "hocr" else "text/plain")


def stream(server, data, query="?lang=en&dpi=150"):
    """An NDJSON request's response, its headers read."""
    connection = server.connection()
    connection.request("POST", "/v1/ocr" + query, body=data, headers={"Accept": "application/x-ndjson"})
    response = connection.getresponse()
    assert response.status == 200
    assert response.headers["Content-Type"] == "application/x-ndjson"
    return connection, response


def test_ndjson_pages_arrive_one_by_one(server, files, reader_engine):
    before = server.metric('lumo_pages_total{outcome="ok"}')
    connection, response = stream(server, files["long.pdf"])
    first = json.loads(response.readline())
    read_so_far = server.metric('lumo_pages_total{outcome="ok"}') - before
    rest = [json.loads(line) for line in response.read().splitlines()]
    connection.close()
    assert read_so_far < LONG_PAGES  # the first page came before the last was read
    assert [without_seconds(page) for page in [first] + rest] == expected(reader_engine, files["long.pdf"],
                                                                           lang="en", dpi=150)


def png_header(width, height):
    """A PNG file whose header tells a size and whose pixels are missing."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b""))


def locked_pdf(files):
    import io
    pikepdf = pytest.importorskip("pikepdf")
    out = io.BytesIO()
    with pikepdf.open(io.BytesIO(files["scan.pdf"])) as pdf:
        pdf.save(out, encryption=pikepdf.Encryption(owner="o", user="u"))
    return out.getvalue()


def chunked(data):
    yield from (data[i:i + 4096] for i in range(0, len(data), 4096))


ERRORS = [
    # (what, method, path, body, status, code)
    ("unknown language", "POST", "/v1/ocr?lang=xx", "one.png", 400, "unknown_language"),
    ("page list", "POST", "/v1/ocr?pages=0-2", "scan.pdf", 400, "bad_parameter"),
    ("resolution", "POST", "/v1/ocr?dpi=5", "scan.pdf", 400, "bad_parameter"),
    ("format", "POST", "/v1/ocr?format=pdf", "one.png", 400, "bad_parameter"),
    ("words", "POST", "/v1/ocr?words=maybe", "one.png", 400, "bad_parameter"),
    ("unknown parameter", "POST", "/v1/ocr?path=/etc/passwd", "one.png", 400, "bad_parameter"),
    ("no file", "POST", "/v1/ocr", b"", 400, "missing_file"),
    ("multipart without a file part", "POST", "/v1/ocr", "no-file-part", 400, "missing_file"),
    ("multipart without a boundary", "POST", "/v1/ocr", "no-boundary", 400, "bad_body"),
    ("multipart of another boundary", "POST", "/v1/ocr", "other-boundary", 400, "bad_body"),
    ("body over the limit", "POST", "/v1/ocr", b"\0" * (1 << 20 | 1), 413, "body_too_large"),
    ("chunked body over the limit", "POST", "/v1/ocr", "chunked-large", 413, "body_too_large"),
    ("image over max_pixels", "POST", "/v1/ocr", png_header(20000, 20000), 413, "image_too_large"),
    ("more pages asked for", "POST", f"/v1/ocr?pages=1-{MAX_PAGES + 1}", "scan.pdf", 413, "too_many_pages"),
    ("document of more pages", "POST", "/v1/ocr?dpi=20", "many.pdf", 413, "too_many_pages"),
    ("GIF", "POST", "/v1/ocr", b"GIF89a\x01\x00\x01\x00\x00\x00\x00;", 415, "unsupported_format"),
    ("HEIC", "POST", "/v1/ocr", b"\0\0\0\x18ftypheic\0\0\0\0mif1heic" + b"\0" * 64, 415, "unsupported_format"),
    ("damaged PNG", "POST", "/v1/ocr", b"\x89PNG\r\n\x1a\n" + b"\0" * 100, 422, "unreadable_file"),
    ("damaged PDF", "POST", "/v1/ocr", b"%PDF-1.4\nnot really\n", 422, "unreadable_file"),
    ("locked PDF", "POST", "/v1/ocr", "locked", 422, "unreadable_file"),
    ("unknown path", "GET", "/v1/nothing", None, 404, "not_found"),
    ("wrong method", "GET", "/v1/ocr", None, 405, "method_not_allowed"),
]


@pytest.mark.parametrize("what, method, path, body, status, code", ERRORS, ids=[e[0] for e in ERRORS])
def test_each_error_has_its_status(server, files, what, method, path, body, status, code):
    headers = {}
    if body == "locked":
        body = locked_pdf(files)
    elif body == "no-file-part":
        body, headers = multipart("one.png", files["one.png"], field="picture")
    elif body in ("no-boundary", "other-boundary"):
        boundary = "" if body == "no-boundary" else "; boundary=another"
        body, headers = multipart("one.png", files["one.png"])
        headers["Content-Type"] = "multipart/form-data" + boundary
    elif body == "chunked-large":
        body = chunked(b"\0" * (1 << 20 | 1))  # no length: http.client sends it in chunks
    elif isinstance(body, str):
        body = files[body]
    answer_status, _, answer = server.request(method, path, body, headers)
    assert (answer_status, json.loads(answer)["error"]["code"]) == (status, code)
    assert json.loads(answer)["error"]["message"]
    assert server.request("GET", "/healthz")[0] == 200  # and the service goes on


def test_a_page_that_fails_leaves_the_others(server, files):
    status, headers, answer = server.ocr(files["scan.pdf"], "?lang=en&pages=2,5")
    assert status == 200
    assert [page.get("error") for page in answer["pages"]] == [None, "no page 5: the document has 3"]
    assert answer["pages"][0]["records"][0]["text"] == "beta"
    assert headers["Lumo-Failed-Pages"] == "5"


def test_slow_clients_are_cut_off(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as silent:
        silent.sendall(b"POST /v1/ocr HTTP/1.1\r\nHost: x\r\n")  # headers never finished
        start = time.monotonic()
        assert silent.recv(100) == b""
        assert time.monotonic() - start < 5
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as slow:
        slow.sendall(b"POST /v1/ocr HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + b"\0" * 10)
        response = http.client.HTTPResponse(slow)
        response.begin()
        assert (response.status, json.loads(response.read())["error"]["code"]) == (408, "timeout")


def test_sixteen_clients_at_once_get_what_one_gets(server, files):
    requests = [("one.png", "?lang=en"), ("scan.pdf", "?lang=en&dpi=100"), ("scan.tiff", "?lang=vi&words=1"),
                ("scan.pdf", "?lang=en&pages=3,1&dpi=100")] * 4

    def ask(request):
        name, query = request
        status, _, answer = server.ocr(files[name], query)
        return status, [without_seconds(page) for page in answer["pages"]]
    serial = [ask(request) for request in requests]
    with ThreadPoolExecutor(len(requests)) as clients:
        together = list(clients.map(ask, requests))
    assert together == serial
    assert all(status == 200 for status, _ in serial)


def test_clients_that_go_away_leave_nothing_running(server, files):
    with ThreadPoolExecutor(4) as clients:  # the pool's threads are all started
        list(clients.map(lambda _: server.ocr(files["one.png"], "?lang=en"), range(4)))
    server.settle()
    threads = server.threads()
    disconnected = server.metric('lumo_requests_total{outcome="disconnected"}')
    read_before = server.metric('lumo_pages_total{outcome="ok"}')

    with socket.create_connection(("127.0.0.1", server.port)) as upload:  # mid-upload
        upload.sendall(b"POST /v1/ocr HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"
                       + files["scan.pdf"][:1000])
        time.sleep(0.2)
    connection, response = stream(server, files["long.pdf"])  # mid-document
    response.readline()
    connection.sock.shutdown(socket.SHUT_RDWR)
    connection.close()

    server.settle()
    assert server.metric('lumo_requests_total{outcome="disconnected"}') - disconnected == 2
    assert server.metric('lumo_pages_total{outcome="ok"}') - read_before < LONG_PAGES
    assert server.threads() == threads
    assert server.ocr(files["one.png"], "?lang=en")[0] == 200


def test_a_full_queue_answers_503_at_once(tmp_path, contract_weights, files):
    server = Server(tmp_path, contract_weights, "--threads", "1", "--queue", "0")
    try:
        connection, response = stream(server, files["long.pdf"])
        response.readline()
        status, headers, answer = server.ocr(files["one.png"], "?lang=en")
        assert (status, answer["error"]["code"]) == (503, "busy")
        assert int(headers["Retry-After"]) > 0
        assert len(response.read().splitlines()) == LONG_PAGES - 1  # the one taken goes on
        connection.close()
        assert server.ocr(files["one.png"], "?lang=en")[0] == 200
    finally:
        assert server.stop() == 0


def test_sigterm_lets_the_request_in_flight_finish(tmp_path, contract_weights, files):
    server = Server(tmp_path, contract_weights, "--threads", "1", "--grace", "60")
    connection, response = stream(server, files["long.pdf"])
    response.readline()
    server.process.send_signal(signal.SIGTERM)
    rest = response.read().splitlines()
    connection.close()
    assert len(rest) == LONG_PAGES - 1
    assert all("records" in json.loads(line) for line in rest)
    assert server.process.wait(timeout=60) == 0
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", server.port), timeout=5)


def test_the_token(tmp_path, contract_weights, files):
    token_file = tmp_path / "token"
    token_file.write_text("s3cret-token\n")
    server = Server(tmp_path, contract_weights, "--token-file", str(token_file))
    try:
        for headers, status in [({}, 401), ({"Authorization": "Bearer wrong"}, 401),
                                ({"Authorization": "Basic s3cret-token"}, 401),
                                ({"Authorization": "Bearer s3cret-token"}, 200)]:
            assert server.request("GET", "/v1/languages", headers=headers)[0] == status
            assert server.request("GET", "/metrics", headers=headers)[0] == status
            assert server.ocr(files["one.png"], "?lang=en", headers)[0] == status
        assert server.request("GET", "/healthz")[0] == 200
        status, headers, answer = server.request("POST", "/v1/ocr", files["one.png"])
        assert (status, json.loads(answer)["error"]["code"]) == (401, "unauthorized")
        assert headers["WWW-Authenticate"].startswith("Bearer")
    finally:
        assert server.stop() == 0


def test_languages_and_metrics(server, files):
    status, _, answer = server.request("GET", "/v1/languages")
    assert json.loads(answer) == {"languages": lumo.languages()}
    server.ocr(files["one.png"], "?lang=en")
    text = server.request("GET", "/metrics")[2].decode()
    for name in ('lumo_requests_total{outcome="ok"}', 'lumo_pages_total{outcome="ok"}',
                 "lumo_request_seconds_bucket", "lumo_requests_in_flight", "lumo_queue_length"):
        assert name in text



def test_models_that_cannot_be_read(tmp_path, contract_weights, files):
    weights = tmp_path / "weights"
    shutil.copytree(contract_weights, weights)
    (weights / "recognition.onnx").write_bytes(b"not a model")
    server = Server(tmp_path, weights, ready=False)
    try:
        deadline = time.monotonic() + 60
        while (answer := server.request("GET", "/readyz"))[2] and b"starting" in answer[2]:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert (answer[0], json.loads(answer[2])["error"]["code"]) == (503, "not_ready")
        assert str(weights) not in answer[2].decode()  # an open probe tells no path
        assert server.request("GET", "/healthz")[0] == 200
        status, _, answer = server.ocr(files["one.png"], "?lang=en")
        assert (status, answer["error"]["code"]) == (500, "model_error")
        assert str(weights) not in answer["error"]["message"]
        assert server.ocr(files["one.png"], "?lang=vi")[0] == 200  # what can be read still is
    finally:
        assert server.stop() == 0
