"""Averages the weights of train.py checkpoints of one run into a checkpoint of their own.

    /usr/bin/python3 training/average_checkpoints.py OUT.pt IN.pt [IN.pt ...]

One step's weights scatter from one validation to the next; the average of several steps of
a run (same network, same table) often reads better than any of them. Batch-norm statistics are
averaged too. OUT keeps the last checkpoint's configuration and arguments (export_en.py reads
them), and records its sources.
"""
import argparse
import os

import torch


def average(states):
    last = states[-1]["model"]
    for st in states:
        if st["model"].keys() != last.keys() or st["cfg"] != states[-1]["cfg"]:
            raise SystemExit("the checkpoints hold different networks")
    return {k: sum(st["model"][k] for st in states) / len(states) if v.is_floating_point() else v
            for k, v in last.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("inputs", nargs="+")
    args = ap.parse_args()
    states = [torch.load(p, map_location="cpu") for p in args.inputs]
    steps = [st.get("step") for st in states]
    torch.save({"model": average(states), "cfg": states[-1]["cfg"], "step": steps[-1], "args": states[-1]["args"],
                "averaged": [{"checkpoint": os.path.basename(p), "step": s} for p, s in zip(args.inputs, steps)]},
               args.out)
    print(f"{args.out}: the average of steps {steps}")


if __name__ == "__main__":
    main()
