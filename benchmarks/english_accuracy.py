#!/usr/bin/python3
"""English accuracy and speed of LUMO against Tesseract on typeset pages.

    /usr/bin/python3 benchmarks/english_accuracy.py [--pages N] [--dpi D] [--weights DIR]
                                                   [--man PAGE ...] [--keep DIR]

Typesets manual pages to PDF with groff (man -Tpdf, no hyphenation or
justification), renders their first pages with pdftoppm, takes each page's
text from pdftotext -layout, and prints for LUMO's extract(..., lang="en")
and for tesseract (eng) the character error rate and the seconds per page.

CER is the edit distance between an engine's text and the page's text over the
page's length, both read line by line, with typographic dashes and quotes
folded to ASCII and every run of white space made one space. "CER no spaces"
drops the spaces instead. LUMO's time leaves out loading its models (a first
untimed run); Tesseract's is the whole command per page.

Missing Debian packages (groff, poppler-utils, tesseract-ocr) are installed
first. The engine module is taken from build/python.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from scoring import edit_distance, normalize

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGES = {"groff": "gropdf", "poppler-utils": "pdftoppm", "tesseract-ocr": "tesseract"}
# Pages of packages every Debian system has.
DEFAULT_MAN = ["ls", "cp", "sort", "grep", "sed", "find", "tar", "date"]


def install_packages():
    missing = [p for p in PACKAGES if shutil.which(PACKAGES[p]) is None]
    if not missing:
        return
    print(f"installing {' '.join(missing)}", file=sys.stderr)
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    subprocess.run(sudo + ["apt-get", "-o", "DPkg::Lock::Timeout=900", "install", "-y", "-q", *missing],
                   check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
                   stdout=subprocess.DEVNULL)


def render_pages(names, pages_per_doc, dpi, work):
    """Yields (label, png path, true text) for the first pages of each manual page."""
    env = dict(os.environ, MANPAGER="cat", PAGER="cat", LANG="C.UTF-8")
    for name in names:
        pdf = os.path.join(work, f"{name}.pdf")
        with open(pdf, "wb") as f:
            done = subprocess.run(["man", "--nh", "--nj", "-Tpdf", name], stdout=f, stderr=subprocess.DEVNULL,
                                  env=env)
        if done.returncode != 0 or os.path.getsize(pdf) == 0:
            print(f"no manual page {name}, skipped", file=sys.stderr)
            continue
        info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, check=True).stdout
        count = int(next(line.split()[1] for line in info.splitlines() if line.startswith("Pages:")))
        for page in range(1, min(count, pages_per_doc) + 1):
            prefix = os.path.join(work, f"{name}-{page}")
            subprocess.run(["pdftoppm", "-r", str(dpi), "-f", str(page), "-l", str(page), "-png",
                            "-singlefile", pdf, prefix], check=True)
            text = subprocess.run(["pdftotext", "-layout", "-f", str(page), "-l", str(page), pdf, "-"],
                                  capture_output=True, text=True, check=True).stdout
            yield f"{name}({page})", prefix + ".png", text


def run_tesseract(png):
    return subprocess.run(["tesseract", png, "-", "-l", "eng"], capture_output=True, text=True,
                          check=True).stdout


def load_engine(weights):
    sys.path.insert(0, os.path.join(ROOT, "build", "python"))
    import _lumo_core
    return _lumo_core.OcrEngine(weights)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pages", type=int, default=1, help="pages per manual page (default 1)")
    parser.add_argument("--dpi", type=int, default=150, help="rendering resolution (default 150)")
    parser.add_argument("--weights", default=os.path.join(ROOT, "weights"))
    parser.add_argument("--man", nargs="+", default=DEFAULT_MAN, help="manual pages to typeset")
    parser.add_argument("--keep", help="keep pages, texts and readings in this folder")
    args = parser.parse_args()

    install_packages()
    engine = load_engine(args.weights)
    work = args.keep or tempfile.mkdtemp(prefix="lumo-accuracy-")
    os.makedirs(work, exist_ok=True)

    totals = {e: {"errors": 0, "errors_ns": 0, "chars": 0, "chars_ns": 0, "seconds": 0.0}
              for e in ("lumo", "tesseract")}
    warmed = False
    print(f"{'page':<12} {'chars':>6}  {'LUMO CER':>9} {'s':>6}  {'Tesseract CER':>13} {'s':>6}")
    pages = 0
    try:
        for label, png, truth in render_pages(args.man, args.pages, args.dpi, work):
            if not warmed:
                engine.extract(png, lang="en")
                warmed = True
            start = time.perf_counter()
            lumo = "\n".join(engine.extract(png, lang="en"))
            lumo_seconds = time.perf_counter() - start
            start = time.perf_counter()
            tess = run_tesseract(png)
            tess_seconds = time.perf_counter() - start
            if args.keep:
                for suffix, text in (("truth", truth), ("lumo", lumo), ("tesseract", tess)):
                    with open(png[:-4] + f".{suffix}.txt", "w", encoding="utf-8") as f:
                        f.write(text)

            reference, reference_ns = normalize(truth), normalize(truth, spaces=False)
            row = [f"{label:<12} {len(reference):>6}"]
            for engine_name, text, seconds in (("lumo", lumo, lumo_seconds), ("tesseract", tess, tess_seconds)):
                t = totals[engine_name]
                errors = edit_distance(normalize(text), reference)
                t["errors"] += errors
                t["errors_ns"] += edit_distance(normalize(text, spaces=False), reference_ns)
                t["chars"] += len(reference)
                t["chars_ns"] += len(reference_ns)
                t["seconds"] += seconds
                width = 9 if engine_name == "lumo" else 13
                row.append(f"{errors / max(1, len(reference)):>{width}.2%} {seconds:>6.2f}")
            print("  ".join(row), flush=True)
            pages += 1
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    if pages == 0:
        raise SystemExit("no pages rendered")

    print(f"\n{pages} pages at {args.dpi} dpi, {totals['lumo']['chars']} characters")
    print(f"{'engine':<10} {'CER':>7} {'CER no spaces':>14} {'s/page':>7}")
    for engine_name, t in totals.items():
        print(f"{engine_name:<10} {t['errors'] / t['chars']:>7.2%} {t['errors_ns'] / t['chars_ns']:>14.2%} "
              f"{t['seconds'] / pages:>7.2f}")


if __name__ == "__main__":
    main()
