"""The recogniser seen through the English engine's contract.

The English stage feeds strips resized (bilinear) to 48 pixels high, red scaled to [-1, 1] and
green and blue to [0, 2], batched at the width of the widest strip with zero columns on the
right, and decodes "output" [n, T, C] greedily over a class table: its built-in 97 classes, or
the table the model declares in its metadata ("ctc_classes", a JSON array). `EnglishExport`
turns that into what the network reads (32 pixels high, B, G, R planes in [0, 1]) inside the
graph and hands back the network's scores of the table's classes, so one set of weights serves
both languages.
"""
import json
import os
import struct
import subprocess
import tempfile

import cv2
import numpy as np
import onnx
import torch
import torch.nn as nn
import torch.nn.functional as F
from onnx import numpy_helper

from . import vocab
from .model import Recognizer
from .onnx_io import HERE

HEIGHT = 48
# The English stage's built-in table (blank, codes 0x30-0x7E, codes 0x21-0x2F, the space
# twice), from the engine's own copy.
with open(os.path.join(os.path.dirname(HERE), "src", "recognition", "english_classes.json"), encoding="utf-8") as _f:
    CLASSES = json.load(_f)
# A class whose text an earlier class already has (the second space) never wins: the first one
# carries that character's whole probability.
UNUSED_LOGIT = -1e4
BLANK_ROW_LOGIT = -100.0


def class_tokens(classes=CLASSES):
    """Token id of the network for each class of an English table (the blank for the blank), and
    whether the class repeats an earlier one's text."""
    tokens, repeats = [vocab.BLANK], [False]
    for k, c in enumerate(classes[1:], 1):
        tokens.append(vocab.CHAR_TO_ID[c])
        repeats.append(c in classes[1:k])
    return tokens, repeats


def extended_classes(extra):
    """The built-in table followed by the characters of `extra` it lacks, in the order given."""
    return CLASSES + [c for i, c in enumerate(extra) if c not in CLASSES and c not in extra[:i]]


def block(rgb, width=None):
    """RGB uint8 strip -> float32 [3, 48, width] exactly as the English stage builds it:
    bilinear to 48 high and ceil(48 * ratio) wide (at most `width`), red shifted by 0.5,
    all divided by 0.5, zero columns on the right."""
    h, w = rgb.shape[:2]
    tw = int(np.ceil(np.float32(np.float32(w) / np.float32(h)) * np.float32(HEIGHT)))
    width = tw if width is None else width
    tw = max(1, min(tw, width))
    img = cv2.resize(rgb, (tw, HEIGHT), interpolation=cv2.INTER_LINEAR).astype(np.float32) / 255.0
    img[:, :, 0] -= 0.5
    img /= 0.5
    out = np.zeros((3, HEIGHT, width), np.float32)
    out[:, :, :tw] = img.transpose(2, 0, 1)
    return out


def _area_weights():
    """Area resize by 2/3: each three samples a, b, c become (2a + b) / 3 and (b + 2c) / 3.
    Returned as the [32, 48] matrix of the rows, the stride-3 kernels [6, 1, 1, 3] giving both
    per colour plane (planes 2c and 2c + 1 from plane c), and the stride-2 transposed kernels
    [6, 1, 1, 2] that interleave them."""
    rows = torch.zeros(32, HEIGHT)
    for k in range(16):
        rows[2 * k, 3 * k:3 * k + 2] = torch.tensor([2.0, 1.0]) / 3
        rows[2 * k + 1, 3 * k + 1:3 * k + 3] = torch.tensor([1.0, 2.0]) / 3
    pair = torch.tensor([[2.0, 1.0, 0.0], [0.0, 1.0, 2.0]]).div(3).view(2, 1, 1, 3).repeat(3, 1, 1, 1)
    interleave = torch.tensor([[1.0, 0.0], [0.0, 1.0]]).view(2, 1, 1, 2).repeat(3, 1, 1, 1)
    return rows, pair, interleave


def to_network(x, rows, pair, interleave, wide=False):
    """English blocks [n, 3, 48, W] -> (images [n, 3, 32, 2 * ceil(W / 3)] as the network
    reads them, frames [n] of each strip's own width). `wide`: the columns are kept (images
    [n, 3, 32, W]), so that the network sees the strip half as wide again and has 1.5 times the
    frames for each character, room for the blank between two equal narrow ones (`ll`, `--`);
    a network must be trained so. The zero columns on the right are
    replaced by the strip's last column, as training pads; a column of the strip itself is
    never zero throughout (that would take red 127.5 with no green or blue in every row).
    Written without shape arithmetic so that the exported graph keeps batch and width free."""
    cols = torch.cumsum(torch.ones_like(x[:, 0, 0, :], dtype=torch.int64), dim=1)  # [n, W]: 1 .. W
    inked = (x.abs().amax(dim=2).amax(dim=1) > 0).to(torch.int64)                 # [n, W]
    width = torch.clamp((inked * cols).amax(dim=1), min=1)                        # [n] columns of the strip
    at_last = (cols == width.unsqueeze(1)).to(x.dtype)[:, None, None, :]          # [n, 1, 1, W]
    last = (x * at_last).sum(dim=3, keepdim=True)                                 # [n, 3, 48, 1]
    x = torch.where((cols > width.unsqueeze(1))[:, None, None, :], last, x)
    if wide:
        bgr = (x * 0.5 + torch.tensor([0.5, 0.0, 0.0]).view(1, 3, 1, 1)).flip(1)
        return torch.matmul(rows, bgr), torch.div(width + 3, 4, rounding_mode="floor")
    # two more copies of the last column: the stride-3 kernels then cover ceil(W / 3) triples
    x = torch.cat([x, last, last], dim=3)
    bgr = (x * 0.5 + torch.tensor([0.5, 0.0, 0.0]).view(1, 3, 1, 1)).flip(1)
    img = torch.matmul(rows, bgr)                                                 # [n, 3, 32, W + 2]
    img = F.conv_transpose2d(F.conv2d(img, pair, stride=(1, 3), groups=3), interleave, stride=(1, 2), groups=3)
    frames = torch.div(width * 2 + 11, 12, rounding_mode="floor")                 # ceil(width * 2/3 / 4)
    return img, frames


def masked_logits(net, img, frames):
    """Per-frame scores [n, F, V] of the network (before its log-softmax: the English stage
    normalises over its own classes), frames past each strip's own masked out of attention
    as in training, and the mask [n, F]."""
    f = net.cnn(img).squeeze(2).transpose(1, 2)
    h = net.inp(f)
    index = torch.cumsum(torch.ones_like(h[:, :, 0], dtype=torch.int64), dim=1) - 1  # [n, F]
    valid = index < frames.unsqueeze(1)
    keep = valid.unsqueeze(2).to(h.dtype)
    bias = (~valid).to(h.dtype).mul(-1e4).unsqueeze(1).unsqueeze(1)
    for blk in net.blocks:
        h = blk(h, bias, keep)
    return net.head(net.ln(h)), valid


def network_input(x, wide=False):
    """English blocks [n, 3, 48, W] -> (network images [n, 3, 32, W'], frames [n])."""
    return to_network(x, *_area_weights(), wide=wide)


def is_wide(net):
    """Whether `net` was trained on the English input with its columns kept (`to_network`)."""
    return getattr(net, "english_wide", False)


class EnglishExport(nn.Module):
    """[n, 3, 48, W] English blocks -> "output" [n, W'/4, C] logits in the order of `classes`;
    frames past a strip's own width are the blank."""

    def __init__(self, net, classes=CLASSES):
        super().__init__()
        self.net = net
        self.wide = is_wide(net)
        tokens, repeats = class_tokens(classes)
        self.register_buffer("tokens", torch.tensor(tokens, dtype=torch.int64))
        self.register_buffer("repeats", torch.tensor(repeats))
        blank = torch.full((len(classes),), BLANK_ROW_LOGIT)
        blank[0] = 0.0
        self.register_buffer("blank_row", blank)
        rows, pair, interleave = _area_weights()
        self.register_buffer("rows", rows)
        self.register_buffer("pair", pair)
        self.register_buffer("interleave", interleave)

    def forward(self, x):
        img, frames = to_network(x, self.rows, self.pair, self.interleave, self.wide)
        scores, valid = masked_logits(self.net, img, frames)
        out = torch.index_select(scores, 2, self.tokens).masked_fill(self.repeats, UNUSED_LOGIT)
        return torch.where(valid.unsqueeze(2), out, self.blank_row)


def greedy_text(logits, classes=CLASSES):
    """CTC greedy reading of one strip's [T, C] rows, as the English stage decodes them."""
    text, prev = [], -1
    for k in np.asarray(logits).argmax(axis=1).tolist():
        if k != 0 and k != prev:
            text.append(classes[k])
        prev = k
    return "".join(text)


def export(net, path, classes=CLASSES):
    """Writes net as the English stage's recognition.onnx: input "x" [n, 3, 48, W] with free
    batch and width, output "output" [n, T, C]; a table other than the built-in one is declared
    in the model's metadata."""
    model = EnglishExport(net.eval(), classes).eval()
    tmp = path + ".tmp"
    with torch.no_grad():
        torch.onnx.export(model, (torch.rand(2, 3, HEIGHT, 320),), tmp, opset_version=13, input_names=["x"],
                          output_names=["output"],
                          dynamic_axes={"x": {0: "n", 3: "width"}, "output": {0: "n", 1: "steps"}})
    if classes != CLASSES:
        m = onnx.load(tmp)
        onnx.helper.set_model_props(m, {"ctc_classes": json.dumps(classes, ensure_ascii=False)})
        onnx.save(m, tmp)
    onnx.checker.check_model(onnx.load(tmp))
    os.replace(tmp, path)


def from_encoder_onnx(path, cfg, prefix="rec."):
    """The network of an exported model_encoder.onnx (or, with prefix "net.", of an English
    recognition.onnx), as a trainable Recognizer: the exporter folded each batch norm into its
    convolution and stored the linear layers as MatMul weights, so both are read back in graph
    order. The folded convolutions get batch norms that reproduce them exactly in eval mode;
    their statistics are set by `calibrate_norms`."""
    m = onnx.load(path)
    init = {t.name: numpy_helper.to_array(t).copy() for t in m.graph.initializer}
    net = Recognizer(**cfg)
    # "pair": the English graph's area resize, not a layer of the network
    convs = [n for n in m.graph.node if n.op_type == "Conv" and n.input[1] in init
             and init[n.input[1]].ndim == 4 and n.input[1] != "pair"]
    mats = [n for n in m.graph.node if n.op_type == "MatMul" and n.input[1] in init]
    conv_layers = [l for l in net.cnn if isinstance(l, nn.Conv2d)]
    norms = [l for l in net.cnn if isinstance(l, nn.BatchNorm2d)]
    linears = [net.inp] + [l for b in net.blocks for l in (b.qkv, b.proj, b.ff[0], b.ff[2])] + [net.head]
    if len(convs) != len(conv_layers) or len(mats) != len(linears):
        raise ValueError(f"{path}: {len(convs)} convolutions and {len(mats)} matrix products, expected "
                         f"{len(conv_layers)} and {len(linears)}")
    state = net.state_dict()
    with torch.no_grad():
        for node, conv, bn in zip(convs, conv_layers, norms):
            conv.weight.copy_(torch.from_numpy(init[node.input[1]]))
            bn.weight.fill_(1.0)
            bn.bias.copy_(torch.from_numpy(init[node.input[2]]))
            bn.running_mean.zero_()
            bn.running_var.fill_(1.0 - bn.eps)
        for node, lin in zip(mats, linears):
            weight = init[node.input[1]].T.copy()
            if lin is net.head:
                weight = grown_rows(weight)
            lin.weight.copy_(torch.from_numpy(weight))
        for name, value in init.items():
            if name.startswith(prefix):
                key = name[len(prefix):]
                state[key].copy_(torch.from_numpy(grown_rows(value, NEW_SIGN_BIAS) if key == "head.bias" else value))
    return net


# A new sign starts this much less likely than its look-alike, which keeps reading it until
# training teaches the difference.
NEW_SIGN_BIAS = -3.0


def grown_rows(rows, shift=0.0):
    """The head's rows (or biases) of a network trained over a shorter vocabulary, grown to the
    whole one: each new character's row copied from its look-alike's (`vocab.LOOKALIKES`),
    `shift` added."""
    if len(rows) == vocab.TOTAL:
        return rows
    old = len(rows)
    grown = [rows]
    for c in vocab.CHARS[old - vocab.N_SPECIAL:]:
        grown.append(rows[vocab.CHAR_TO_ID[vocab.LOOKALIKES[c]]][None] + shift)
    return np.concatenate(grown)


def calibrate_norms(net, images):
    """Sets each batch norm of a network read by `from_encoder_onnx` so that training mode
    (batch statistics) starts where eval mode is: the running statistics become those of the
    convolution's output on `images`, the scale their standard deviation and the shift the
    folded bias plus their mean. Eval-mode outputs are unchanged."""
    norms = [l for l in net.cnn if isinstance(l, nn.BatchNorm2d)]
    stats = {}

    def hook(bn):
        def f(module, inp, out):
            y = inp[0].transpose(0, 1).reshape(inp[0].shape[1], -1)
            stats[bn] = (y.mean(dim=1), y.var(dim=1, unbiased=False))
        return f

    handles = [bn.register_forward_hook(hook(bn)) for bn in norms]
    net.eval()
    with torch.no_grad():
        net(images)
    for h in handles:
        h.remove()
    with torch.no_grad():
        for bn in norms:
            mean, var = stats[bn]
            bn.bias.add_(mean)
            bn.running_mean.copy_(mean)
            bn.running_var.copy_(var)
            bn.weight.copy_(torch.sqrt(var + bn.eps))
    return net


def read(net, strips, classes=CLASSES):
    """Texts of RGB strips as the English stage reads them with `net` exported (torch)."""
    model = EnglishExport(net, classes).eval()
    texts = [None] * len(strips)
    with torch.no_grad():
        for idx, blocks in batches(strips):
            for i, rows in zip(idx, model(torch.from_numpy(blocks)).numpy()):
                texts[i] = greedy_text(rows, classes)
    return texts


def batches(strips):
    """The English stage's batches of RGB strips: (indices, blocks [n, 3, 48, W]) in order of
    aspect ratio, six at most, W from the widest strip (320 at least)."""
    ratios = [np.float32(s.shape[1]) / np.float32(s.shape[0]) for s in strips]
    order = sorted(range(len(strips)), key=lambda i: ratios[i])
    out = []
    for k in range(0, len(order), 6):
        idx = order[k:k + 6]
        width = int(np.float32(max(max(ratios[i] for i in idx), np.float32(20 / 3))) * np.float32(HEIGHT))
        out.append((idx, np.stack([block(strips[i], width) for i in idx])))
    return out


def run_ort(model_path, blocks, threads=1):
    """Outputs of model_path on each batch of blocks through ONNX Runtime (node): a list of
    (array, ms per run)."""
    with tempfile.TemporaryDirectory() as td:
        inp, out = os.path.join(td, "in.bin"), os.path.join(td, "out.json")
        with open(inp, "wb") as f:
            f.write(struct.pack("<i", len(blocks)))
            for b in blocks:
                b = np.ascontiguousarray(b, dtype=np.float32)
                f.write(struct.pack("<ii", b.shape[0], b.shape[3]))
                f.write(b.tobytes())
        subprocess.run(["node", os.path.join(HERE, "ort_en.js"), model_path, inp, out, "--threads", str(threads)],
                       check=True)
        with open(out) as f:
            res = json.load(f)["batches"]
    return [(np.array(r["data"], np.float32).reshape(r["dims"]), r["ms"]) for r in res]


def check_against_torch(net, model_path, blocks, tol=1e-4, classes=CLASSES):
    """Max abs difference of the ONNX outputs from torch's on each batch, after checking the
    output shape [n, T, C] and that both read the same texts; raises above tol, or above 2e-6
    of the largest score compared when that is more (float32 rounding grows with the scores)."""
    model = EnglishExport(net.eval(), classes).eval()
    worst = 0.0
    scale = 0.0
    for b, (got, _) in zip(blocks, run_ort(model_path, blocks)):
        with torch.no_grad():
            ref = model(torch.from_numpy(b)).numpy()
        if got.shape != ref.shape or got.shape[2] != len(classes):
            raise AssertionError(f"{model_path}: output {list(got.shape)}, torch gives {list(ref.shape)}")
        texts = [(greedy_text(g, classes), greedy_text(r, classes)) for g, r in zip(got, ref)]
        for g, r in texts:
            if g != r:
                raise AssertionError(f"{model_path}: ONNX reads {g!r} where torch reads {r!r}")
        worst = max(worst, float(np.abs(got - ref).max()))
        scale = max(scale, float(np.abs(ref[ref > -1e3]).max(initial=0.0)))
    if worst > max(tol, 2e-6 * scale):
        raise AssertionError(f"ONNX differs from torch by {worst:g}")
    return worst
