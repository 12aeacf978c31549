"""Measures how the engine's text detector frames a line, to fit the crop model of the
training data (lumo_rec/render.py: DETECTOR_MARGINS).

    /usr/bin/python3 training/measure_boxes.py [--pages 60] [--out training/runs/boxes.jsonl]

Renders pages of well separated lines (training fonts incl. bold/italic, sizes 12-60 px,
plain / paper / coloured / inverted backgrounds), runs the engine (build/python/_lumo_core,
weights/), matches each detected box to its line and records the box edges against the ink
box and against PIL's font metrics (ascender/descender lines). Then prints, per side, the
quantiles of the margin in units of the font size, per size band, and a least-squares fit
margin/size = a + b / size of the median and of the 10 % / 90 % quantiles.
"""
import argparse
import json
import math
import os
import random
import sys
import tempfile

import numpy as np
from PIL import Image, ImageDraw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumo_rec import engine as lumo_engine, fonts as fontmod, render, textgen  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIDES = ("top", "bottom", "left", "right")


def engine(weights):
    return lumo_engine.module().OcrEngine(weights)


def page(rng, sampler, pool, width=1000):
    """One page: list of line records (with ink box and metrics) and the RGB image."""
    style = rng.choice(["white", "paper", "colour", "inverted"])
    lines, y = [], 20
    while True:
        size = int(round(math.exp(rng.uniform(math.log(12), math.log(60)))))
        path = pool.pick(rng)
        font = pool.get(path, size)
        text = sampler.sample(rng)
        while text and font.getlength(text) > width - 80:
            text = text[: int(len(text) * 0.8)].rstrip()
        if not text:
            continue
        gap = int(size * rng.uniform(1.0, 1.6))
        asc, desc = font.getmetrics()
        if y + gap + asc + desc + 20 > 900:
            break
        x = rng.randint(20, max(21, width - 40 - int(font.getlength(text))))
        lines.append({"text": text, "size": size, "font": path, "x": x, "y": y + gap,
                      "asc": asc, "desc": desc, "style": style})
        y += gap + asc + desc
    H = y + 30
    mask = Image.new("L", (width, H), 0)
    d = ImageDraw.Draw(mask)
    for ln in lines:
        font = pool.get(ln["font"], ln["size"])
        one = Image.new("L", (width, H), 0)
        ImageDraw.Draw(one).text((ln["x"], ln["y"]), ln["text"], fill=255, font=font)
        a = np.asarray(one)
        ys, xs = np.nonzero(a > 100)
        ln["ink"] = [int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1]
        ln["baseline"] = ln["y"] + ln["asc"]
        d.text((ln["x"], ln["y"]), ln["text"], fill=255, font=font)
    return lines, render.paint_page(mask, style, rng)


def match(lines, boxes):
    """Records of lines found by exactly one box that covers most of the line's ink."""
    out = []
    for ln in lines:
        x0, y0, x1, y1 = ln["ink"]
        cands = []
        for b in boxes:
            pts = np.array(b["box"], np.float64)
            bx0, by0, bx1, by1 = pts[:, 0].min(), pts[:, 1].min(), pts[:, 0].max(), pts[:, 1].max()
            ov_y = min(y1, by1) - max(y0, by0)
            ov_x = min(x1, bx1) - max(x0, bx0)
            if ov_y > 0.4 * (y1 - y0) and ov_x > 0.3 * (x1 - x0):
                cands.append((bx0, by0, bx1, by1))
        if len(cands) != 1:
            continue
        bx0, by0, bx1, by1 = cands[0]
        if (bx1 - bx0) < 0.8 * (x1 - x0):  # line split into several boxes
            continue
        s = ln["size"]
        r = dict(ln)
        r["box"] = [bx0, by0, bx1, by1]
        r["ink_m"] = {"top": (y0 - by0) / s, "bottom": (by1 - y1) / s, "left": (x0 - bx0) / s, "right": (bx1 - x1) / s}
        r["metric_m"] = {"top": ((ln["baseline"] - ln["asc"]) - by0) / s, "bottom": (by1 - (ln["baseline"] + ln["desc"])) / s}
        out.append(r)
    return out


def fit(recs, key, side):
    """Least squares of margin/size = a + b/size for the 10/50/90 % quantiles per size band."""
    bands = [(12, 16), (16, 22), (22, 30), (30, 42), (42, 61)]
    rows = []
    for lo, hi in bands:
        v = [r[key][side] for r in recs if lo <= r["size"] < hi]
        if len(v) < 5:
            continue
        rows.append(((lo + hi) / 2, len(v), *np.quantile(v, [0.05, 0.1, 0.5, 0.9, 0.95])))
    coef = {}
    if len(rows) >= 2:
        sz = np.array([r[0] for r in rows])
        A = np.stack([np.ones_like(sz), 1.0 / sz], 1)
        for name, col in (("q10", 3), ("q50", 4), ("q90", 5)):
            coef[name] = [round(float(c), 4) for c in np.linalg.lstsq(A, np.array([r[col] for r in rows]), rcond=None)[0]]
    return rows, coef


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pages", type=int, default=60)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--weights", default=os.path.join(REPO, "weights"))
    ap.add_argument("--out", default=os.path.join(REPO, "training", "runs", "boxes.jsonl"))
    ap.add_argument("--reuse", action="store_true", help="only fit the records already in --out")
    args = ap.parse_args()
    recs = []
    if args.reuse:
        with open(args.out) as f:
            recs = [json.loads(x) for x in f]
    else:
        import cv2
        eng = engine(args.weights)
        rng = random.Random(args.seed)
        sampler = textgen.TextSampler("train", random_chars=0.0)
        pool = render.FontPool(fontmod.discover()["train"])
        n_lines = 0
        with tempfile.TemporaryDirectory() as td:
            p = os.path.join(td, "page.png")
            for _ in range(args.pages):
                lines, img = page(rng, sampler, pool)
                cv2.imwrite(p, img[:, :, ::-1])
                n_lines += len(lines)
                recs += match(lines, eng.extract(p, "en", return_dict=True))
        print(f"{len(recs)} of {n_lines} lines matched to one box")
        os.makedirs(os.path.dirname(args.out), exist_ok=True)
        with open(args.out, "w") as f:
            for r in recs:
                f.write(json.dumps(r, ensure_ascii=False) + "\n")
    for key, sides in (("ink_m", SIDES), ("metric_m", ("top", "bottom"))):
        for side in sides:
            rows, coef = fit(recs, key, side)
            allv = np.array([r[key][side] for r in recs])
            print(f"{key} {side}: sd {allv.std():.3f}  fit (a + b/size) {coef}")
            for sz, n, q05, q10, q50, q90, q95 in rows:
                print(f"   ~{sz:4.0f}px n={n:3d}  q05 {q05:+.3f} q10 {q10:+.3f} q50 {q50:+.3f} q90 {q90:+.3f} q95 {q95:+.3f}")


if __name__ == "__main__":
    main()
