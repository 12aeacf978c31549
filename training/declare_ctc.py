#!/usr/bin/python3
"""Declares in the Vietnamese encoder's metadata that its output is CTC scores, so that the engine
decodes it directly instead of replaying the greedy path through the decoder one run per
character, and shows that the engine reads the very same texts either way.

    /usr/bin/python3 training/declare_ctc.py [--models models/vi] [--lines 300] [--pages 6] [--write]

Both ways read the held-apart validation lines that validate.py renders as small pages (texts
and fonts never trained on) and the validation pages of validate_pages.py (long lines, cut into
pieces), through the engine (build/python) with the Vietnamese files of --models, the encoder
as it is and with the declaration. Prints the lines compared, those whose text or confidence
differ, and the seconds each way; with --write, and only when no text differs, the declared
encoder replaces the one in --models.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import cv2
import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import validate_pages  # noqa: E402
from lumo_rec import engine  # noqa: E402

KEY, VALUE = "encoder_output", "ctc_scores"


def declared(model):
    """The encoder with the declaration; any earlier one of the same key is replaced."""
    kept = [p for p in model.metadata_props if p.key != KEY]
    del model.metadata_props[:]
    model.metadata_props.extend(kept)
    onnx.helper.set_model_props(model, {**{p.key: p.value for p in kept}, KEY: VALUE})
    return model


def read_all(weights, images):
    """Per image, the (text, confidence) of each record, and the seconds all took."""
    eng = engine.module().OcrEngine(weights, threads=1)
    eng.extract_array(images[0], lang="vi")  # models loaded before the clock runs
    start = time.perf_counter()
    out = [[(r["text"], r["confidence"]) for r in eng.extract_array(image, lang="vi", return_dict=True)]
           for image in images]
    return out, time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--models", default=os.path.join(engine.REPO, "models", "vi"))
    ap.add_argument("--lines", type=int, default=300)
    ap.add_argument("--pages", type=int, default=6)
    ap.add_argument("--write", action="store_true")
    args = ap.parse_args()

    source = os.path.join(args.models, "model_encoder.onnx")
    model = onnx.load(source)
    if any(p.key == KEY for p in model.metadata_props):
        print(f"{source} declares {KEY} already; comparing with the declaration removed")
        kept = [p for p in model.metadata_props if p.key != KEY]
        del model.metadata_props[:]
        model.metadata_props.extend(kept)
    with tempfile.TemporaryDirectory() as td:
        plain_dir, declared_dir = os.path.join(td, "plain"), os.path.join(td, "declared")
        for folder, encoder in ((plain_dir, model), (declared_dir, declared(onnx.load(source)))):
            os.makedirs(folder)
            for name in engine.VI_FILES:
                shutil.copy(os.path.join(args.models, name), folder)
            onnx.save(encoder, os.path.join(folder, "model_encoder.onnx"))

        sets = {"validation lines": [rgb[:, :, ::-1].copy() for _, rgb in engine.engine_lines(args.lines, 7)]}
        for name, items in validate_pages.validation_pages(args.pages, 11).items():
            sets[f"validation pages {name}"] = [cv2.imread(path, cv2.IMREAD_COLOR) for path, _ in items]

        differ = 0
        for name, images in sets.items():
            plain, plain_s = read_all(engine.weights_with(plain_dir), images)
            ctc, ctc_s = read_all(engine.weights_with(declared_dir), images)
            records = sum(len(r) for r in plain)
            texts = [(a, b) for pa, pb in zip(plain, ctc) for a, b in zip(pa, pb) if a[0] != b[0]]
            texts += [(None, None)] * sum(len(pa) != len(pb) for pa, pb in zip(plain, ctc))
            confidences = max((abs(a[1] - b[1]) for pa, pb in zip(plain, ctc) for a, b in zip(pa, pb)), default=0.0)
            differ += len(texts)
            print(f"{name}: {len(images)} images, {records} lines, {len(texts)} texts differ, "
                  f"largest confidence difference {confidences:.2e}; {plain_s:.2f} s token by token, "
                  f"{ctc_s:.2f} s decoded directly")
            for a, b in texts[:5]:
                print(f"   {a!r}\n-> {b!r}")
        if args.write:
            if differ:
                print("texts differ: the encoder is left as it is")
                return 1
            shutil.copy(os.path.join(declared_dir, "model_encoder.onnx"), source)
            print(f"wrote {source}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
