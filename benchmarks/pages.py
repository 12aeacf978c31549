#!/usr/bin/python3
"""Page benchmark: LUMO and Tesseract on rendered pages and single lines, both languages.

    /usr/bin/python3 benchmarks/pages.py [--quick] [--lang vi,en] [--sets PATTERN,...]
                                         [--pages N] [--lines N] [--seed S]
                                         [--engine-path DIR[:DIR]] [--weights DIR] [--details FILE]

Sets, per language: "{lang}-{clean|degraded}-{150|300}" pages, the same pages turned by
180 degrees ("...-turned"), and "{lang}-lines", single-line images. The pages are A4 at 150
or 300 dpi, mostly full-width lines (950-1150 px at 150 dpi); of the first four pages (the
default) two are full-width, one holds short lines and headings, one two columns. Degraded
pages are turned by up to 1.5 degrees, blurred, noisy and stored as JPEG of quality 55-65.
Single lines have text 20-80 px high, cut with 6-12 px of margin, 300-900 px wide. Texts and fonts are those kept out of
training (page_texts.py, page_render.py). Images and their truth are made once and kept in
build-bench/pages/ (the folder's name holds the generator's version and the seed).

Figures, per set and engine:
- page CER: edit distance between the whole text in reading order (the engine's own order)
  and the truth's, over the truth's length; a turned page is read in its own order, first
  line first, as a reader turning it the right way up would;
- line CER and exact lines: each box found is given to the truth line whose ink box holds
  the largest part of it (scoring.py); the texts given to a line, in order along it, are
  its reading. Split lines therefore count once, merged lines lose the smaller line, and
  boxes on no line (noise) count in the page CER only. Also per class of the truth line's
  ink aspect ratio (width / height <= 12, 12-16, > 16);
- wrong turns (LUMO): the engine tells no orientation, so every image is also read by the
  same engine with its classifier replaced by a model that always answers the true
  orientation (0 or 180), from the same weights otherwise. Detection being the same, the
  two readings have the same boxes, and a box whose text differs is one the classifier
  turned the wrong way: an upright line turned over, or a turned line left as it was.
  "CER turned right" is the line CER of that second reading;
- seconds per image: LUMO's extract(), its models loaded beforehand on a single line;
  Tesseract's whole command (`tesseract IMAGE - -l vie|eng tsv`, OMP_THREAD_LIMIT=1), so it
  includes starting the program and loading its model.
Text is compared after NFKC, folding typographic dashes and quotes to ASCII and making
every run of white space one space.

The engine is the `lumo` package and `_lumo_core` module found first on --engine-path,
then on PYTHONPATH, then in python/ and build/python/ of this checkout; the weights are
--weights (default weights/). Timings on a shared machine are noisy: compare builds
within one run or runs under the same load (the load average is printed).
"""
import argparse
import fnmatch
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from PIL import Image

import page_render
import page_texts
from scoring import edit_distance, line_readings, normalize

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Bump when the images or their truth change, so that old caches are not reused.
GENERATOR = 1
LANGS = ("vi", "en")
TESSERACT_LANG = {"vi": "vie", "en": "eng"}
RATIO_CLASSES = (("<=12:1", 12), ("12-16:1", 16), (">16:1", float("inf")))  # label, upper bound
DPI = 150
# The default run leaves out the turned 300 dpi pages to stay near a quarter of an hour; --sets '*'
# has them.
DEFAULT_SETS = ("*-150", "*-150-turned", "*-300", "*-lines")
QUICK_SETS = ("*-150", "*-150-turned", "*-lines")


# --- sets and their images ------------------------------------------------------------

def set_names(langs):
    names = []
    for lang in langs:
        for dpi in (150, 300):
            for condition in ("clean", "degraded"):
                names += [f"{lang}-{condition}-{dpi}", f"{lang}-{condition}-{dpi}-turned"]
        names.append(f"{lang}-lines")
    return names


def _save(image, truth, path, dpi, quality=None):
    """Image then truth, each through a temporary name: a truth file means a whole image."""
    tmp = path + ".tmp"
    params = {"format": "JPEG", "quality": quality} if quality else {"format": "PNG"}
    Image.fromarray(image).save(tmp, dpi=(dpi, dpi), **params)
    os.replace(tmp, path)
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(truth, f, ensure_ascii=False)
    os.replace(tmp, path + ".json")


def _make_page(lang, index, seed, variant, passages, path, fonts=page_render.FONTS):
    condition, dpi, turned = variant
    scale = dpi // DPI
    placed = page_render.layout_page(lang, index, seed, passages, fonts)
    image, lines = page_render.render_page(placed, scale, random.Random(f"{seed}/{lang}/paper/{index}"))
    quality = None
    if condition == "degraded":
        image, lines, quality = page_render.degrade(image, lines, random.Random(f"{seed}/{lang}/scan/{index}"),
                                                    scale)
    if turned:
        image, lines = page_render.turn(image, lines)
    _save(image, {"turned": turned, "lines": lines}, path, dpi, quality)


def set_images(name, cache, seed, pages, lines):
    """(image path, truth) of a set, made first where missing."""
    lang, kind = name.split("-", 1)
    folder = os.path.join(cache, lang)
    os.makedirs(folder, exist_ok=True)
    passages = None
    items = []
    if kind == "lines":
        for index in range(lines):
            path = os.path.join(folder, f"line{index:03d}.png")
            if not os.path.exists(path + ".json"):
                passages = passages or page_texts.passages(lang)
                image, truth = page_render.render_line(lang, index, seed, passages)
                _save(image, {"turned": False, "lines": truth}, path, DPI)
            items.append(path)
    else:
        condition, dpi, *turned = kind.split("-")
        variant = (condition, int(dpi), bool(turned))
        suffix = ".jpg" if condition == "degraded" else ".png"
        for index in range(pages):
            path = os.path.join(folder, f"page{index:02d}-{kind}{suffix}")
            if not os.path.exists(path + ".json"):
                passages = passages or page_texts.passages(lang)
                _make_page(lang, index, seed, variant, passages, path)
            items.append(path)
    result = []
    for path in items:
        with open(path + ".json", encoding="utf-8") as f:
            result.append((path, json.load(f)))
    return result


# --- engines --------------------------------------------------------------------------

def import_lumo(engine_path):
    for entry in reversed([p for p in engine_path.split(os.pathsep) if p]):
        sys.path.insert(0, os.path.abspath(entry))
    sys.path += [os.path.join(ROOT, "python"), os.path.join(ROOT, "build", "python")]
    import lumo
    import _lumo_core
    return lumo, _lumo_core


def fixed_classifier(path, turned):
    """An orientation model for any batch of strips that always answers 0 or always 180."""
    logits = np.float32([[0.0, 20.0]] if turned else [[20.0, 0.0]])
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["means"], axes=[2, 3], keepdims=0),      # [n, 3]
        helper.make_node("Slice", ["means", "start", "end", "axis"], ["two"]),           # [n, 2]
        helper.make_node("Mul", ["two", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "logits"], ["output"]),
    ]
    graph = helper.make_graph(
        nodes, "fixed_orientation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3, "h", "w"])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["n", 2])],
        [numpy_helper.from_array(np.int64([0]), "start"), numpy_helper.from_array(np.int64([2]), "end"),
         numpy_helper.from_array(np.int64([1]), "axis"), numpy_helper.from_array(np.float32(0), "zero"),
         numpy_helper.from_array(logits, "logits")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def fixed_weights(weights, work, turned):
    """`weights` with classification.onnx replaced by a fixed answer, in a folder under `work`."""
    folder = os.path.join(work, "turned" if turned else "upright")
    os.makedirs(folder)
    for name in os.listdir(weights):
        if name != "classification.onnx":
            os.symlink(os.path.realpath(os.path.join(weights, name)), os.path.join(folder, name))
    fixed_classifier(os.path.join(folder, "classification.onnx"), turned)
    return folder


def warm_up(engine, lang, seed, work):
    """Loads the models that reading `lang` needs, on a single line, so that no timed call does."""
    image, _ = page_render.render_line(lang, 0, seed, page_texts.passages(lang))
    path = os.path.join(work, f"warm-up-{lang}.png")
    Image.fromarray(image).save(path)
    engine.extract(path, lang=lang)


def read_lumo(engine, path, lang):
    """[(quad, text)] in the engine's order, and seconds."""
    start = time.perf_counter()
    records = engine.extract(path, lang=lang, return_dict=True)
    seconds = time.perf_counter() - start
    return [(record["box"], record["text"]) for record in records], seconds


def read_tesseract(path, lang, psm=None):
    """[(quad, text)] per line in Tesseract's order, and seconds of the whole command; `psm`
    chooses its page segmentation mode (its default, 3, when None)."""
    options = ["--psm", str(psm)] if psm is not None else []
    start = time.perf_counter()
    done = subprocess.run(["tesseract", path, "-", "-l", TESSERACT_LANG[lang], *options, "tsv"],
                          capture_output=True, text=True, env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"tesseract failed on {path}: {done.stderr.strip()}")
    lines = {}
    for row in done.stdout.splitlines()[1:]:
        cells = row.split("\t")
        if len(cells) < 12 or cells[0] != "5" or not cells[11].strip():
            continue
        key = tuple(cells[1:5])
        left, top, width, height = (int(v) for v in cells[6:10])
        box, words = lines.setdefault(key, ([left, top, left + width, top + height], []))
        box[:] = [min(box[0], left), min(box[1], top), max(box[2], left + width), max(box[3], top + height)]
        words.append(cells[11])
    return [([[x0, y0], [x1, y0], [x1, y1], [x0, y1]], " ".join(words))
            for (x0, y0, x1, y1), words in lines.values()], seconds


# --- figures --------------------------------------------------------------------------

@dataclass
class Tally:
    images: int = 0
    seconds: float = 0.0
    page_edits: int = 0
    page_chars: int = 0
    lines: int = 0
    line_edits: int = 0
    line_chars: int = 0
    exact: int = 0
    boxes: int = 0
    wrong_turns: int = 0
    fixed_edits: int = 0
    classes: dict = field(default_factory=lambda: {label: [0, 0, 0, 0] for label, _ in RATIO_CLASSES})


def ratio_class(ratio):
    return next(label for label, upper in RATIO_CLASSES if ratio <= upper)


def line_scores(truth_lines, found):
    """(edits, characters) per truth line for the found (quad, text) pairs."""
    readings, _ = line_readings([line["quad"] for line in truth_lines], found)
    scores = []
    for line, reading in zip(truth_lines, readings):
        reference = normalize(line["text"])
        scores.append((edit_distance(normalize(reading), reference), len(reference), reading))
    return scores


def score_image(tally, truth, found, seconds):
    """Adds one image read by one engine; returns its per-line (edits, characters, reading)."""
    lines = truth["lines"]
    reference = normalize(" ".join(line["text"] for line in lines))
    tally.page_edits += edit_distance(normalize(" ".join(text for _, text in found)), reference)
    tally.page_chars += len(reference)
    tally.images += 1
    tally.seconds += seconds
    tally.boxes += len(found)
    scores = line_scores(lines, found)
    for line, (edits, chars, _) in zip(lines, scores):
        tally.lines += 1
        tally.line_edits += edits
        tally.line_chars += chars
        tally.exact += edits == 0
        per_class = tally.classes[ratio_class(line["ratio"])]
        per_class[0] += 1
        per_class[1] += edits
        per_class[2] += chars
        per_class[3] += edits == 0
    return scores


def measure_image(engine, fixed_engine, path, truth, lang, tallies):
    """Reads one image with LUMO, LUMO with the orientation fixed right, and Tesseract, adds
    the figures to `tallies` and returns one record per truth line."""
    found, seconds = read_lumo(engine, path, lang)
    right, _ = read_lumo(fixed_engine, path, lang)
    if [quad for quad, _ in found] != [quad for quad, _ in right]:
        raise RuntimeError(f"the fixed-orientation reading of {path} found other boxes")
    lumo = score_image(tallies["lumo"], truth, found, seconds)
    tallies["lumo"].wrong_turns += sum(text != right_text for (_, text), (_, right_text) in zip(found, right))
    lumo_right = line_scores(truth["lines"], right)
    tallies["lumo"].fixed_edits += sum(edits for edits, _, _ in lumo_right)
    tesseract = score_image(tallies["tesseract"], truth, *read_tesseract(path, lang))
    return [{"line": index, "ratio": round(line["ratio"], 1), "truth": line["text"],
             "lumo": lumo[index][2], "lumo_edits": lumo[index][0], "lumo_turned_right": lumo_right[index][2],
             "tesseract": tesseract[index][2], "tesseract_edits": tesseract[index][0]}
            for index, line in enumerate(truth["lines"])]


def percent(part, whole):
    return f"{100 * part / whole:.2f}%" if whole else "-"


def print_tables(results):
    print(f"\n{'set':<22} {'engine':<10} {'images':>6} {'lines':>6} {'chars':>7} {'page CER':>9} {'line CER':>9} "
          f"{'exact':>7} {'wrong turns':>14} {'CER turned right':>17} {'s/image':>8}")
    for name, tallies in results:
        for engine, t in tallies.items():
            turns = f"{t.wrong_turns} of {t.boxes}" if engine == "lumo" else "-"
            fixed = percent(t.fixed_edits, t.line_chars) if engine == "lumo" else "-"
            print(f"{name:<22} {engine:<10} {t.images:>6} {t.lines:>6} {t.line_chars:>7} "
                  f"{percent(t.page_edits, t.page_chars):>9} {percent(t.line_edits, t.line_chars):>9} "
                  f"{percent(t.exact, t.lines):>7} {turns:>14} {fixed:>17} {t.seconds / max(1, t.images):>8.2f}")
    print("\nper line length (ink width / height): lines, CER, exact lines")
    print(f"{'set':<22} {'engine':<10}" + "".join(f" {label:>24}" for label, _ in RATIO_CLASSES))
    for name, tallies in results:
        for engine, t in tallies.items():
            cells = []
            for label, _ in RATIO_CLASSES:
                count, edits, chars, exact = t.classes[label]
                cells.append(f"{count:>5} {percent(edits, chars):>9} {percent(exact, count):>8}")
            print(f"{name:<22} {engine:<10}" + "".join(f" {cell:>24}" for cell in cells))


def load_average():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smoke run: 150 dpi sets, 1 page each, 10 single lines")
    parser.add_argument("--lang", default="vi,en", help="languages (default vi,en)")
    parser.add_argument("--sets", help="comma-separated set names or patterns (vi-*-150, *-turned, en-lines; '*' for all)")
    parser.add_argument("--pages", type=int, help="pages per page set (default 4, quick 1)")
    parser.add_argument("--lines", type=int, help="images per single-line set (default 40, quick 10)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--engine-path", default="", help="folders holding lumo and _lumo_core, ':'-separated")
    parser.add_argument("--weights", default=os.path.join(ROOT, "weights"))
    parser.add_argument("--cache", default=os.path.join(ROOT, "build-bench", "pages"))
    parser.add_argument("--details", help="write every line's truth and readings to this JSON Lines file")
    args = parser.parse_args()

    langs = [lang for lang in args.lang.split(",") if lang]
    for lang in langs:
        if lang not in LANGS:
            raise SystemExit(f"unknown language: {lang} (known: {', '.join(LANGS)})")
    names = set_names(langs)
    patterns = args.sets.split(",") if args.sets else QUICK_SETS if args.quick else DEFAULT_SETS
    names = [n for n in names if any(fnmatch.fnmatchcase(n, p) for p in patterns)]
    if not names:
        raise SystemExit(f"no set matches {args.sets}: sets are {', '.join(set_names(langs))}")
    pages = args.pages or (1 if args.quick else 4)
    lines = args.lines or (10 if args.quick else 40)
    if shutil.which("tesseract") is None:
        raise SystemExit("tesseract is missing: run bash benchmarks/setup.sh")

    lumo, core = import_lumo(args.engine_path)
    weights = os.path.abspath(args.weights)
    print(f"engine: {lumo.__file__}, {core.__file__}\nweights: {weights}")
    print(f"tesseract: {subprocess.run(['tesseract', '--version'], capture_output=True, text=True).stdout.split()[1]}"
          f", OMP_THREAD_LIMIT=1")
    cache = os.path.join(args.cache, f"gen{GENERATOR}-seed{args.seed}")
    print(f"images: {cache}\nload average before: {load_average()}", flush=True)

    work = tempfile.mkdtemp(prefix="lumo-pages-")
    details = open(args.details, "w", encoding="utf-8") if args.details else None
    try:
        engine = lumo.OcrEngine(weights)
        fixed = {turned: lumo.OcrEngine(fixed_weights(weights, work, turned)) for turned in (False, True)}
        warmed = set()
        results = []
        for name in names:
            lang = name.split("-")[0]
            images = set_images(name, cache, args.seed, pages, lines)
            tallies = {"lumo": Tally(), "tesseract": Tally()}
            if lang not in warmed:
                warm_up(engine, lang, args.seed, work)
                warmed.add(lang)
            for path, truth in images:
                for record in measure_image(engine, fixed[truth["turned"]], path, truth, lang, tallies):
                    if details:
                        details.write(json.dumps({"set": name, "image": os.path.relpath(path, cache), **record},
                                                 ensure_ascii=False) + "\n")
            lumo_tally = tallies["lumo"]
            print(f"{name}: LUMO {percent(lumo_tally.line_edits, lumo_tally.line_chars)}, Tesseract "
                  f"{percent(tallies['tesseract'].line_edits, tallies['tesseract'].line_chars)} line CER "
                  f"({len(images)} images)", flush=True)
            results.append((name, tallies))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if details:
            details.close()
    print_tables(results)
    print(f"\nload average after: {load_average()}")


if __name__ == "__main__":
    main()
