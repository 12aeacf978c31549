"""Peak memory of reading one long line: a 64-pixel-high strip of words,
10000 to 80000 pixels wide, read in a fresh process per width and language,
whose peak resident memory (as /usr/bin/time -v reports it) is printed. It
must grow at most linearly with the width.

    /usr/bin/python3 benchmarks/line_memory.py [--widths 10000,20000,40000,80000] [--langs en,vi] [--weights DIR]
"""
import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests" / "python")]

from small_inputs import long_line  # noqa: E402

BUILD = Path(os.environ.get("LUMO_BUILD_DIR", ROOT / "build"))
READ = ("import sys, _lumo_core as core\n"
        "records = core.OcrEngine(sys.argv[1], threads=1).extract(sys.argv[2], sys.argv[3])\n"
        "print(len(records), sum(len(text) for text in records))\n")


def peak_mib(weights, image, lang):
    """Peak resident memory of a child that reads `image`, and what it printed."""
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    child = subprocess.Popen([sys.executable, "-c", READ, weights, image, lang], env=env,
                             stdout=subprocess.PIPE, text=True)
    printed = child.stdout.read().strip()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"reading {image} in {lang} failed with status {child.returncode}")
    return usage.ru_maxrss / 1024, printed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--widths", default="10000,20000,40000,80000")
    parser.add_argument("--langs", default="en,vi")
    parser.add_argument("--weights", default=str(ROOT / "weights"))
    args = parser.parse_args()
    print(f"weights {args.weights}; load average {os.getloadavg()[0]:.2f}")
    print(f"{'lang':>4} {'width':>6} {'peak MiB':>9} {'lines':>5} {'characters':>10}")
    with tempfile.TemporaryDirectory() as folder:
        for width in [int(w) for w in args.widths.split(",")]:
            image = os.path.join(folder, f"line{width}.png")
            long_line(image, width)
            for lang in args.langs.split(","):
                mib, printed = peak_mib(args.weights, image, lang)
                lines, characters = printed.split()
                print(f"{lang:>4} {width:>6} {mib:>9.0f} {lines:>5} {characters:>10}")
    print(f"load average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
