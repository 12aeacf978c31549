"""Exports the recogniser as the engine's English recognition.onnx and checks the file.

    /usr/bin/python3 training/export_en.py [--checkpoint PT | --encoder ONNX | --english ONNX] [--out models/en]
                                           [--extra-classes CHARS]

The weights come from a checkpoint of train.py (--checkpoint, e.g. the joint run's best.pt)
or, by default, from the shipped Vietnamese encoder (models/vi/model_encoder.onnx), or from an
English recognition.onnx (--english, e.g. to give the shipped network a wider table). Checks,
on English validation strips (held-apart documents in held-apart fonts): ONNX Runtime against
torch (max abs difference of the logits <= 1e-4, same texts), and the engine (build/python)
against torch's greedy reading of the strips it cut from small pages. Writes OUT/recognition.onnx
and OUT/metrics.json. --extra-classes adds characters of the network's vocabulary to the English
table (declared in the model's metadata), e.g. "“”‘’–…°" for typeset text.
"""
import argparse
import json
import os
import random
import sys
import tempfile

import cv2
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import validate  # noqa: E402
from lumo_rec import data, engine, english, fonts, metrics, model as modelmod, render  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_net(args):
    if args.checkpoint:
        st = torch.load(args.checkpoint, map_location="cpu")
        return modelmod.from_checkpoint(st).eval(), {"checkpoint": os.path.basename(args.checkpoint),
                                                     "step": st.get("step"),
                                                     **({"averaged": st["averaged"]} if "averaged" in st else {})}
    with open(os.path.join(REPO, "models", "vi", "metrics.json")) as f:
        config = json.load(f)["config"]
    if args.english:
        with open(os.path.join(os.path.dirname(args.english), "metrics.json")) as f:
            en = json.load(f)
        net = english.from_encoder_onnx(args.english, config, prefix="net.").eval()
        return net, {k: en[k] for k in ("checkpoint", "step") if k in en} | {"from": os.path.relpath(args.english, REPO)}
    with open(os.path.join(os.path.dirname(args.encoder), "metrics.json")) as f:
        vi = json.load(f)
    net = english.from_encoder_onnx(args.encoder, vi["config"]).eval()
    return net, {"encoder": os.path.relpath(args.encoder, REPO), "step": vi.get("step")}


def engine_check(net, path, lines, show, classes=english.CLASSES):
    """The engine with `path` as its English recogniser on pages of one line each: its CER, and
    whether torch reads the strips the engine cut as the engine does."""
    eng = engine.module().OcrEngine(engine.weights_with(os.path.dirname(path), names=("recognition.onnx",)))
    refs, hyps, strips, same, differ = [], [], 0, 0, []
    with tempfile.TemporaryDirectory() as td:
        page = os.path.join(td, "line.png")
        for rgb, text in lines:
            cv2.imwrite(page, rgb[:, :, ::-1])
            res = sorted(eng.extract(page, "en", return_dict=True), key=lambda r: min(x for x, _ in r["box"]))
            refs.append(text)
            hyps.append(" ".join(r["text"] for r in res))
            cut = [engine.crop(rgb, r["box"]) for r in res]
            turned_cut = [cv2.rotate(c, cv2.ROTATE_180) for c in cut]
            for r, t, turned in zip(res, english.read(net, cut, classes), english.read(net, turned_cut, classes)):
                strips += 1
                if r["text"] in (t, turned):  # turned: the orientation classifier turned it over
                    same += 1
                else:
                    differ.append((r["text"], t))
    cer, acc = metrics.score(refs, hyps)
    print(f"engine: {len(refs)} one-line pages, CER {cer * 100:.2f}%, line accuracy {acc * 100:.1f}%; "
          f"{same}/{strips} strips read as torch reads them")
    for e, t in differ[:show]:
        print(f"   engine {e!r}\n   torch  {t!r}")
    return {"pages": len(refs), "cer": round(cer, 5), "line_accuracy": round(acc, 4), "strips": strips,
            "engine_equals_torch": same}


def main():
    ap = argparse.ArgumentParser()
    src = ap.add_mutually_exclusive_group()
    src.add_argument("--checkpoint", help="a train.py checkpoint (last.pt, best.pt)")
    src.add_argument("--encoder", default=os.path.join(REPO, "models", "vi", "model_encoder.onnx"),
                     help="an exported encoder with metrics.json beside it")
    src.add_argument("--english", help="an English recognition.onnx with metrics.json beside it (its network "
                                       "over another table)")
    ap.add_argument("--out", default=os.path.join(REPO, "models", "en"))
    ap.add_argument("--strips", type=int, default=300, help="validation strips (300: the set train.py scores)")
    ap.add_argument("--engine-lines", type=int, default=300,
                    help="one-line pages the engine reads (on 100, models 0.1 points apart in CER swapped places)")
    ap.add_argument("--show", type=int, default=6)
    ap.add_argument("--extra-classes", default="", help="characters added to the built-in English table")
    args = ap.parse_args()
    classes = english.extended_classes(args.extra_classes)
    torch.set_num_threads(1)
    net, source = load_net(args)
    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, "recognition.onnx")
    english.export(net, path, classes)

    items = data.english_validation_set(args.strips)
    strips, refs = [s for s, _ in items], [t for _, t in items]
    diff = english.check_against_torch(net, path, [b for _, b in english.batches(strips[:60])], classes=classes)
    hyps = english.read(net, strips, classes)
    cer, acc = metrics.score(refs, hyps)
    print(f"wrote {path}: ONNX vs torch {diff:.2g}; {len(refs)} validation strips, CER {cer * 100:.2f}%, "
          f"line accuracy {acc * 100:.1f}%")
    for r, h in [(r, h) for r, h in zip(refs, hyps) if r != h][:args.show]:
        print(f"    {r!r}\n -> {h!r}")
    info = dict(source, onnx_max_abs_diff=diff, val_strips=len(refs), val_set=data.EN_VAL_VERSION,
                val_cer=round(cer, 5), val_line_accuracy=round(acc, 4),
                **({"extra_classes": args.extra_classes} if args.extra_classes else {}))
    try:
        engine.module()
    except (ImportError, OSError) as e:
        print(f"engine: skipped ({e})")
    else:
        info["engine"] = engine_check(net, path, validation_pages(refs[:args.engine_lines]), args.show, classes)
    with open(os.path.join(args.out, "metrics.json"), "w") as f:
        json.dump(info, f, indent=1)
        f.write("\n")


def validation_pages(texts, seed=31337):
    """One-line pages of the given texts in held-apart fonts (14-40 px, several backgrounds),
    with room for the detector."""
    rng = random.Random(seed)
    pool = render.FontPool(fonts.discover()["val"])
    pages = []
    for text in texts:
        size = rng.randint(14, 40)
        pages.append((validate.engine_page(text, pool.get(pool.pick(rng), size), size, rng), text))
    return pages


if __name__ == "__main__":
    main()
