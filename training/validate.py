"""Validation report of the exported recogniser, run through ONNX Runtime as the engine runs it.

    /usr/bin/python3 training/validate.py [--models models/vi] [--set val|eval|both] [--lines 500]

val:  held-apart texts (catalog strings and words never trained on) in held-apart fonts.
eval: the catalogs reserved for evaluation in the fonts reserved for evaluation
      (FreeSans/FreeSerif/Noto Serif); neither is ever used for training or model selection.
"""
import argparse
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumo_rec import data, fonts, metrics, onnx_io, render, texts, textgen, vocab  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def eval_lines(n, seed):
    reserved = texts.load_corpus(names=texts.EVAL_CATALOGS)
    merged = {k: reserved["train"][k] + reserved["val"][k] for k in ("vi", "en")}
    words = texts.load_words()
    sampler = textgen.TextSampler("eval", corpus={"eval": merged}, words={"eval": words["val"]}, random_chars=0.0)
    pool = render.FontPool(fonts.discover()["eval"])
    rng = random.Random(seed)
    return [data.make_sample(sampler, pool, rng) for _ in range(n)]


def report(name, items, models, threads, show):
    res = onnx_io.run_ort(models, [x for x, _ in items], threads=threads)
    refs = [t for _, t in items]
    hyps = [vocab.decode(r["ids"]) for r in res]
    cer, acc = metrics.score(refs, hyps)
    ms = sum(r["ms"] for r in res) / len(res)
    print(f"{name}: {len(items)} lines, CER {cer * 100:.2f}%, line accuracy {acc * 100:.1f}%, "
          f"{ms:.1f} ms/line (mean {sum(len(t) for t in refs) / len(refs):.1f} chars)")
    bad = [(r, h) for r, h in zip(refs, hyps) if r != h]
    for r, h in bad[:show]:
        print(f"   {r!r}\n -> {h!r}")
    return {"lines": len(items), "cer": cer, "line_accuracy": acc, "ms_per_line": ms}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", default=os.path.join(REPO, "models", "vi"))
    ap.add_argument("--set", choices=["val", "eval", "both"], default="both")
    ap.add_argument("--lines", type=int, default=500)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--show", type=int, default=8, help="wrong lines to print")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()
    out = {}
    if args.set in ("val", "both"):
        out["val"] = report("val (held-apart texts and fonts)", data.validation_set(args.lines, seed=777),
                            args.models, args.threads, args.show)
    if args.set in ("eval", "both"):
        out["eval"] = report("eval (reserved catalogs and fonts)", eval_lines(args.lines, 4242),
                             args.models, args.threads, args.show)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
