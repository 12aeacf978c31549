#!/usr/bin/python3
"""Layout benchmark: the page as one text, in the order the engine returns it, against Tesseract.

    /usr/bin/python3 benchmarks/layout.py [--lang vi,en] [--sets PATTERN,...] [--pages N]
                                          [--dpi 150|300] [--seed S] [--weights DIR]
                                          [--engine-path DIR[:DIR]] [--details FILE]

Sets: "{lang}-{layout}-{clean|degraded}-{angle}" for the layouts of layout_render.py
(single, columns2, columns3, heads, table, index, marginal), clean and degraded (as the
page benchmark degrades: a slight skew, blur, noise, JPEG), each page upright or turned
clockwise by 90, 180 or 270 degrees. Texts and fonts are the evaluation ones of the page
benchmark. Images and truth are made once, in build-bench/layout/.

Figures, per set and engine:
- page CER (order-aware): edit distance between the whole text in the engine's order and
  the truth in reading order (the same whatever the page's angle), over the truth's length;
- line CER: each box found is given to the truth line holding the largest part of it, as in
  the page benchmark, so that it measures reading alone; page CER minus line CER is what the
  order costs;
- seconds per image: LUMO's extract() with its models loaded beforehand; Tesseract's whole
  command, `--psm 3` upright and `--psm 1` (with orientation detection) on turned pages,
  OMP_THREAD_LIMIT=1.
Text is compared after the page benchmark's normalisation (NFKC, typographic dashes and
quotes folded, white space one space).
"""
import argparse
import fnmatch
import json
import os
import random
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import layout_render  # noqa: E402
import page_render  # noqa: E402
import page_texts  # noqa: E402
from pages import (LANGS, ROOT, _save, import_lumo, line_scores, load_average, percent, read_lumo,  # noqa: E402
                   read_tesseract, warm_up)
from scoring import edit_distance, normalize  # noqa: E402

# Bump when the images or their truth change, so that old caches are not reused.
GENERATOR = 2
CONDITIONS = ("clean", "degraded")


def set_names(langs):
    return [f"{lang}-{layout}-{condition}-{angle}" for lang in langs for layout in layout_render.LAYOUTS
            for condition in CONDITIONS for angle in layout_render.ANGLES]


def set_images(name, cache, seed, pages, dpi, passages, fonts=page_render.FONTS):
    """(image path, truth) of a set, made first where missing; `passages(lang)` gives the texts."""
    lang, layout, condition, angle = name.split("-")
    folder = os.path.join(cache, lang, layout)
    os.makedirs(folder, exist_ok=True)
    scale = dpi // 150
    result = []
    for index in range(pages):
        path = os.path.join(folder, f"page{index:02d}-{condition}-{angle}" + (".jpg" if condition == "degraded"
                                                                              else ".png"))
        if not os.path.exists(path + ".json"):
            lines = layout_render.layout_page(layout, lang, index, seed, passages(lang), fonts)
            image, truth = layout_render.render_page(lines, scale, random.Random(f"{seed}/{lang}/{layout}/{index}"))
            quality = None
            if condition == "degraded":
                image, truth, quality = page_render.degrade(
                    image, truth, random.Random(f"{seed}/{lang}/{layout}/scan/{index}"), scale)
            image, truth = layout_render.turn(image, truth, int(angle))
            _save(image, {"angle": int(angle), "lines": truth}, path, dpi, quality)
        with open(path + ".json", encoding="utf-8") as f:
            result.append((path, json.load(f)))
    return result


class Tally:
    def __init__(self):
        self.images = self.page_edits = self.page_chars = self.line_edits = self.line_chars = 0
        self.seconds = 0.0

    def add(self, truth, found, seconds):
        reference = normalize(" ".join(line["text"] for line in truth["lines"]))
        edits = edit_distance(normalize(" ".join(text for _, text in found)), reference)
        self.page_edits += edits
        self.page_chars += len(reference)
        scores = line_scores(truth["lines"], found)
        self.line_edits += sum(e for e, _, _ in scores)
        self.line_chars += sum(c for _, c, _ in scores)
        self.images += 1
        self.seconds += seconds
        return edits, len(reference)

    def page_cer(self):
        return self.page_edits / self.page_chars if self.page_chars else float("nan")

    def line_cer(self):
        return self.line_edits / self.line_chars if self.line_chars else float("nan")


def print_table(results):
    print(f"\n{'set':<28} {'images':>6} {'LUMO page':>10} {'line':>7} {'gap':>7} {'Tess. page':>11} {'line':>7}"
          f" {'LUMO s':>7} {'Tess. s':>8}")
    for name, lumo, tess in results:
        print(f"{name:<28} {lumo.images:>6} {percent(lumo.page_edits, lumo.page_chars):>10} "
              f"{percent(lumo.line_edits, lumo.line_chars):>7} "
              f"{100 * (lumo.page_cer() - lumo.line_cer()):>6.2f}p "
              f"{percent(tess.page_edits, tess.page_chars):>11} {percent(tess.line_edits, tess.line_chars):>7} "
              f"{lumo.seconds / max(1, lumo.images):>7.2f} {tess.seconds / max(1, tess.images):>8.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lang", default="vi,en", help="languages (default vi,en)")
    parser.add_argument("--sets", default="*", help="comma-separated set names or patterns (en-table-*, *-90)")
    parser.add_argument("--pages", type=int, default=2, help="pages per set (default 2)")
    parser.add_argument("--dpi", type=int, choices=(150, 300), default=150)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--engine-path", default="", help="folders holding lumo and _lumo_core, ':'-separated")
    parser.add_argument("--weights", default=os.path.join(ROOT, "weights"))
    parser.add_argument("--cache", default=os.path.join(ROOT, "build-bench", "layout"))
    parser.add_argument("--no-tesseract", action="store_true", help="LUMO alone")
    parser.add_argument("--details", help="write each page's texts in both orders to this JSON Lines file")
    args = parser.parse_args()

    langs = [lang for lang in args.lang.split(",") if lang]
    for lang in langs:
        if lang not in LANGS:
            raise SystemExit(f"unknown language: {lang} (known: {', '.join(LANGS)})")
    patterns = args.sets.split(",")
    names = [n for n in set_names(langs) if any(fnmatch.fnmatchcase(n, p) for p in patterns)]
    if not names:
        raise SystemExit(f"no set matches {args.sets}")
    if not args.no_tesseract and shutil.which("tesseract") is None:
        raise SystemExit("tesseract is missing: run bash benchmarks/setup.sh")

    lumo, core = import_lumo(args.engine_path)
    weights = os.path.abspath(args.weights)
    print(f"engine: {lumo.__file__}, {core.__file__}\nweights: {weights}")
    cache = os.path.join(args.cache, f"gen{GENERATOR}-seed{args.seed}-{args.dpi}")
    print(f"images: {cache}\nload average before: {load_average()}", flush=True)
    texts = {}

    def passages(lang):
        if lang not in texts:
            texts[lang] = page_texts.passages(lang)
        return texts[lang]

    engine = lumo.OcrEngine(weights)
    work = tempfile.mkdtemp(prefix="lumo-layout-")
    details = open(args.details, "w", encoding="utf-8") if args.details else None
    results = []
    try:
        for lang in langs:
            warm_up(engine, lang, args.seed, work)
        for name in names:
            lang, _, _, angle = name.split("-")
            lumo_tally, tess_tally = Tally(), Tally()
            for path, truth in set_images(name, cache, args.seed, args.pages, args.dpi, passages):
                found, seconds = read_lumo(engine, path, lang)
                edits, chars = lumo_tally.add(truth, found, seconds)
                if not args.no_tesseract:
                    tess_tally.add(truth, *read_tesseract(path, lang, psm=3 if angle == "0" else 1))
                if details:
                    details.write(json.dumps({"set": name, "image": os.path.relpath(path, cache),
                                              "page_edits": edits, "chars": chars,
                                              "truth": [line["text"] for line in truth["lines"]],
                                              "lumo": [text for _, text in found]}, ensure_ascii=False) + "\n")
            results.append((name, lumo_tally, tess_tally))
            print(f"{name}: LUMO page {percent(lumo_tally.page_edits, lumo_tally.page_chars)} line "
                  f"{percent(lumo_tally.line_edits, lumo_tally.line_chars)}; Tesseract page "
                  f"{percent(tess_tally.page_edits, tess_tally.page_chars)}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if details:
            details.close()
    print_table(results)
    print(f"\nload average after: {load_average()}")


if __name__ == "__main__":
    main()
