#!/usr/bin/python3
"""Encoder-decoder pair of realistic size for timing the Vietnamese recogniser.

    /usr/bin/python3 benchmarks/make_vi_models.py DEST [--tokens 10 40 128] [--seed 0]

Writes to DEST:
  model_encoder.onnx        "image" float32 [1, 3, 32, W] -> "memory" float32 [W/8, 1, 256]:
                            a six-layer CNN (conv 3x3 + batch norm + ReLU, pooling
                            height 32 -> 1 and width W -> W/8, so 64 positions for
                            a 512-wide line) and a linear projection.
  model_decoder_n<N>.onnx   "tgt_inp" int64 [T, 1] and "memory" [S, 1, 256] -> "output"
                            float32 [1, T, 230]: token embedding, sinusoidal positions,
                            3 transformer decoder layers (width 256, 8 heads,
                            feed-forward 1024, causal self-attention) and a linear head.
                            On top of the network's scores, row p gets +50 on the end
                            token (2) when p >= N and on a character id otherwise,
                            so greedy decoding emits exactly N characters: the end
                            token comes when T (the number of tokens fed) exceeds N,
                            after N + 1 decoder runs.
  vocab.json                {"chars": [226 strings], "total_vocab_size": 230}

Weights are random (seeded); only the amount of work is realistic. Exported
with torch.onnx.export at opset 14. bench_recognition_vi runs this script by
itself when its models folder lacks a file.
"""
import argparse
import json
import math
import unicodedata
from pathlib import Path

import torch
from torch import nn

OPSET = 14
D_MODEL = 256
VOCAB_SIZE = 230
SPECIAL_TOKENS = 4          # <pad>, <sos>, <eos>, <mask>
END_TOKEN = 2
BIAS = 50.0
MAX_POSITIONS = 512


def vietnamese_chars():
    """226 token texts: Vietnamese letters with every tone, other Latin letters, digits, punctuation."""
    vowels = "aăâeêioôơuưy"
    tones = ["", "\u0301", "\u0300", "\u0309", "\u0303", "\u0323"]
    lower = [unicodedata.normalize("NFC", v + t) for v in vowels for t in tones]
    consonants = "bcdđghklmnpqrstvxfjwz"
    letters = lower + list(consonants)
    letters += [c.upper() for c in letters]
    chars = letters + list("0123456789") + [" "] + list("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")
    chars = list(dict.fromkeys(chars))[:VOCAB_SIZE - SPECIAL_TOKENS]
    assert len(chars) == VOCAB_SIZE - SPECIAL_TOKENS, len(chars)
    assert all(len(c) == 1 for c in chars)
    return chars


def conv_block(cin, cout):
    return [nn.Conv2d(cin, cout, 3, padding=1, bias=False), nn.BatchNorm2d(cout), nn.ReLU(inplace=True)]


class Encoder(nn.Module):
    def __init__(self):
        super().__init__()
        layers = []
        layers += conv_block(3, 64) + [nn.MaxPool2d(2, 2)]                        # 16 x W/2
        layers += conv_block(64, 128) + [nn.MaxPool2d(2, 2)]                      # 8 x W/4
        layers += conv_block(128, 256) + conv_block(256, 256) + [nn.MaxPool2d(2, 2)]  # 4 x W/8
        layers += conv_block(256, 256) + [nn.MaxPool2d((2, 1), (2, 1))]          # 2 x W/8
        layers += conv_block(256, 256) + [nn.MaxPool2d((2, 1), (2, 1))]          # 1 x W/8
        self.cnn = nn.Sequential(*layers)
        self.project = nn.Linear(256, D_MODEL)

    def forward(self, image):
        features = self.cnn(image)                   # [1, 256, 1, S]
        features = features.flatten(2)               # [1, 256, S]
        features = features.permute(2, 0, 1)         # [S, 1, 256]
        return self.project(features)


class Decoder(nn.Module):
    def __init__(self, eos_after):
        super().__init__()
        self.eos_after = eos_after
        self.embed = nn.Embedding(VOCAB_SIZE, D_MODEL)
        position = torch.arange(MAX_POSITIONS, dtype=torch.float32).unsqueeze(1)
        scale = torch.exp(torch.arange(0, D_MODEL, 2, dtype=torch.float32) * (-math.log(10000.0) / D_MODEL))
        table = torch.zeros(MAX_POSITIONS, 1, D_MODEL)
        table[:, 0, 0::2] = torch.sin(position * scale)
        table[:, 0, 1::2] = torch.cos(position * scale)
        self.register_buffer("positions", table)
        layer = nn.TransformerDecoderLayer(D_MODEL, nhead=8, dim_feedforward=1024, dropout=0.0)
        self.layers = nn.TransformerDecoder(layer, num_layers=3)
        self.head = nn.Linear(D_MODEL, VOCAB_SIZE)

    def forward(self, tgt_inp, memory):
        length = tgt_inp.shape[0]
        steps = torch.arange(length, device=tgt_inp.device)
        x = self.embed(tgt_inp) * math.sqrt(D_MODEL) + self.positions[:length]   # [T, 1, 256]
        causal = (steps.unsqueeze(0) > steps.unsqueeze(1)).float() * -1e9        # [T, T]
        x = self.layers(x, memory, tgt_mask=causal)
        scores = self.head(x).transpose(0, 1)                                    # [1, T, 230]

        # Row p predicts token p + 1: a character while p < N, then the end token.
        chars = SPECIAL_TOKENS + (steps * 37) % (VOCAB_SIZE - SPECIAL_TOKENS)
        target = torch.where(steps >= self.eos_after, torch.full_like(steps, END_TOKEN), chars)
        ids = torch.arange(VOCAB_SIZE, device=tgt_inp.device)
        bias = (ids.unsqueeze(0) == target.unsqueeze(1)).float() * BIAS         # [T, 230]
        return scores + bias.unsqueeze(0)


def export_encoder(path):
    model = Encoder().eval()
    image = torch.rand(1, 3, 32, 512)
    with torch.no_grad():
        torch.onnx.export(model, (image,), str(path), opset_version=OPSET,
                          input_names=["image"], output_names=["memory"],
                          dynamic_axes={"image": {3: "W"}, "memory": {0: "S"}})


def export_decoder(path, eos_after):
    model = Decoder(eos_after).eval()
    tgt = torch.ones(5, 1, dtype=torch.int64)
    memory = torch.rand(64, 1, D_MODEL)
    with torch.no_grad():
        expected = model(tgt, memory)
        assert expected.shape == (1, 5, VOCAB_SIZE)
        torch.onnx.export(model, (tgt, memory), str(path), opset_version=OPSET,
                          input_names=["tgt_inp", "memory"], output_names=["output"],
                          dynamic_axes={"tgt_inp": {0: "T"}, "memory": {0: "S"}, "output": {1: "T"}})


def check_greedy(eos_after):
    """The torch model itself decodes exactly eos_after characters (one greedy pass)."""
    torch.manual_seed(0)
    model = Decoder(eos_after).eval()
    memory = torch.rand(64, 1, D_MODEL)
    tokens = [1]
    with torch.no_grad():
        while tokens[-1] != END_TOKEN and len(tokens) <= 129:
            scores = model(torch.tensor(tokens).unsqueeze(1), memory)
            tokens.append(int(scores[0, -1].argmax()))
    assert tokens[-1] == END_TOKEN and len(tokens) == eos_after + 2, (eos_after, len(tokens))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dest")
    parser.add_argument("--tokens", type=int, nargs="+", default=[10, 40, 128],
                        help="numbers of characters the decoders emit before the end token")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--check", action="store_true", help="also decode greedily in torch to check N")
    args = parser.parse_args()

    dest = Path(args.dest)
    dest.mkdir(parents=True, exist_ok=True)
    torch.manual_seed(args.seed)
    export_encoder(dest / "model_encoder.onnx")
    for n in args.tokens:
        torch.manual_seed(args.seed + 1)
        export_decoder(dest / f"model_decoder_n{n}.onnx", n)
        if args.check:
            check_greedy(n)
    (dest / "vocab.json").write_text(
        json.dumps({"chars": vietnamese_chars(), "total_vocab_size": VOCAB_SIZE}, ensure_ascii=False),
        encoding="utf-8")
    print(f"wrote encoder, decoders for N = {', '.join(map(str, args.tokens))} and vocab.json to {dest}")


if __name__ == "__main__":
    main()
