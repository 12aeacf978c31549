"""Export of the orientation classifier to the engine's classification.onnx, and running
such a file through ONNX Runtime (node) on the engine's blocks."""
import json
import os
import struct
import subprocess
import tempfile

import numpy as np
import torch

from lumo_rec.onnx_io import HERE, OPSET, have_ort  # noqa: F401  (have_ort: for callers)


def export(net, path):
    """Writes the model as an ONNX file: input "x" [n, 3, 48, 192], output "output" [n, 2]."""
    net = net.eval()
    tmp = path + ".tmp"
    with torch.no_grad():
        torch.onnx.export(net, (torch.zeros(2, 3, 48, 192),), tmp, opset_version=OPSET, input_names=["x"],
                          output_names=["output"], dynamic_axes={"x": {0: "n"}, "output": {0: "n"}})
    import onnx
    onnx.checker.check_model(onnx.load(tmp))
    os.replace(tmp, path)


def run_ort(model_path, blocks, threads=1):
    """Logits [n, 2] of model_path on float32 blocks [n, 3, 48, 192], batches of 6 as the
    engine runs them; also the output dims of the last batch and ms per batch."""
    blocks = np.ascontiguousarray(blocks, dtype=np.float32)
    with tempfile.TemporaryDirectory() as td:
        inp, out = os.path.join(td, "in.bin"), os.path.join(td, "out.json")
        with open(inp, "wb") as f:
            f.write(struct.pack("<i", len(blocks)))
            f.write(blocks.tobytes())
        subprocess.run(["node", os.path.join(HERE, "ort_cls.js"), model_path, inp, out, "--threads", str(threads)],
                       check=True)
        with open(out) as f:
            res = json.load(f)
    return np.array(res["logits"], np.float32).reshape(-1, 2), res["dims"], res["ms"]


def check_against_torch(net, model_path, blocks, tol=1e-4):
    """Max abs difference of the ONNX logits from torch's; raises above tol."""
    got, dims, _ = run_ort(model_path, blocks)
    if list(dims)[1:] != [2]:
        raise AssertionError(f"{model_path}: output dims {dims}, expected [n, 2]")
    with torch.no_grad():
        ref = net.eval()(torch.from_numpy(np.asarray(blocks, np.float32))).numpy()
    worst = float(np.abs(got - ref).max())
    if worst > tol:
        raise AssertionError(f"ONNX differs from torch by {worst:g}")
    return worst
