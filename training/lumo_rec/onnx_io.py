"""Export to the engine's two ONNX files and running them through ONNX Runtime (node)."""
import json
import os
import struct
import subprocess
import tempfile

import numpy as np
import torch

from . import vocab
from .model import DecoderExport, EncoderExport

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OPSET = 13
# onnxruntime-node, installed by training/setup.sh (outside the work tree).
ORT_DIR = os.environ.get("LUMO_ORT_DIR", os.path.join(os.path.expanduser("~"), ".cache", "lumo", "onnxruntime-node"))


def have_ort():
    import shutil
    return shutil.which("node") is not None and os.path.isfile(
        os.path.join(ORT_DIR, "node_modules", "onnxruntime-node", "package.json"))


def export(model, out_dir):
    """Writes model_encoder.onnx, model_decoder.onnx and vocab.json into out_dir."""
    os.makedirs(out_dir, exist_ok=True)
    model = model.eval()
    enc = EncoderExport(model).eval()
    dec = DecoderExport().eval()
    img = torch.rand(1, 3, 32, 160)
    tmp_e = os.path.join(out_dir, ".model_encoder.onnx.tmp")
    tmp_d = os.path.join(out_dir, ".model_decoder.onnx.tmp")
    with torch.no_grad():
        torch.onnx.export(enc, (img,), tmp_e, opset_version=OPSET, input_names=["image"],
                          output_names=["memory"],
                          dynamic_axes={"image": {3: "width"}, "memory": {1: "frames"}})
        mem = enc(img)
        tgt = torch.ones(3, 1, dtype=torch.int64)
        torch.onnx.export(dec, (tgt, mem), tmp_d, opset_version=OPSET, input_names=["tgt_inp", "memory"],
                          output_names=["output"],
                          dynamic_axes={"tgt_inp": {0: "T"}, "memory": {1: "frames"}, "output": {1: "T"}})
    import onnx
    # The engine then decodes the encoder's CTC scores itself, without running the decoder.
    encoder = onnx.load(tmp_e)
    onnx.helper.set_model_props(encoder, {"encoder_output": "ctc_scores"})
    onnx.save(encoder, tmp_e)
    for p in (tmp_e, tmp_d):
        onnx.checker.check_model(onnx.load(p))
    os.replace(tmp_e, os.path.join(out_dir, "model_encoder.onnx"))
    os.replace(tmp_d, os.path.join(out_dir, "model_decoder.onnx"))
    vocab.write_vocab_json(os.path.join(out_dir, "vocab.json"))


def write_inputs(path, tensors):
    with open(path, "wb") as f:
        f.write(struct.pack("<i", len(tensors)))
        for t in tensors:
            t = np.ascontiguousarray(t, dtype=np.float32)
            assert t.shape[:2] == (3, 32)
            f.write(struct.pack("<i", t.shape[2]))
            f.write(t.tobytes())


def write_memories(path, memories):
    with open(path, "wb") as f:
        f.write(struct.pack("<i", len(memories)))
        for m in memories:
            m = np.ascontiguousarray(m, dtype=np.float32)
            f.write(struct.pack("<ii", m.shape[-2], m.shape[-1]))
            f.write(m.tobytes())


def run_ort(model_dir, tensors, threads=2, dump=False, repeat=1, memories=False):
    """Recognises preprocessed strips with ONNX Runtime the way the engine does; returns one
    dict per strip (ids, probs, ms, and with dump the memory and every decoder score row).
    With memories=True the items are encoder outputs [1, F, V] fed straight to the decoder."""
    with tempfile.TemporaryDirectory() as td:
        inp, out = os.path.join(td, "in.bin"), os.path.join(td, "out.json")
        (write_memories if memories else write_inputs)(inp, tensors)
        cmd = ["node", os.path.join(HERE, "ort_run.js"), model_dir, inp, out, "--threads", str(threads),
               "--repeat", str(repeat)] + (["--dump"] if dump else []) + (["--memory"] if memories else [])
        subprocess.run(cmd, check=True)
        with open(out) as f:
            return json.load(f)


def check_against_torch(model, model_dir, tensors, tol=1e-4):
    """Max abs difference of the ONNX memory and decoder rows against torch; raises above tol."""
    res = run_ort(model_dir, tensors, threads=1, dump=True)
    enc, dec = EncoderExport(model.eval()).eval(), DecoderExport().eval()
    worst = 0.0
    with torch.no_grad():
        for t, r in zip(tensors, res):
            mem = enc(torch.from_numpy(t)[None])
            worst = max(worst, float(np.abs(mem.numpy().ravel() - np.array(r["memory"], np.float32)).max()))
            tokens = [vocab.SOS]
            for row in r["rows"]:
                out = dec(torch.tensor(tokens, dtype=torch.int64)[:, None], mem)[0, -1].numpy()
                worst = max(worst, float(np.abs(out - np.array(row, np.float32)).max()))
                tokens.append(int(np.argmax(out)))
            # the replayed path is the torch greedy CTC path
            ids = [i for i in r["ids"]]
            p, a = mem[0].max(dim=1)
            path, prev = [], -1
            for i in a.tolist():
                if i != vocab.BLANK and i != prev:
                    path.append(i)
                prev = i
            if ids != path[:128]:
                raise AssertionError(f"ONNX decode {ids} differs from the CTC path {path}")
    if worst > tol:
        raise AssertionError(f"ONNX differs from torch by {worst:g}")
    return worst
