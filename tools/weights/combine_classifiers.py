#!/usr/bin/python3
"""Joins the trained orientation classifier and PaddleOCR's converted one into one
classification.onnx.

    combine_classifiers.py TRAINED PPOCR OUT [--ppocr-weight W] [--checker PATH]

Both take the engine's block [n, 3, 48, 192] and give two logits per strip (upright, upside
down). The joint model runs both on the same input and gives TRAINED's logits plus W times
PPOCR's: the log-odds of the two add up, so a strip is turned when the two together are sure
of it. They fail on different strips: the trained network is sure of long lines, which PaddleOCR's
sees squeezed to a quarter of their width; PaddleOCR's is sure of more short words and
figures, on which the trained one hesitates. W stays below 1 because PaddleOCR's is sometimes
confidently wrong about long upright lines: from W = 0.75 on, upright validation strips come
near the engine's threshold (training/validate_cls.py measures the choice).

With --checker (tools/weights/check_model), OUT is run through ONNX Runtime on rendered strips
and must give TRAINED's logits plus W times PPOCR's.
"""
import argparse
import os
import sys
import tempfile

import numpy as np
import onnx
from onnx import compose, helper, numpy_helper, version_converter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from convert_models import CLASSIFIER_WIDTH, expect, run, sample_image, strip_inputs  # noqa: E402

PPOCR_WEIGHT = 0.5
OUTPUT = "output"


def default_opset(model):
    return next(o.version for o in model.opset_import if o.domain in ("", "ai.onnx"))


def combine(trained, ppocr, ppocr_weight):
    """One model with input "x" (both models' input 0) and output "output"."""
    opset = max(default_opset(trained), default_opset(ppocr))
    trained, ppocr = (m if default_opset(m) == opset else version_converter.convert_version(m, opset)
                      for m in (trained, ppocr))
    parts = []
    for prefix, model in (("trained/", trained), ("ppocr/", ppocr)):
        if len(model.graph.input) != 1 or [o.name for o in model.graph.output] != [OUTPUT]:
            raise SystemExit(f"{prefix[:-1]} classifier: expected one input and the output {OUTPUT!r}, got "
                             f"{[i.name for i in model.graph.input]} -> {[o.name for o in model.graph.output]}")
        parts.append(compose.add_prefix(model, prefix).graph)
    a, b = parts
    x = helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, ["n", 3, 48, CLASSIFIER_WIDTH])
    nodes = [helper.make_node("Identity", ["x"], [g.input[0].name]) for g in parts]
    nodes += list(a.node) + list(b.node)
    weight = numpy_helper.from_array(np.array(ppocr_weight, np.float32), "ppocr_weight")
    nodes += [helper.make_node("Mul", [b.output[0].name, "ppocr_weight"], ["ppocr_weighted"]),
              helper.make_node("Add", [a.output[0].name, "ppocr_weighted"], [OUTPUT])]
    out = helper.make_tensor_value_info(OUTPUT, onnx.TensorProto.FLOAT, ["n", 2])
    graph = helper.make_graph(nodes, "orientation", [x], [out],
                              initializer=list(a.initializer) + list(b.initializer) + [weight],
                              value_info=list(a.value_info) + list(b.value_info))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)],
                              ir_version=max(trained.ir_version, ppocr.ir_version))
    entry = model.metadata_props.add()
    entry.key, entry.value = "lumo_combined", f"trained + {ppocr_weight:g} x PaddleOCR"
    onnx.checker.check_model(model, full_check=True)
    return model


def verify(checker, trained_path, ppocr_path, out_path, ppocr_weight):
    rgb = sample_image()
    x = np.concatenate([strip_inputs(np.ascontiguousarray(s), CLASSIFIER_WIDTH)[0]
                        for s in (rgb, rgb[::-1, ::-1], rgb[:, :96])])
    with tempfile.TemporaryDirectory() as work:
        _, name, got = run(checker, out_path, x, work)
        _, _, a = run(checker, trained_path, x, work)
        _, _, b = run(checker, ppocr_path, x, work)
    expect(name == OUTPUT and got.shape == (3, 2), f"combined classifier output {name} {got.shape}")
    diff = float(np.abs(got - (a + ppocr_weight * b)).max())
    print(f"  classification.onnx (combined): max |logits - sum| = {diff:.2e}, "
          f"log-odds of upside down {np.round(got[:, 1] - got[:, 0], 2).tolist()}")
    expect(diff < 1e-4, "combined classifier differs from the weighted sum of its parts")
    # The short strip only checks the sum: a few letters may leave the models undecided.
    expect(got[0, 1] < got[0, 0] and got[1, 1] > got[1, 0], "combined classifier misjudges the sample line")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("trained")
    parser.add_argument("ppocr")
    parser.add_argument("out")
    parser.add_argument("--ppocr-weight", type=float, default=PPOCR_WEIGHT)
    parser.add_argument("--checker", help="the check_model program: run and compare the result")
    args = parser.parse_args()

    model = combine(onnx.load(args.trained), onnx.load(args.ppocr), args.ppocr_weight)
    onnx.save(model, args.out)
    print(f"  classification.onnx: trained + {args.ppocr_weight:g} x PaddleOCR's, "
          f"{os.path.getsize(args.out) / 1e6:.1f} MB, passes the ONNX checker")
    if args.checker:
        verify(args.checker, args.trained, args.ppocr, args.out, args.ppocr_weight)


if __name__ == "__main__":
    sys.exit(main())
