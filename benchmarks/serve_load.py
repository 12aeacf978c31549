"""Load on `lumo serve` over loopback: pages per second and latency at several
numbers of concurrent clients, beside the `lumo --jobs 2` command on the same
pages, the answers past a full queue, and resident memory over many requests.

    /usr/bin/python3 benchmarks/serve_load.py [--count 8] [--requests 16] [--clients 1,2,4,8]
                                              [--rss-requests 2000] [--threads N] [--weights DIR]

Pages: --count typeset A4 pages at 150 dpi, half English and half Vietnamese,
made by benchmarks/throughput.py (into build-bench/throughput_pages). One
service (`--threads`, default the number of cores; queue 8) is started on a
free port of 127.0.0.1 and warmed up on every page; then, for each number of
clients, --requests requests (the pages in turn, each in its language, the
raw file as the body) are sent by that many clients at once, each client
sending its next request when the last is answered. Latency is per request,
from sending to the answer's last byte.

`lumo --jobs 2` reads the same pages in the same run, one run per language:
whole commands with their start-up (what the command's users see), and their
pages per second once started, from the difference with runs of two pages
per language (one for each worker process, so that both load their models).

Past the queue: threads + queue clients each send a page and hold every place;
then one more client sends 20 requests one after the other, each of which
must be answered 503, and 2 x (threads + queue) clients send a page each at
the same moment, whose answers must all be 200 or 503.

RSS: of the service process, after the load above (first) and after
--rss-requests more requests (last), the pages in turn, 4 clients at a time.
"""
import argparse
import http.client
import json
import os
import signal
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("LUMO_BUILD_DIR", ROOT / "build"))
sys.path[:0] = [str(BUILD / "python"), str(ROOT / "python"), str(ROOT / "benchmarks")]

from throughput import make_pages  # noqa: E402

QUEUE = 8
ENVIRONMENT = dict(os.environ, PYTHONPATH=f"{ROOT / 'python'}:{BUILD / 'python'}")


class Service:
    def __init__(self, weights, threads, log):
        self.log = log
        with open(log, "wb") as stream:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "lumo", "serve", "--port", "0", "--weights", weights,
                 "--threads", str(threads), "--queue", str(QUEUE)], stderr=stream, env=ENVIRONMENT)
        deadline = time.monotonic() + 120
        self.port = None
        while self.port is None:
            for line in Path(log).read_text().splitlines():
                if "listening on http://127.0.0.1:" in line:
                    self.port = int(line.split("127.0.0.1:")[1].split()[0])
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"the service did not start:\n{Path(log).read_text()}")
            time.sleep(0.05)
        while self.get("/readyz")[0] != 200:
            if time.monotonic() > deadline:
                raise SystemExit(f"the service is not ready:\n{Path(log).read_text()}")
            time.sleep(0.1)

    def get(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def ocr(self, page):
        """(status, seconds, pages read) of one request for `page` ((bytes, lang))."""
        data, lang = page
        start = time.perf_counter()
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        try:
            connection.request("POST", f"/v1/ocr?lang={lang}", body=data)
            response = connection.getresponse()
            body = response.read()
        finally:
            connection.close()
        seconds = time.perf_counter() - start
        pages = len(json.loads(body).get("pages", [])) if response.status == 200 else 0
        return response.status, seconds, pages

    def metric(self, name):
        text = self.get("/metrics")[1].decode()
        return sum(float(line.split()[-1]) for line in text.splitlines() if line.startswith(name))

    def rss_mb(self):
        status = Path(f"/proc/{self.process.pid}/status").read_text()
        kb = next(int(line.split()[1]) for line in status.splitlines() if line.startswith("VmRSS:"))
        return kb / 1024

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=120)


def run_clients(service, pages, requests, clients):
    """(wall seconds, [(status, seconds, pages)]) of `requests` requests by `clients` clients."""
    jobs = [pages[i % len(pages)] for i in range(requests)]
    start = time.perf_counter()
    with ThreadPoolExecutor(clients) as pool:
        results = list(pool.map(service.ocr, jobs))
    return time.perf_counter() - start, results


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(fraction * len(ordered)) - 1))]


def command_run(weights, paths, per_language=None):
    """(seconds, pages) of `lumo --json --jobs 2` on `paths` ((path, lang)), one run per
    language, on the first `per_language` pages of each (all when None)."""
    start = time.perf_counter()
    pages = 0
    for lang in sorted({lang for _, lang in paths}):
        files = [path for path, page_lang in paths if page_lang == lang][:per_language]
        out = subprocess.run([sys.executable, "-m", "lumo", "--json", "--weights", weights, "--lang", lang,
                              "--jobs", "2", *files], check=True, capture_output=True, env=ENVIRONMENT)
        pages += len(out.stdout.splitlines())
    return time.perf_counter() - start, pages


def past_the_queue(service, page, capacity):
    """Milliseconds of 20 requests sent one by one while every place is held,
    and the statuses of 2 x capacity requests sent at once."""
    with ThreadPoolExecutor(capacity) as holders:
        held = [holders.submit(service.ocr, page) for _ in range(capacity)]
        while service.metric("lumo_requests_in_flight") < capacity:
            time.sleep(0.01)
        refused = [service.ocr(page) for _ in range(20)]
        [future.result() for future in held]
    _, results = run_clients(service, [page], 2 * capacity, 2 * capacity)
    return ([seconds * 1000 for status, seconds, _ in refused if status == 503], len(refused),
            sorted({status for status, _, _ in results}))


def main():
    cores = len(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pages", type=Path, default=ROOT / "build-bench" / "throughput_pages")
    parser.add_argument("--count", type=int, default=8, help="pages (default: 8)")
    parser.add_argument("--requests", type=int, default=16, help="requests per number of clients (default: 16)")
    parser.add_argument("--clients", default="1,2,4,8", help="numbers of concurrent clients (default: 1,2,4,8)")
    parser.add_argument("--rss-requests", type=int, default=2000, help="requests between the RSS figures")
    parser.add_argument("--threads", type=int, default=cores, help=f"the service's --threads (default: {cores})")
    parser.add_argument("--weights", default=str(ROOT / "weights"))
    args = parser.parse_args()

    paths = make_pages(args.pages, args.count)
    pages = [(Path(path).read_bytes(), lang) for path, lang in paths]
    print(f"{len(pages)} pages from {args.pages}; service --threads {args.threads} --queue {QUEUE}; "
          f"load average {os.getloadavg()[0]:.1f}")
    service = Service(args.weights, args.threads, args.pages.parent / "serve_load.log")
    try:
        for page in pages:
            service.ocr(page)

        print("\n| clients | requests | failed | pages/s | p50 s | p95 s | p99 s |")
        print("|---|---|---|---|---|---|---|")
        rows = {}
        for clients in [int(c) for c in args.clients.split(",")]:
            wall, results = run_clients(service, pages, args.requests, clients)
            latencies = [seconds for _, seconds, _ in results]
            failed = sum(status != 200 for status, _, _ in results)
            rows[clients] = (sum(p for _, _, p in results) / wall, percentile(latencies, 0.5),
                             percentile(latencies, 0.95), percentile(latencies, 0.99), failed)
            rate, p50, p95, p99, failed = rows[clients]
            print(f"| {clients} | {len(results)} | {failed} | {rate:.2f} | {p50:.2f} | {p95:.2f} | {p99:.2f} |",
                  flush=True)
        whole_seconds, whole_pages = command_run(args.weights, paths)
        one_seconds, one_pages = command_run(args.weights, paths, 2)
        whole_rate = whole_pages / whole_seconds
        command_rate = (whole_pages - one_pages) / (whole_seconds - one_seconds)
        print(f"| `lumo --jobs 2`, whole commands | {whole_pages} pages | | {whole_rate:.2f} | | | |")
        print(f"| `lumo --jobs 2`, once started | {whole_pages - one_pages} pages | | {command_rate:.2f} | | | |")

        capacity = args.threads + QUEUE
        busy, sent, statuses = past_the_queue(service, pages[0], capacity)
        print(f"\npast the queue: {len(busy)} of {sent} requests answered 503, in at most {max(busy, default=0):.1f} ms "
              f"(median {statistics.median(busy or [0]):.1f} ms); {2 * capacity} clients at once: statuses {statuses}")

        rss_first = service.rss_mb()
        run_clients(service, pages, args.rss_requests, 4)
        rss_last = service.rss_mb()
        print(f"RSS after warm-up {rss_first:.0f} MB, after {args.rss_requests} more requests {rss_last:.0f} MB "
              f"({100 * (rss_last / rss_first - 1):+.1f}%)")

        print("\ngoals:")
        if 4 in rows:
            print(f"- 4 clients at {100 * rows[4][0] / command_rate:.0f}% of `lumo --jobs 2` once started, "
                  f"{100 * rows[4][0] / whole_rate:.0f}% of its whole commands (goal: >= 90%)")
        doubled = rows.get(2 * cores)
        if doubled:
            print(f"- {doubled[4]} failed requests at {2 * cores} clients (goal: 0)")
        print(f"- past the queue only {statuses}, 503 in at most {max(busy, default=0):.1f} ms "
              "(goal: 200/503, < 50 ms)")
        print(f"- RSS {100 * (rss_last / rss_first - 1):+.1f}% over {args.rss_requests} requests (goal: within 10%)")
        if 1 in rows and 2 in rows:
            print(f"- p99 at 2 clients {rows[2][3]:.2f} s = {rows[2][3] / rows[1][1]:.2f} x p50 at 1 client "
                  "(goal: <= 2)")
        print(f"load average {os.getloadavg()[0]:.1f}")
    finally:
        print(f"service exit status {service.stop()}")


if __name__ == "__main__":
    main()
