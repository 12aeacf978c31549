"""Validation report of the exported recogniser, run through ONNX Runtime as the engine runs it,
and end to end through the engine itself.

    /usr/bin/python3 training/validate.py [--models models/vi] [--set val|eval|both|engine|all] [--lines 500]

val:  held-apart texts (catalog strings and words never trained on) in held-apart fonts.
eval: the catalogs reserved for evaluation in the fonts reserved for evaluation
      (FreeSans/FreeSerif/Noto Serif); neither is ever used for training or model selection.
engine: held-apart texts in held-apart fonts rendered as small pages (plain, paper, coloured,
      inverted; 14-48 px) and read by the engine (build/python/_lumo_core) with its own
      detector and the Vietnamese files of --models: CER of what it reads. The strips it cut
      (rebuilt from the returned boxes) are also decoded by the torch model of the shipped step
      (--checkpoint): the engine must give the very same text.
"""
import argparse
import json
import os
import random
import sys
import tempfile

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumo_rec import RUN_DIR, data, engine, fonts, metrics, onnx_io, render, texts, textgen, vocab  # noqa: E402
from lumo_rec.engine import engine_lines, engine_page  # noqa: E402,F401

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


def load_torch(checkpoint, models):
    """The torch model of the shipped files, or None when the checkpoint is of another step."""
    import torch
    from lumo_rec import model as modelmod
    if not os.path.exists(checkpoint):
        return None, "no checkpoint"
    st = torch.load(checkpoint, map_location="cpu")
    try:
        with open(os.path.join(models, "metrics.json")) as f:
            shipped = json.load(f).get("step")
    except OSError:
        shipped = None
    if shipped != st.get("step"):
        return None, f"checkpoint step {st.get('step')} is not the shipped step {shipped}"
    return modelmod.from_checkpoint(st).eval(), f"step {shipped}"


def torch_read(net, strip):
    import torch
    from lumo_rec import model as modelmod
    with torch.no_grad():
        lp = net(torch.from_numpy(render.preprocess(strip))[None])
    ids, _ = modelmod.greedy_decode(lp)[0]
    return vocab.decode(ids[:129])


def engine_report(lines, models, checkpoint, show, weights=None):
    """End-to-end CER through the engine, and engine-vs-torch agreement on the engine's strips."""
    eng = engine.module().OcrEngine(weights or engine.weights_with(models))
    net, why = load_torch(checkpoint, models)
    refs, hyps, missed = [], [], 0
    strips = agree = rotated = 0
    disagreements = []
    with tempfile.TemporaryDirectory() as td:
        path = os.path.join(td, "line.png")
        for text, rgb in lines:
            cv2.imwrite(path, rgb[:, :, ::-1])
            res = sorted(eng.extract(path, "vi", return_dict=True), key=lambda r: min(x for x, _ in r["box"]))
            missed += not res
            refs.append(text)
            hyps.append(" ".join(r["text"] for r in res))
            if net is None:
                continue
            for r in res:
                strip = engine.crop(rgb, r["box"])
                strips += 1
                t = torch_read(net, strip)
                if t != r["text"] and torch_read(net, cv2.rotate(strip, cv2.ROTATE_180)) == r["text"]:
                    rotated += 1  # the engine's orientation classifier turned this strip over
                    t = r["text"]
                if t == r["text"]:
                    agree += 1
                else:
                    disagreements.append((r["text"], t))
    cer, acc = metrics.score(refs, hyps)
    print(f"engine (held-apart texts and fonts, engine detector + recogniser): {len(refs)} lines, "
          f"CER {cer * 100:.2f}%, line accuracy {acc * 100:.1f}%, {missed} lines with no box")
    for r, h in [(r, h) for r, h in zip(refs, hyps) if r != h][:show]:
        print(f"   {r!r}\n -> {h!r}")
    out = {"lines": len(refs), "cer": cer, "line_accuracy": acc, "no_box": missed}
    if net is None:
        print(f"engine vs torch: skipped ({why})")
    else:
        print(f"engine vs torch ({why}): {agree}/{strips} strips read the same "
              f"({rotated} of them turned over by the engine's orientation classifier)")
        for e, t in disagreements[:show]:
            print(f"   engine {e!r}\n   torch  {t!r}")
        out.update({"strips": strips, "engine_equals_torch": agree, "turned_over": rotated})
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", default=os.path.join(REPO, "models", "vi"))
    ap.add_argument("--set", choices=["val", "eval", "both", "engine", "all"], default="all")
    ap.add_argument("--engine-lines", type=int, default=200)
    ap.add_argument("--checkpoint", default=os.path.join(RUN_DIR, "best.pt"),
                    help="torch weights of the shipped step, for the engine-vs-torch check")
    ap.add_argument("--engine-weights", help="use this weights folder as it is (default: the engine's "
                    "weights/ with the Vietnamese files of --models)")
    ap.add_argument("--lines", type=int, default=500)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--show", type=int, default=8, help="wrong lines to print")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()
    out = {}
    if args.set in ("val", "both", "all"):
        out["val"] = report("val (held-apart texts and fonts)", data.validation_set(args.lines, seed=777),
                            args.models, args.threads, args.show)
    if args.set in ("eval", "both", "all"):
        out["eval"] = report("eval (reserved catalogs and fonts)", eval_lines(args.lines, 4242),
                             args.models, args.threads, args.show)
    if args.set == "all":
        try:
            engine.module()
        except (ImportError, OSError) as e:
            print(f"engine: skipped ({e})")
            args.set = "both"
    if args.set in ("engine", "all"):
        out["engine"] = engine_report(engine_lines(args.engine_lines, 31337), args.models, args.checkpoint,
                                      args.show, args.engine_weights)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
