"""How soon the `lumo` command's output reaches a pipe: seconds from the
start to the first line and to the end, for a PDF of --pages copies of
samples/sample_en.png, read with --json into a pipe, with --jobs 1 and
--jobs 2 (the document and one image, so that the workers are used).

    /usr/bin/python3 benchmarks/first_page.py [--pages 6] [--dpi 150] [--rounds 3]
                                               [--launcher scripts/lumo] [--weights DIR]

Each configuration runs once per round, in turn; figures are medians over
rounds, with the load average before and after, since the command's own
start-up and model loading are in every figure. Give another checkout's
--launcher to compare with it under the same load.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SAMPLE = ROOT / "samples" / "sample_en.png"


def timed(argv, cwd, env):
    """Seconds to the first line of standard output and to the command's end."""
    start = time.monotonic()
    process = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    process.stdout.readline()
    first = time.monotonic() - start
    process.stdout.read()
    if process.wait() != 0:
        raise SystemExit(f"{' '.join(argv)} failed with status {process.returncode}")
    return first, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pages", type=int, default=6)
    parser.add_argument("--dpi", type=float, default=150)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--launcher", default=str(ROOT / "scripts" / "lumo"))
    parser.add_argument("--weights", default=str(ROOT / "weights"))
    args = parser.parse_args()
    import img2pdf

    with tempfile.TemporaryDirectory() as folder:
        Path(folder, "doc.pdf").write_bytes(img2pdf.convert([str(SAMPLE)] * args.pages))
        os.symlink(SAMPLE, Path(folder, "one.png"))
        env = {**os.environ, "LUMO_WEIGHTS": os.path.abspath(args.weights)}
        env.pop("PYTHONUNBUFFERED", None)
        configurations = {
            "--jobs 1": ["--jobs", "1", "doc.pdf"],
            "--jobs 2": ["--jobs", "2", "doc.pdf", "one.png"],
        }
        figures = {name: [] for name in configurations}
        print(f"load average before: {os.getloadavg()[0]:.2f}")
        for _ in range(args.rounds):
            for name, options in configurations.items():
                argv = [args.launcher, "--json", "--lang", "en", "--dpi", f"{args.dpi:g}", *options]
                figures[name].append(timed(argv, folder, env))
        print(f"load average after: {os.getloadavg()[0]:.2f}")
    print(f"{args.launcher}, a PDF of {args.pages} pages at {args.dpi:g} dpi, medians of {args.rounds} rounds")
    print(f"{'':10} {'first line (s)':>15} {'end (s)':>8}")
    for name, runs in figures.items():
        first = statistics.median(run[0] for run in runs)
        end = statistics.median(run[1] for run in runs)
        print(f"{name:10} {first:15.2f} {end:8.2f}")


if __name__ == "__main__":
    sys.exit(main())
