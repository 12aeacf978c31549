#!/usr/bin/python3
"""Reading order on validation pages of every layout, to tune the layout stage on.

The pages are laid out, drawn, degraded and turned as the layout benchmark's
(benchmarks/layout.py), but from the validation split of the training texts and in the
validation fonts: the layout rules are tuned here, and the benchmark stays a measure that
nothing was tuned on.

    /usr/bin/python3 training/validate_layout.py [--sets PATTERN,...] [--pages 3] [--seed 11]
                                                 [--weights DIR] [--details FILE]

Prints, per set, the order-aware page CER beside the line CER (their difference is what the
order costs). Images are made once into ~/.cache/lumo/validation-layout/.
"""
import argparse
import fnmatch
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "benchmarks")]

import layout  # noqa: E402
import page_texts  # noqa: E402
import pages  # noqa: E402
from lumo_rec import fonts, texts  # noqa: E402

CACHE = os.path.join(os.path.expanduser("~"), ".cache", "lumo", "validation-layout")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sets", default="*", help="comma-separated set names or patterns (vi-table-*, *-90)")
    parser.add_argument("--pages", type=int, default=3)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--weights", default=os.path.join(pages.ROOT, "weights"))
    parser.add_argument("--details", help="write each page's texts in both orders to this JSON Lines file")
    args = parser.parse_args()
    patterns = args.sets.split(",")
    names = [n for n in layout.set_names(("vi", "en")) if any(fnmatch.fnmatchcase(n, p) for p in patterns)]
    if not names:
        raise SystemExit(f"no set matches {args.sets}")

    corpus, val_fonts = {}, tuple(sorted(path for path, _, _ in fonts.discover()["val"]))

    def passages(lang):
        if lang not in corpus:
            corpus[lang] = [t for t in texts.load_corpus()["val"][lang]
                            if len(t.split()) >= 3 and set(t) <= page_texts.CHARSETS[lang]]
        return corpus[lang]

    lumo, _ = pages.import_lumo("")
    engine = lumo.OcrEngine(os.path.abspath(args.weights))
    cache = os.path.join(CACHE, f"gen{layout.GENERATOR}-seed{args.seed}")
    details = open(args.details, "w", encoding="utf-8") if args.details else None
    results = []
    try:
        for name in names:
            lang = name.split("-")[0]
            tally = layout.Tally()
            for path, truth in layout.set_images(name, cache, args.seed, args.pages, 150, passages, val_fonts):
                found, seconds = pages.read_lumo(engine, path, lang)
                edits, chars = tally.add(truth, found, seconds)
                if details:
                    details.write(json.dumps({"set": name, "image": path, "page_edits": edits, "chars": chars,
                                              "truth": [line["text"] for line in truth["lines"]],
                                              "lumo": [text for _, text in found]}, ensure_ascii=False) + "\n")
            results.append((name, tally, layout.Tally()))
            print(f"{name}: page {pages.percent(tally.page_edits, tally.page_chars)} "
                  f"line {pages.percent(tally.line_edits, tally.line_chars)}", flush=True)
    finally:
        if details:
            details.close()
    layout.print_table(results)


if __name__ == "__main__":
    main()
