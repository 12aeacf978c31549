#!/usr/bin/python3
"""PDF benchmark: scanned-style PDFs read page by page, per rendering resolution; and
the searchable PDF that OCRmyPDF makes with LUMO or with Tesseract.

    /usr/bin/python3 benchmarks/pdf_pages.py dpi [--pages N] [--dpis 150,200,300] [--lang vi,en]
    /usr/bin/python3 benchmarks/pdf_pages.py make-long OUT.pdf [--pages N] [--lang vi]
    /usr/bin/python3 benchmarks/pdf_pages.py read PDF [--lang vi] [--dpi D]
    /usr/bin/python3 benchmarks/pdf_pages.py ocrmypdf [--pages N] [--lang vi,en] [--engines lumo,tesseract]

Pages are the page benchmark's A4 layouts (page_render.py, texts of page_texts.py),
drawn at 300 dpi and degraded as a scan (turned up to 1.5 degrees, blurred, noisy,
JPEG), one image per page of an image-only PDF (img2pdf, 300 dpi), made under
build-bench/pdf/. Figures:
- dpi: page CER (the whole text in reading order against the truth, as pages.py
  counts it) and seconds per page (rendering and reading) per resolution;
- make-long / read: a PDF of N pages (the first pages repeated) and one pass over
  it, printing seconds per page; run `read` under `/usr/bin/time -v` for the peak
  memory of reading (making the PDF is kept out of it);
- ocrmypdf: `ocrmypdf -l vie|eng` with `--plugin lumo.ocrmypdf` and with Tesseract,
  then `pdftotext` of the output against the truth: page CER and seconds per page.
Timings on a shared machine are noisy; the load average is printed.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

import img2pdf
from PIL import Image

import page_render
import page_texts
from scoring import edit_distance, normalize

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CACHE = os.path.join(ROOT, "build-bench", "pdf")
SEED = 7
SCAN_DPI = 300
OCRMYPDF_LANG = {"vi": "vie", "en": "eng"}


def import_lumo():
    for entry in (os.path.join(ROOT, "build", "python"), os.path.join(ROOT, "python")):
        if entry not in sys.path:
            sys.path.insert(0, entry)


def scanned_pages(lang, count):
    """(JPEG bytes, truth text) of `count` pages, made once and kept in the cache."""
    folder = os.path.join(CACHE, lang)
    os.makedirs(folder, exist_ok=True)
    passages = None
    pages = []
    for index in range(count):
        image_path = os.path.join(folder, f"page{index:02d}.jpg")
        truth_path = image_path + ".txt"
        if not os.path.exists(truth_path):
            passages = passages or page_texts.passages(lang)
            placed = page_render.layout_page(lang, index, SEED, passages)
            scale = SCAN_DPI // 150
            image, lines = page_render.render_page(placed, scale, random.Random(f"{SEED}/{lang}/paper/{index}"))
            image, lines, quality = page_render.degrade(image, lines, random.Random(f"{SEED}/{lang}/scan/{index}"),
                                                        scale)
            Image.fromarray(image).save(image_path, format="JPEG", quality=quality, dpi=(SCAN_DPI, SCAN_DPI))
            with open(truth_path, "w", encoding="utf-8") as f:
                f.write("\n".join(line["text"] for line in lines))
        with open(image_path, "rb") as f, open(truth_path, encoding="utf-8") as t:
            pages.append((f.read(), t.read()))
    return pages


def write_pdf(path, images):
    with open(path, "wb") as f:
        f.write(img2pdf.convert(images))


def page_cer(found, truth):
    found, truth = normalize(found), normalize(truth)
    return edit_distance(found, truth) / max(1, len(truth))


def load_average():
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def measure_dpi(args):
    import_lumo()
    import lumo
    from lumo.documents import read_document
    engine = lumo.OcrEngine(lumo.default_weights_dir())
    print(f"load average {load_average()}")
    print("| lang | dpi | page CER | seconds per page |")
    print("|---|---|---|---|")
    for lang in args.lang.split(","):
        pages = scanned_pages(lang, args.pages)
        path = os.path.join(CACHE, f"{lang}-{args.pages}.pdf")
        write_pdf(path, [image for image, _ in pages])
        next(read_document(engine, path, lang=lang, pages=[1], dpi=150))  # loads the models
        for dpi in (float(d) for d in args.dpis.split(",")):
            errors = length = 0
            start = time.perf_counter()
            for page, (_, truth) in zip(read_document(engine, path, lang=lang, dpi=dpi), pages):
                found = " ".join(r["text"] for r in page.records)
                errors += edit_distance(normalize(found), normalize(truth))
                length += len(normalize(truth))
            seconds = (time.perf_counter() - start) / len(pages)
            print(f"| {lang} | {dpi:g} | {100 * errors / length:.2f}% | {seconds:.2f} |", flush=True)


def make_long(args):
    pages = scanned_pages(args.lang, min(args.pages, 8))
    write_pdf(args.out, [pages[i % len(pages)][0] for i in range(args.pages)])
    print(f"{args.out}: {args.pages} pages")


def read_long(args):
    import_lumo()
    import lumo
    from lumo.documents import read_document
    engine = lumo.OcrEngine(lumo.default_weights_dir())
    start = time.perf_counter()
    count = failed = 0
    for page in read_document(engine, args.pdf, lang=args.lang, dpi=args.dpi):
        count += 1
        failed += page.error is not None
    seconds = time.perf_counter() - start
    print(f"{count} pages ({failed} failed) in {seconds:.1f} s: {seconds / max(1, count):.2f} s per page, "
          f"load average {load_average()}")


def run_ocrmypdf(engine, source, out, lang):
    command = ["ocrmypdf", "-q", "-l", OCRMYPDF_LANG[lang], "--output-type", "pdf", source, out]
    env = dict(os.environ)
    if engine == "lumo":
        command[1:1] = ["--plugin", "lumo.ocrmypdf"]
        env["PYTHONPATH"] = os.pathsep.join([os.path.join(ROOT, "python"), os.path.join(ROOT, "build", "python")])
    start = time.perf_counter()
    subprocess.run(command, check=True, env=env)
    return time.perf_counter() - start


def measure_ocrmypdf(args):
    print(f"load average {load_average()}")
    print("| lang | engine | page CER (pdftotext) | seconds per page |")
    print("|---|---|---|---|")
    for lang in args.lang.split(","):
        pages = scanned_pages(lang, args.pages)
        with tempfile.TemporaryDirectory() as work:
            source = os.path.join(work, "scan.pdf")
            write_pdf(source, [image for image, _ in pages])
            for engine in args.engines.split(","):
                out = os.path.join(work, f"{engine}.pdf")
                seconds = run_ocrmypdf(engine, source, out, lang)
                errors = length = 0
                for number, (_, truth) in enumerate(pages, 1):
                    text = subprocess.run(["pdftotext", "-f", str(number), "-l", str(number), "-enc", "UTF-8",
                                           out, "-"], check=True, capture_output=True, text=True).stdout
                    errors += edit_distance(normalize(text), normalize(truth))
                    length += len(normalize(truth))
                print(f"| {lang} | {engine} | {100 * errors / length:.2f}% | {seconds / len(pages):.2f} |",
                      flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    dpi = commands.add_parser("dpi")
    dpi.add_argument("--pages", type=int, default=4)
    dpi.add_argument("--dpis", default="150,200,300")
    dpi.add_argument("--lang", default="vi,en")
    dpi.set_defaults(run=measure_dpi)
    long = commands.add_parser("make-long")
    long.add_argument("out")
    long.add_argument("--pages", type=int, default=100)
    long.add_argument("--lang", default="vi")
    long.set_defaults(run=make_long)
    read = commands.add_parser("read")
    read.add_argument("pdf")
    read.add_argument("--lang", default="vi")
    read.add_argument("--dpi", type=float, default=300)
    read.set_defaults(run=read_long)
    ocr = commands.add_parser("ocrmypdf")
    ocr.add_argument("--pages", type=int, default=2)
    ocr.add_argument("--lang", default="vi,en")
    ocr.add_argument("--engines", default="lumo,tesseract")
    ocr.set_defaults(run=measure_ocrmypdf)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
