"""Orientation classifiers compared on held-out strips, at the engine's threshold.

    /usr/bin/python3 training/validate_cls.py [--models FILE.onnx ...] [--strips 200] [--set val|eval|both]
                                              [--windows]

--models defaults to the shipped models/cls/classification.onnx. For comparison, after
tools/weights/prepare_weights.sh weights: weights/classification-ppocr.onnx is PaddleOCR's
converted classifier, weights/classification.onnx the two joined (what the engine runs).

Strips are rendered and framed as the detector frames them (lumo_cls/data.py), short
(1-30 characters) and long (30-160) lines of each language, each also turned by 180
degrees. "val": held-apart texts in the validation fonts; "eval": the texts and fonts kept
for evaluation (Vietnamese catalogs and Debian documents never trained on, FreeSans/FreeSerif/
Noto Serif/TeX Gyre). Every model runs through ONNX Runtime as the engine runs it (blocks of
3 x 48 x 192, batches of 6). Prints, per group, upright strips turned and upside-down strips
left, and the milliseconds per batch of 6.

--windows also scores each model with the strip cut, when wider than 4:1, into windows of at
most 4:1 (so nothing is squeezed) whose mean probability decides: the preprocessing that
could replace the squeeze, for comparison.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumo_cls import data, english, onnx_io  # noqa: E402
from lumo_rec import texts as vi_texts, textgen  # noqa: E402
from train_cls import p_turned, score  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def eval_texts():
    corpus = vi_texts.load_corpus(names=vi_texts.EVAL_CATALOGS)
    merged = {"vi": corpus["train"]["vi"] + corpus["val"]["vi"], "en": corpus["train"]["en"] + corpus["val"]["en"]}
    t = data.Texts.__new__(data.Texts)
    t.vi = textgen.TextSampler("eval", corpus={"eval": merged}, words={"eval": vi_texts.load_words()["val"]},
                               random_chars=0.0)
    t.en = english.load("eval")
    return t


def windows(strip):
    """The strip itself up to 4:1, else equal windows of at most 4:1 side by side."""
    h, w = strip.shape[:2]
    n = max(1, int(np.ceil(w / (4 * h))))
    edges = np.linspace(0, w, n + 1).round().astype(int)
    return [strip[:, a:b] for a, b in zip(edges[:-1], edges[1:])]


def windowed_p(path, strips):
    parts = [windows(s) for s in strips]
    logits, _, _ = onnx_io.run_ort(path, np.stack([data.block(w) for ws in parts for w in ws]))
    p = p_turned(logits)
    out, i = [], 0
    for ws in parts:
        out.append(p[i:i + len(ws)].mean())
        i += len(ws)
    return np.array(out)


def print_score(label, s):
    for g in sorted(k for k in s if k != "cost"):
        v = s[g]
        print(f"{label:<52} {g:<10} {v['upright_turned']:>7}/{v['upright']:<7} "
              f"{v['upside_down_left']:>8}/{v['upside_down']:<8}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", nargs="+", default=[os.path.join(REPO, "models", "cls", "classification.onnx")])
    ap.add_argument("--strips", type=int, default=200, help="upright strips per language and length")
    ap.add_argument("--set", choices=("val", "eval", "both"), default="both")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--windows", action="store_true", help="also score windows of at most 4:1")
    args = ap.parse_args()

    sets = ["val", "eval"] if args.set == "both" else [args.set]
    for name in sets:
        if name == "val":
            strips, labels, groups = data.strip_set(args.strips, args.seed)
        else:
            strips, labels, groups = data.strip_set(args.strips, args.seed, font_split="eval", texts=eval_texts())
        blocks = np.stack([data.block(s) for s in strips])
        print(f"\n{name}: {len(strips)} strips ({args.strips} upright per group, each also turned)")
        print(f"{'model':<52} {'group':<10} {'upright turned':>15} {'upside-down left':>17}")
        for path in args.models:
            logits, dims, ms = onnx_io.run_ort(path, blocks)
            label = os.path.relpath(path, REPO)
            print_score(label, score(p_turned(logits), labels, groups))
            print(f"{label:<52} {'ms/batch of 6 (median, 1 thread)':<36} {np.median(ms):.2f}")
            if args.windows:
                print_score(label + " windows", score(windowed_p(path, strips), labels, groups))


if __name__ == "__main__":
    main()
