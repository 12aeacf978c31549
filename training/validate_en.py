"""The English recogniser on validation strips (held-apart texts in held-apart faces): the share
of words wrong and the CER.

    /usr/bin/python3 training/validate_en.py [--set doubled|typeset|english] [--strips 400]
                                             [--model models/en/recognition.onnx | --checkpoint PT]

doubled: words with a doubled letter or a doubled sign (goal: at most 2% wrong);
typeset: prose with curly quotes, apostrophes, en dashes and ellipses;
english: the English validation strips train.py scores (prose, code, numbers, addresses).

--model reads through ONNX Runtime (node, as the export checks do) over the table the model
declares in its metadata ("ctc_classes"), or the built-in one; --checkpoint reads through the
torch network of a train.py checkpoint exported for the English stage.
"""
import argparse
import json
import os
import sys

import cv2
import numpy as np
import onnx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumo_rec import data, doubled, english, metrics, typeset  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


SETS = {"doubled": (doubled.validation_set, doubled.VERSION), "typeset": (typeset.validation_set, typeset.VERSION),
        "english": (data.english_validation_set, data.EN_VAL_VERSION)}


def declared_classes(model_path):
    props = {p.key: p.value for p in onnx.load(model_path, load_external_data=False).metadata_props}
    return json.loads(props["ctc_classes"]) if "ctc_classes" in props else english.CLASSES


def read_onnx(model_path, strips):
    classes = declared_classes(model_path)
    batches = english.batches(strips)
    texts = [None] * len(strips)
    for (idx, _), (out, _) in zip(batches, english.run_ort(model_path, [b for _, b in batches])):
        for i, rows in zip(idx, out):
            texts[i] = english.greedy_text(rows, classes)
    return texts


def read_checkpoint(path, strips):
    import torch
    from lumo_rec import model as modelmod
    torch.set_num_threads(1)
    net = modelmod.from_checkpoint(torch.load(path, map_location="cpu")).eval()
    return english.read(net, strips)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", default=os.path.join(REPO, "models", "en", "recognition.onnx"))
    ap.add_argument("--checkpoint")
    ap.add_argument("--strips", type=int, default=400)
    ap.add_argument("--show", type=int, default=15)
    ap.add_argument("--stretch", type=float, default=1.0,
                    help="widen every strip by this factor first: would more frames per character help?")
    ap.add_argument("--set", choices=sorted(SETS), default="doubled")
    args = ap.parse_args()
    make, version = SETS[args.set]
    items = make(args.strips)
    strips, refs = [s for s, _ in items], [t for _, t in items]
    if args.stretch != 1.0:
        strips = [cv2.resize(s, (max(1, round(s.shape[1] * args.stretch)), s.shape[0]), interpolation=cv2.INTER_CUBIC)
                  for s in strips]
    hyps = read_checkpoint(args.checkpoint, strips) if args.checkpoint else read_onnx(args.model, strips)
    counts = [metrics.words_wrong(r, h) for r, h in zip(refs, hyps)]
    total, wrong = np.sum(counts, axis=0)
    misread = [(r, h) for (r, h), (_, w) in zip(zip(refs, hyps), counts) if w]
    cer, _ = metrics.score(refs, hyps)
    source = args.checkpoint or os.path.relpath(args.model, REPO)
    print(f"{source}: {len(refs)} strips ({version}, "
          f"stretch {args.stretch}), {total} words, {wrong / total * 100:.2f}% wrong, "
          f"CER {cer * 100:.2f}%")
    if args.set == "doubled":
        for name, sign in (("doubled letter", False), ("doubled sign", True)):
            n = w = 0
            for r, h in zip(refs, hyps):
                for word in r.split():
                    if doubled.has_doubled_sign(word) == sign:
                        n += 1
                        w += word not in h.split()
            print(f"  {name}: {n} words, {w / max(n, 1) * 100:.2f}% not read anywhere in their strip")
    if args.set == "typeset":
        folded, _ = metrics.score([r.translate(typeset.FOLD) for r in refs], [h.translate(typeset.FOLD) for h in hyps])
        print(f"  CER with the marks folded to typewriter marks on both sides: {folded * 100:.2f}%")
    for r, h in misread[:args.show]:
        print(f"    {r!r}\n -> {h!r}")


if __name__ == "__main__":
    main()
