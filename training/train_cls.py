"""Trains the orientation classifier; resumable, seeded, exports on improvement.

    nice -n 10 /usr/bin/python3 training/train_cls.py [--run-dir ~/.cache/lumo/training/cls] [--steps N]

Re-running the same command continues from RUN_DIR/last.pt. Every --val-every steps the
model is scored on held-apart strips (texts and fonts never trained on) at the engine's
threshold; when it turns fewer upright strips than the shipped model (MODELS_DIR/metrics.json),
or as few with a lower validation loss, it is exported there as classification.onnx.
"""
import argparse
import json
import math
import os
import signal
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumo_cls import RUN_DIR, data, model as modelmod, onnx_io  # noqa: E402
from train import log, lr_at, resume_run, save_atomic, write_metrics  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
THRESHOLD = 0.98  # the engine turns a strip when p(upside down) is above this
# An upright line turned over is read as garbage; an upside-down one left is too, but the
# first must never happen, so it weighs more when logit scales are compared.
UPRIGHT_TURNED_WEIGHT = 5
# Logit scales tried when the model is exported. Cross-entropy leaves many upside-down strips
# between 0.9 and 0.98, which the engine does not turn; a scale above 1 lets them through, and
# is only taken while no further upright validation strip reaches MARGIN (a margin for strips
# unlike the validation ones).
SCALES = (1.0, 1.25, 1.5, 2.0, 2.5, 3.0, 4.0)
MARGIN = 0.9


def p_turned(logits):
    logits = np.asarray(logits, np.float32)
    e = np.exp(logits - logits.max(axis=1, keepdims=True))
    return e[:, 1] / e.sum(axis=1)


def score(p, labels, groups):
    """Mistakes at the engine's threshold, overall and per group."""
    labels, groups = np.asarray(labels), np.asarray(groups)
    turned = p > THRESHOLD
    out = {}
    for g in ["all"] + sorted(set(groups.tolist())):
        m = np.ones(len(labels), bool) if g == "all" else groups == g
        out[g] = {"upright": int((m & (labels == 0)).sum()),
                  "upright_turned": int((m & (labels == 0) & turned).sum()),
                  "upside_down": int((m & (labels == 1)).sum()),
                  "upside_down_left": int((m & (labels == 1) & ~turned).sum())}
    a = out["all"]
    out["cost"] = UPRIGHT_TURNED_WEIGHT * a["upright_turned"] + a["upside_down_left"]
    return out


def calibrate(logits, labels, groups):
    """(scale, score at that scale): the scale of least cost among those under which no more
    upright strips reach MARGIN than at scale 1."""
    upright = np.asarray(labels) == 0
    best = (1.0, score(p_turned(logits), labels, groups))
    near = (p_turned(logits)[upright] >= MARGIN).sum()
    for scale in SCALES[1:]:
        p = p_turned(scale * logits)
        if (p[upright] >= MARGIN).sum() > near:
            break
        s = score(p, labels, groups)
        if s["cost"] < best[1]["cost"]:
            best = (scale, s)
    return best


def scaled(net, scale):
    """A copy of net whose logits are multiplied by scale (folded into the last layer)."""
    copy = modelmod.OrientationNet(**net.cfg)
    copy.load_state_dict(net.state_dict())
    copy.cfg = net.cfg
    with torch.no_grad():
        copy.out.weight.mul_(scale)
        copy.out.bias.mul_(scale)
    return copy.eval()


def predict(net, blocks, batch_size=64):
    net.eval()
    with torch.no_grad():
        logits = torch.cat([net(torch.from_numpy(blocks[i:i + batch_size]))
                            for i in range(0, len(blocks), batch_size)])
    net.train()
    return logits.numpy()


def rank(s, val_loss):
    """Models compare by upright strips turned, then by validation loss: the loss follows the
    confidence on every strip, where the count of strips past the threshold is a noisy few."""
    return s["all"]["upright_turned"], val_loss


def shipped_rank(models_dir):
    try:
        with open(os.path.join(models_dir, "metrics.json")) as f:
            info = json.load(f)
        if info.get("val_set") == data.VAL_VERSION:
            return rank(info["val"], info["val_loss"])
    except (OSError, ValueError, KeyError):
        pass
    return math.inf, math.inf


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run-dir", default=RUN_DIR)
    ap.add_argument("--models-dir", default=os.path.join(REPO, "models", "cls"))
    ap.add_argument("--steps", type=int, default=12000)
    ap.add_argument("--pairs", type=int, default=24, help="strips per batch, each also turned")
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--warmup", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--val-every", type=int, default=250)
    ap.add_argument("--val-strips", type=int, default=150, help="per language and length, each also turned")
    ap.add_argument("--ckpt-every", type=int, default=50)
    ap.add_argument("--log-every", type=int, default=25)
    ap.add_argument("--init", help="a new run starts from this checkpoint's network (same layers), not from scratch")
    ap.add_argument("--no-ship", action="store_true")
    ap.add_argument("--export-last", action="store_true",
                    help="score RUN_DIR/last.pt on validation and export it, better or not; no training")
    ap.add_argument("--scale", type=float, help="with --export-last: this logit scale instead of the chosen one")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.run_dir, exist_ok=True)
    ckpt_path = os.path.join(args.run_dir, "last.pt")

    net, opt, state = resume_run(ckpt_path, args.run_dir, modelmod.OrientationNet, modelmod.DEFAULT_CFG,
                                 args.lr)
    cfg = net.cfg
    step = state["step"] if state is not None else 0
    if state is None and args.init:
        net.load_state_dict(torch.load(args.init, map_location="cpu")["model"])
        log(f"network from {args.init}")

    val_path = os.path.join(args.run_dir, f"val{args.val_strips}-{data.VAL_VERSION}.npz")
    if not os.path.exists(val_path):
        strips, labels, groups = data.strip_set(args.val_strips, seed=20240602)
        np.savez_compressed(val_path + ".tmp.npz", blocks=np.stack([data.block(s) for s in strips]),
                            labels=np.array(labels), groups=np.array(groups))
        os.replace(val_path + ".tmp.npz", val_path)
    val = np.load(val_path)
    if args.export_last:
        validate(net.eval(), step, args, val, force=True)
        return

    def checkpoint():
        save_atomic({"model": net.state_dict(), "opt": opt.state_dict(), "step": step, "cfg": cfg,
                     "rng": torch.get_rng_state(), "args": vars(args)}, ckpt_path)

    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda signum, frame: stop.append(signum))

    loader = torch.utils.data.DataLoader(data.TrainBatches(args.seed, args.pairs, start_batch=step),
                                         batch_size=None, num_workers=1, prefetch_factor=4)
    ce = torch.nn.CrossEntropyLoss()
    net.train()
    t0, losses, waited, tw = time.time(), [], 0.0, time.time()
    for x, y in loader:
        if step >= args.steps:
            break
        waited += time.time() - tw
        for g in opt.param_groups:
            g["lr"] = lr_at(step, args)
        loss = ce(net(x), y)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        opt.step()
        step += 1
        losses.append(float(loss))
        if step % args.log_every == 0:
            dt = (time.time() - t0) / len(losses)
            log(f"step {step} loss {sum(losses) / len(losses):.4f} lr {lr_at(step, args):.2e} "
                f"{dt:.2f} s/step (data wait {waited / len(losses):.2f})")
            t0, losses, waited = time.time(), [], 0.0
        if step % args.val_every == 0 or step == args.steps:
            validate(net, step, args, val, force=False)
            checkpoint()
            t0 = time.time()
        elif step % args.ckpt_every == 0:
            checkpoint()
        if stop:
            break
        tw = time.time()
    checkpoint()
    log(f"stopped by signal {stop[0]} at step {step}" if stop else f"finished at step {step}")


def validate(net, step, args, val, force):
    """Scores net on the validation strips, logs it, and exports it when it ranks better than
    the shipped model (or when forced)."""
    logits = predict(net, val["blocks"])
    val_loss = float(torch.nn.functional.cross_entropy(torch.from_numpy(logits), torch.from_numpy(val["labels"])))
    scale, s = calibrate(logits, val["labels"], val["groups"])
    if force and args.scale:
        scale, s = args.scale, score(p_turned(args.scale * logits), val["labels"], val["groups"])
    groups = ", ".join(f"{g}: {v['upright_turned']}/{v['upright']} turned, "
                       f"{v['upside_down_left']}/{v['upside_down']} left"
                       for g, v in s.items() if g not in ("all", "cost"))
    log(f"step {step} VAL loss {val_loss:.4f} cost {s['cost']} at logit scale {scale:g} | {groups}")
    with open(os.path.join(args.run_dir, "history.jsonl"), "a") as f:
        f.write(json.dumps({"step": step, "val_loss": val_loss, "scale": scale, "score": s,
                            "time": time.time()}) + "\n")
    if force or (not args.no_ship and rank(s, val_loss) < shipped_rank(args.models_dir)):
        try:
            ship(net, args, step, scale, s, val_loss, val["blocks"])
        except Exception as e:  # keep training; the next improvement tries again
            log(f"export failed: {e!r}")


def ship(net, args, step, scale, s, val_loss, val_blocks):
    os.makedirs(args.models_dir, exist_ok=True)
    tmp = os.path.join(args.run_dir, "classification.onnx")
    shipped = scaled(net, scale)
    onnx_io.export(shipped, tmp)
    diff = onnx_io.check_against_torch(shipped, tmp, val_blocks[::25])
    save_atomic({"model": shipped.state_dict(), "cfg": net.cfg, "step": step},
                os.path.join(args.run_dir, "best.pt"))
    os.replace(tmp, os.path.join(args.models_dir, "classification.onnx"))
    write_metrics(args.models_dir, {"step": step, "val_set": data.VAL_VERSION, "val_cost": s["cost"],
                                    "val_loss": round(val_loss, 5), "logit_scale": scale, "threshold": THRESHOLD, "val": s,
                                    "onnx_max_abs_diff": diff, "config": net.cfg})
    log(f"exported to {args.models_dir} (val cost {s['cost']}, loss {val_loss:.4f}, ONNX diff {diff:.2g})")


if __name__ == "__main__":
    main()
