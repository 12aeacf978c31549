#!/usr/bin/python3
"""Vietnamese recognisers compared on whole validation pages.

The pages are laid out, drawn and degraded as the page benchmark's (benchmarks/page_render.py),
but from the validation split of the training texts and in the validation fonts, never from
the evaluation catalogs and fonts: a model is chosen here, and the benchmark stays a measure
that nothing was chosen on. Lines of validation strips (train.py's figure) are at most 64
characters and framed one by one; these pages hold the long lines, paragraph layout and scan
damage that users' documents have.

    /usr/bin/python3 training/validate_pages.py --weights DIR [DIR ...] [--pages 6] [--seed 11]

Each DIR is a whole weights folder (the Vietnamese recogniser is what differs). Prints, per set
and folder, the line CER and the share of lines read exactly, scored as the benchmark scores.
Images are made once into ~/.cache/lumo/validation-pages/.
"""
import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "benchmarks")]

import pages  # noqa: E402
from lumo_rec import fonts, texts  # noqa: E402

SETS = (("clean", 150, False), ("degraded", 150, False), ("clean", 300, False), ("degraded", 300, False))
CACHE = os.path.join(os.path.expanduser("~"), ".cache", "lumo", "validation-pages")


def validation_pages(count, seed):
    """(path, truth) per set name, the images made where missing."""
    folder = os.path.join(CACHE, f"gen{pages.GENERATOR}-seed{seed}")
    os.makedirs(folder, exist_ok=True)
    passages = val_fonts = None
    made = {}
    for condition, dpi, turned in SETS:
        name = f"vi-{condition}-{dpi}"
        made[name] = []
        for index in range(count):
            path = os.path.join(folder, f"page{index:02d}-{condition}-{dpi}" + (".jpg" if condition == "degraded" else ".png"))
            if not os.path.exists(path + ".json"):
                if passages is None:
                    passages = [t for t in texts.load_corpus()["val"]["vi"] if len(t.split()) >= 3]
                    val_fonts = tuple(sorted(p for p, _, _ in fonts.discover()["val"]))
                pages._make_page("vi", index, seed, (condition, dpi, turned), passages, path, val_fonts)
            made[name].append(path)
    return {name: [(path, read_truth(path)) for path in paths] for name, paths in made.items()}


def read_truth(path):
    with open(path + ".json", encoding="utf-8") as f:
        return json.load(f)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--weights", nargs="+", required=True)
    parser.add_argument("--pages", type=int, default=6)
    parser.add_argument("--seed", type=int, default=11)
    args = parser.parse_args()
    lumo, _ = pages.import_lumo("")
    sets = validation_pages(args.pages, args.seed)
    print(f"{'set':<18} {'weights':<40} {'lines':>6} {'line CER':>9} {'exact':>7}")
    for weights in args.weights:
        engine = lumo.OcrEngine(weights)
        for name, items in sets.items():
            tally = pages.Tally()
            for path, truth in items:
                pages.score_image(tally, truth, *pages.read_lumo(engine, path, "vi"))
            print(f"{name:<18} {weights[-40:]:<40} {tally.lines:>6} "
                  f"{pages.percent(tally.line_edits, tally.line_chars):>9} {pages.percent(tally.exact, tally.lines):>7}")


if __name__ == "__main__":
    main()
