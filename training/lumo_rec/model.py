"""Recogniser: a small CNN that turns the 32-pixel-high line into one feature vector per
4 pixel columns, a few Transformer encoder layers (each with a depthwise convolution for
local order), and a CTC head over the whole token set (the blank is id 0, <pad>).
Self-attention instead of an LSTM: on the CPU it trains about four times faster per step.

For the engine the network is split in two ONNX graphs:
  encoder  image [1, 3, 32, W] -> memory [1, W/4, V] (per-frame log-probabilities)
  decoder  (tgt_inp [T, 1], memory) -> output [1, T, V]
The decoder replays the greedy CTC path: row t holds the log-probabilities of the frame
that carries the t-th character of the path (repeats merged, blanks dropped), so the
engine's argmax picks that character with its probability as confidence; once the path
is exhausted the row selects <eos>.
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

from . import vocab

DEFAULT_CFG = dict(channels=(32, 64, 96, 128, 192), dim=192, heads=4, ff=384, layers=3)


def _cbr(cin, cout, k=3, p=1):
    return [nn.Conv2d(cin, cout, k, padding=p, bias=False), nn.BatchNorm2d(cout), nn.ReLU(inplace=True)]


class Block(nn.Module):
    """Pre-norm layer: depthwise conv over frames, self-attention, feed-forward."""

    def __init__(self, dim, heads, ff, kernel=5, dropout=0.1):
        super().__init__()
        self.heads = heads
        self.ln0 = nn.LayerNorm(dim)
        self.dw = nn.Conv1d(dim, dim, kernel, padding=kernel // 2, groups=dim)
        self.ln1 = nn.LayerNorm(dim)
        self.qkv = nn.Linear(dim, 3 * dim)
        self.proj = nn.Linear(dim, dim)
        self.ln2 = nn.LayerNorm(dim)
        self.ff = nn.Sequential(nn.Linear(dim, ff), nn.GELU(), nn.Linear(ff, dim))
        self.drop = nn.Dropout(dropout)

    def forward(self, x, bias=None, keep=None):
        """x [B, F, D]; bias [B, 1, 1, F] additive attention mask; keep [B, F, 1] 1 for real frames."""
        b, f, d = x.shape
        y = self.ln0(x)
        if keep is not None:
            y = y * keep
        x = x + self.drop(self.dw(y.transpose(1, 2)).transpose(1, 2))
        q, k, v = self.qkv(self.ln1(x)).reshape(b, f, 3, self.heads, d // self.heads).permute(2, 0, 3, 1, 4)
        a = torch.matmul(q, k.transpose(2, 3)) * (1.0 / math.sqrt(d // self.heads))
        if bias is not None:
            a = a + bias
        y = torch.matmul(a.softmax(dim=-1), v).transpose(1, 2).reshape(b, f, d)
        x = x + self.drop(self.proj(y))
        return x + self.drop(self.ff(self.ln2(x)))


class Recognizer(nn.Module):
    def __init__(self, channels=(32, 64, 96, 128, 192), dim=192, heads=4, ff=384, layers=3, n_class=vocab.TOTAL):
        super().__init__()
        c1, c2, c3, c4, c5 = channels
        self.cnn = nn.Sequential(
            *_cbr(3, c1), nn.MaxPool2d(2, 2),                       # 16 x W/2
            *_cbr(c1, c2), nn.MaxPool2d(2, 2),                      # 8 x W/4
            *_cbr(c2, c3), *_cbr(c3, c3), nn.MaxPool2d((2, 1)),     # 4 x W/4
            *_cbr(c3, c4), *_cbr(c4, c4), nn.MaxPool2d((2, 1)),     # 2 x W/4
            *_cbr(c4, c5, k=(2, 3), p=(0, 1)),                      # 1 x W/4
        )
        self.inp = nn.Linear(c5, dim)
        self.blocks = nn.ModuleList([Block(dim, heads, ff) for _ in range(layers)])
        self.ln = nn.LayerNorm(dim)
        self.head = nn.Linear(dim, n_class)

    @staticmethod
    def frames(width):
        return width // 4

    def forward(self, x, lengths=None):
        """x [B, 3, 32, W] -> log-probs [F, B, V]. lengths: frames per sample (padding excluded)."""
        f = self.cnn(x).squeeze(2).transpose(1, 2)  # [B, F, C]
        h = self.inp(f)
        bias = keep = None
        if lengths is not None and bool((lengths < h.shape[1]).any()):
            valid = torch.arange(h.shape[1]).unsqueeze(0) < lengths.unsqueeze(1)  # [B, F]
            keep = valid.unsqueeze(2).to(h.dtype)
            bias = (~valid).to(h.dtype).mul(-1e4)[:, None, None, :]
        for blk in self.blocks:
            h = blk(h, bias, keep)
        return F.log_softmax(self.head(self.ln(h)), dim=2).transpose(0, 1)


def from_checkpoint(state):
    """The network held by a checkpoint dict that train.py saved (last.pt, best.pt)."""
    net = Recognizer(**state["cfg"])
    net.load_state_dict(state["model"])
    # trained on the English input with its columns kept (english.to_network)
    net.english_wide = bool(state.get("args", {}).get("en_wide", False))
    return net


class EncoderExport(nn.Module):
    def __init__(self, rec):
        super().__init__()
        self.rec = rec

    def forward(self, image):
        return self.rec(image).permute(1, 0, 2)  # [1, F, V]


class DecoderExport(nn.Module):
    def __init__(self, n_class=vocab.TOTAL):
        super().__init__()
        eos = torch.full((n_class,), -100.0)
        eos[vocab.EOS] = 0.0
        self.register_buffer("eos_row", eos)

    def forward(self, tgt_inp, memory):
        lp = memory[0]                                    # [F, V]
        ids = torch.argmax(lp, dim=1)                     # [F]
        prev = torch.cat([torch.full_like(ids[:1], -1), ids[:-1]])
        keep = (ids != vocab.BLANK) & (ids != prev)
        rank = torch.cumsum(keep.to(torch.int64), dim=0)  # [F]
        pos = torch.arange(1, tgt_inp.shape[0] + 1, dtype=torch.int64)  # [T]
        match = ((rank.unsqueeze(0) == pos.unsqueeze(1)) & keep.unsqueeze(0)).to(lp.dtype)  # [T, F]
        rows = torch.matmul(match, lp)                    # [T, V]
        has = match.sum(dim=1, keepdim=True) > 0.5
        out = torch.where(has, rows, self.eos_row.unsqueeze(0))
        return out.unsqueeze(0)                           # [1, T, V]


def greedy_decode(logp, lengths=None):
    """logp [F, B, V] -> list of (token ids, probs) per sample, CTC greedy path."""
    p, ids = logp.max(dim=2)
    p = p.exp()
    res = []
    for b in range(logp.shape[1]):
        n = int(lengths[b]) if lengths is not None else logp.shape[0]
        seq, probs, prev = [], [], -1
        for t in range(n):
            i = int(ids[t, b])
            if i != vocab.BLANK and i != prev:
                seq.append(i)
                probs.append(float(p[t, b]))
            prev = i
        res.append((seq, probs))
    return res
