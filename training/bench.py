"""Recognition time per 40-character line through the exported ONNX files (ONNX Runtime,
engine-style greedy loop: encoder once, decoder once per character plus the end token).

    /usr/bin/python3 training/bench.py [--models models/vi] [--lines 30] [--repeat 5]
"""
import argparse
import os
import random
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumo_rec import fonts, onnx_io, render, textgen, vocab  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def forty_char_lines(n, seed=99):
    rng = random.Random(seed)
    sampler = textgen.TextSampler("val", random_chars=0.0)
    pool = render.FontPool(fonts.discover()["val"])
    out = []
    while len(out) < n:
        s = rng.choice(sampler.vi)
        while len(s) < 40:
            s += " " + rng.choice(sampler.vi)
        s = s[:40]
        if s != s.strip():
            continue
        out.append((render.preprocess(render.render_line(s, pool.pick(rng), pool, rng)), s))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", default=os.path.join(REPO, "models", "vi"))
    ap.add_argument("--lines", type=int, default=30)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    lines = forty_char_lines(args.lines)
    sizes = sum(os.path.getsize(os.path.join(args.models, f)) for f in ("model_encoder.onnx", "model_decoder.onnx"))
    print(f"model files: {sizes / 1e6:.2f} MB; input widths {min(x.shape[2] for x, _ in lines)}-"
          f"{max(x.shape[2] for x, _ in lines)} px")
    for threads in (1, 2):
        res = onnx_io.run_ort(args.models, [x for x, _ in lines], threads=threads, repeat=args.repeat)
        ms = [statistics.mean(r["all_ms"][1:] or r["all_ms"]) for r in res]  # first run warms up
        enc = statistics.mean(r["enc_ms"] for r in res)
        dec = statistics.mean(r["dec_ms"] for r in res)
        runs = statistics.mean(len(r["ids"]) + 1 for r in res)
        print(f"threads={threads}: {statistics.mean(ms):.2f} ms per 40-char line (median {statistics.median(ms):.2f}, "
              f"max {max(ms):.2f}); encoder {enc:.2f} ms, decoder {dec:.2f} ms over {runs:.1f} runs")
    hyp_ok = sum(vocab.decode(r["ids"]) == t for r, (_, t) in zip(res, lines))
    print(f"({hyp_ok}/{len(lines)} lines read exactly)")


if __name__ == "__main__":
    main()
