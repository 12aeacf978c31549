"""Pages per second on typeset A4 pages, English and Vietnamese, through
(a) one engine in one thread, (b) one engine shared by 2 threads, (c) two
processes with an engine each (as `lumo --jobs 2` runs them), each with the
ONNX Runtime thread counts given (--threads; 0 is the runtime's default, one
per core), and the `lumo --jobs N` command as a whole.

    /usr/bin/python3 benchmarks/throughput.py [--pages DIR] [--count 10] [--rounds 3]
                                               [--threads 0,1] [--weights DIR] [--no-cli]

Pages: --count pages (half English, half Vietnamese) of about 30 lines each,
rendered with PIL in DejaVu Sans / Serif at 20-26 px on 1240 x 1754 pixels
(A4 at 150 dpi), written to --pages (default build-bench/throughput_pages)
unless already there. Engines load their models on one page per language
before the clock starts; the command-line rows include the command's own
start-up and model loading.

Every configuration runs once per round, the configurations in turn, so that
a change of load affects them alike; figures are medians over rounds. CPU is
user + system time over wall time (at most 2.0 on 2 cores): a configuration
whose threads outnumber the cores shows it in "involuntary switches", the
times the kernel took a core from a running thread.
"""
import argparse
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from multiprocessing import get_context
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(Path(os.environ.get("LUMO_BUILD_DIR", ROOT / "build")) / "python"), str(ROOT / "benchmarks")]

import _lumo_core as core  # noqa: E402
from make_vi_lines import SENTENCES as VIETNAMESE  # noqa: E402

ENGLISH = [
    "The committee will meet again on Thursday at 10 a.m.",
    "Please return the signed form before the end of May.",
    "Our new office is on the third floor of building B.",
    "Prices rose by 4.5% over the last twelve months.",
    "The train to the airport leaves every 15 minutes.",
    "Water the plants twice a week during the summer.",
    "She finished the report and sent it to her manager.",
    "Total amount due: $1,284.60 (including taxes).",
    "The museum is closed on public holidays and Mondays.",
    "Turn left at the second traffic light after the bridge.",
    "He has lived in the same small town all his life.",
    "Backups run every night and are kept for 30 days.",
    "Invoice number 2026-0417 was paid on 3 March.",
    "Children under twelve must be with an adult.",
    "The results of the survey will be published online.",
    "A light rain is expected in the north this evening.",
]
FONTS = ["/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"]
PAGE = (1240, 1754)


def render_page(sentences, rng):
    page = Image.new("RGB", PAGE, "white")
    draw = ImageDraw.Draw(page)
    size = rng.randint(20, 26)
    font = ImageFont.truetype(rng.choice(FONTS), size)
    y = 120
    while y < PAGE[1] - 120:
        draw.text((110, y), rng.choice(sentences), fill=(20, 20, 20), font=font)
        y += int(size * 1.9) if rng.random() > 0.15 else int(size * 3.5)  # now and then a paragraph break
    return page


def make_pages(folder, count):
    folder.mkdir(parents=True, exist_ok=True)
    rng = random.Random(7)
    pages = []
    for i in range(count):
        lang = "en" if i % 2 == 0 else "vi"
        path = folder / lang / f"page_{i:02d}.png"
        if not path.exists():
            path.parent.mkdir(exist_ok=True)
            render_page(ENGLISH if lang == "en" else VIETNAMESE, rng).save(path)
        pages.append((str(path), lang))
    return pages


# --- the configurations ------------------------------------------------------

_engine = None


def _start_worker(weights, threads, warm_up):
    global _engine
    _engine = core.OcrEngine(weights, threads=threads)
    for path, lang in warm_up:
        _engine.extract(path, lang)


def _pid_after(seconds):
    time.sleep(seconds)
    return os.getpid()


def _read(job):
    return len(_engine.extract(*job))


def warm_engine(weights, threads, warm_up):
    engine = core.OcrEngine(weights, threads=threads)
    for path, lang in warm_up:
        engine.extract(path, lang)
    return engine


def usage(pids):
    """CPU seconds and involuntary context switches so far of this process,
    its ended children and the live processes `pids`."""
    cpu = switches = 0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        own = resource.getrusage(who)
        cpu += own.ru_utime + own.ru_stime
        switches += own.ru_nivcsw
    for pid in pids:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        cpu += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        with open(f"/proc/{pid}/status") as status:
            switches += next(int(line.split()[1]) for line in status if line.startswith("nonvoluntary_ctxt_switches"))
    return cpu, switches


def measured(run, pids):
    """Runs `run()` (which returns the number of lines read) and returns
    (seconds, lines, cpu seconds, involuntary switches)."""
    cpu0, switches0 = usage(pids)
    start = time.perf_counter()
    lines = run()
    seconds = time.perf_counter() - start
    cpu1, switches1 = usage(pids)
    return seconds, lines, cpu1 - cpu0, switches1 - switches0


def configurations(weights, pages, threads_list, warm_up, cli):
    """(name, threads, setup) where setup() returns (run, close, worker pids)."""
    configs = []
    for threads in threads_list:
        def one_thread(threads=threads):
            engine = warm_engine(weights, threads, warm_up)
            return (lambda: sum(len(engine.extract(p, lang)) for p, lang in pages)), (lambda: None), ()

        def two_threads(threads=threads):
            engine = warm_engine(weights, threads, warm_up)
            pool = ThreadPoolExecutor(max_workers=2)
            return (lambda: sum(pool.map(lambda job: len(engine.extract(*job)), pages))), pool.shutdown, ()

        def two_processes(threads=threads):
            pool = ProcessPoolExecutor(max_workers=2, mp_context=get_context("forkserver"),
                                       initializer=_start_worker, initargs=(weights, threads, warm_up))
            # Both workers started and warmed before the clock starts (a task runs after its initializer).
            started = set()
            while len(started) < 2:
                started |= set(pool.map(_pid_after, [0.2, 0.2]))
            return (lambda: sum(pool.map(_read, pages))), pool.shutdown, started

        configs += [("(a) one engine, one thread", threads, one_thread),
                    ("(b) one engine, two threads", threads, two_threads),
                    ("(c) two processes", threads, two_processes)]
    if cli:
        folders = sorted({(str(Path(p).parent), lang) for p, lang in pages})

        def command(jobs):
            def run():
                lines = 0
                for folder, lang in folders:
                    out = subprocess.run([sys.executable, "-m", "lumo", "--json", "--weights", weights, "--lang",
                                          lang, "--jobs", str(jobs), folder], check=True, capture_output=True,
                                         env=dict(os.environ, PYTHONPATH=f"{ROOT / 'python'}:{sys.path[0]}"))
                    documents = [json.loads(page) for page in out.stdout.decode().splitlines()]
                    lines += sum(len(document.get("records", [])) for document in documents)
                return lines
            return lambda: (run, lambda: None, ())

        configs += [("lumo --jobs 1 (whole command)", None, command(1)),
                    ("lumo --jobs 2 (whole command)", None, command(2))]
    return configs


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pages", default=str(ROOT / "build-bench" / "throughput_pages"))
    parser.add_argument("--count", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", default="0,1", help="ONNX Runtime threads per run, comma-separated")
    parser.add_argument("--weights", default=str(ROOT / "weights"))
    parser.add_argument("--no-cli", action="store_true", help="leave out the lumo command rows")
    args = parser.parse_args()

    pages = make_pages(Path(args.pages), args.count)
    warm_up = [next(p for p in pages if p[1] == lang) for lang in ("en", "vi")]
    threads_list = [int(t) for t in args.threads.split(",")]
    configs = configurations(args.weights, pages, threads_list, warm_up, not args.no_cli)
    print(f"{len(pages)} pages ({PAGE[0]} x {PAGE[1]}) in {args.pages}, weights {args.weights}")
    print(f"machine: {os.cpu_count()} CPUs, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")

    results = {i: [] for i in range(len(configs))}
    lines_read = {}
    for round_number in range(args.rounds):
        for i, (name, threads, setup) in enumerate(configs):
            run, close, pids = setup()
            seconds, lines, cpu, switches = measured(run, pids)
            close()
            results[i].append((seconds, cpu, switches))
            lines_read.setdefault(i, lines)
            print(f"  round {round_number + 1}: {name}, threads {threads}: {len(pages) / seconds:.3f} pages/s",
                  flush=True)

    print(f"\nmedians over {args.rounds} rounds")
    header = (f"{'configuration':32} {'threads':>7} {'lines':>6} {'pages/s':>8} {'s/page':>7} {'CPU':>5} "
              f"{'invol. switches':>16}")
    print(header + "\n" + "-" * len(header))
    for i, (name, threads, _) in enumerate(configs):
        seconds = statistics.median(r[0] for r in results[i])
        cpu = statistics.median(r[1] / r[0] for r in results[i])
        switches = statistics.median(r[2] for r in results[i])
        label = "default" if threads == 0 else "-" if threads is None else str(threads)
        print(f"{name:32} {label:>7} {lines_read[i]:6} {len(pages) / seconds:8.3f} {seconds / len(pages):7.2f} {cpu:5.2f} "
              f"{switches:16.0f}")
    print(f"\nload average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
