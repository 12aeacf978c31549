"""Trains the Vietnamese line recogniser; resumable, seeded, exports on improvement.

    nice -n 10 /usr/bin/python3 training/train.py [--run-dir ~/.cache/lumo/training/vi] [--steps N]

Re-running the same command continues from RUN_DIR/last.pt. Every --val-every steps the
model is scored on held-apart lines (texts and fonts never trained on); when its CER beats
the one recorded in MODELS_DIR/metrics.json the model is exported there.
"""
import argparse
import copy
import json
import math
import os
import signal
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumo_rec import RUN_DIR, data, doubled, english, metrics, model as modelmod, onnx_io, vocab  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def log(msg):
    print(time.strftime("%H:%M:%S"), msg, flush=True)


def evaluate(net, items, batch_size=32):
    net.eval()
    order = sorted(range(len(items)), key=lambda i: items[i][0].shape[2])
    hyps = [None] * len(items)
    with torch.no_grad():
        for s in range(0, len(order), batch_size):
            idx = order[s:s + batch_size]
            b = data.collate([items[i] for i in idx])
            lp = net(b["images"], b["frames"])
            for i, (ids, _) in zip(idx, modelmod.greedy_decode(lp, b["frames"])):
                hyps[i] = vocab.decode(ids)
    net.train()
    refs = [t for _, t in items]
    cer, acc = metrics.score(refs, hyps)
    return cer, acc, hyps


def lr_at(step, args):
    if step < args.warmup:
        return args.lr * (step + 1) / args.warmup
    p = min(1.0, (step - args.warmup) / max(1, args.steps - args.warmup))
    return args.lr * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * p)))


def save_atomic(obj, path):
    tmp = path + ".tmp"
    torch.save(obj, tmp)
    os.replace(tmp, path)


def cached(path, make):
    """The object saved at path, else make()'s result, saved there."""
    if os.path.exists(path):
        return torch.load(path)
    obj = make()
    save_atomic(obj, path)
    return obj


def resume_run(ckpt_path, run_dir, model_class, default_cfg, lr):
    """The network and optimiser of a run: restored from its checkpoint `ckpt_path`
    (with torch's random state) when there is one, else new with `default_cfg`.
    Returns (net, opt, state), state being the checkpoint's dict or None."""
    cfg, state = dict(default_cfg), None
    if os.path.exists(ckpt_path):
        state = torch.load(ckpt_path, map_location="cpu")
        cfg = state["cfg"]
        if "rng" in state:
            torch.set_rng_state(state["rng"])
    net = model_class(**cfg)
    net.cfg = cfg
    opt = torch.optim.AdamW(net.parameters(), lr=lr, weight_decay=1e-4)
    if state is not None:
        net.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        log(f"resumed from {ckpt_path} at step {state['step']}")
    else:
        log(f"new run in {run_dir}: {sum(p.numel() for p in net.parameters())} parameters, cfg {cfg}")
    return net, opt, state


def shipped_cer(models_dir, val_set=None):
    """The validation CER in models_dir's metrics.json; infinite when there is none, or when
    `val_set` is given and the figure was measured on another set."""
    try:
        with open(os.path.join(models_dir, "metrics.json")) as f:
            info = json.load(f)
        if val_set is not None and info.get("val_set") != val_set:
            return float("inf")
        return float(info["val_cer"])
    except (OSError, ValueError, KeyError):
        return float("inf")


def write_metrics(models_dir, info):
    path = os.path.join(models_dir, "metrics.json")
    with open(path + ".tmp", "w") as f:
        json.dump(info, f, indent=1)
        f.write("\n")
    os.replace(path + ".tmp", path)


def rebaseline(args, cfg, val_items):
    """When the shipped figures were taken on another validation set, re-scores the shipped
    step (RUN_DIR/best.pt, when it is that step) on the current one and records that in
    MODELS_DIR/metrics.json, so exports keep following real improvements. Returns the
    shipped model's CER on the current set (inf when it cannot be known)."""
    path = os.path.join(args.models_dir, "metrics.json")
    try:
        with open(path) as f:
            info = json.load(f)
    except (OSError, ValueError):
        return float("inf")
    if info.get("val_set") == data.VAL_VERSION:
        return float(info["val_cer"])
    best_path = os.path.join(args.run_dir, "best.pt")
    st = torch.load(best_path, map_location="cpu") if os.path.exists(best_path) else None
    if st is None or st.get("step") != info.get("step"):
        log(f"shipped figures are on another validation set and step {info.get('step')} has no "
            f"checkpoint: the next validation decides the export")
        cer = float("inf")
    else:
        cer, acc, _ = evaluate(modelmod.from_checkpoint(st), val_items)
        info["previous_val"] = {k: info.get(k) for k in ("val_set", "val_cer", "val_line_accuracy", "val_lines")}
        info.update({"val_cer": round(cer, 5), "val_line_accuracy": round(acc, 4), "val_lines": len(val_items),
                     "val_set": data.VAL_VERSION})
        write_metrics(args.models_dir, info)
        log(f"re-scored the shipped step {info['step']} on validation set {data.VAL_VERSION}: "
            f"CER {cer:.4f} line_acc {acc:.4f} (was {info['previous_val']['val_cer']} on the previous set)")
    return cer


def ship(net, args, step, cer, acc, val_items):
    tmp = os.path.join(args.run_dir, "export")
    onnx_io.export(net, tmp)
    diff = onnx_io.check_against_torch(net, tmp, [x for x, _ in val_items[:4]])
    os.makedirs(args.models_dir, exist_ok=True)
    for name in ("model_encoder.onnx", "model_decoder.onnx", "vocab.json"):
        os.replace(os.path.join(tmp, name), os.path.join(args.models_dir, name))
    info = {"val_cer": round(cer, 5), "val_line_accuracy": round(acc, 4), "step": step,
            "val_lines": len(val_items), "val_set": data.VAL_VERSION, "onnx_max_abs_diff": diff, "config": net.cfg}
    write_metrics(args.models_dir, info)
    log(f"exported to {args.models_dir} (val CER {cer:.4f}, ONNX diff {diff:.2g})")


def evaluate_english(net, strips, classes=english.CLASSES):
    hyps = english.read(net, [s for s, _ in strips], classes)
    net.train()
    return metrics.score([t for _, t in strips], hyps) + (hyps,)


def doubled_words_wrong(net, strips, classes):
    """The share of words wrong on the validation strips of doubled letters and signs."""
    hyps = english.read(net, [s for s, _ in strips], classes)
    net.train()
    counts = [metrics.words_wrong(t, h) for (_, t), h in zip(strips, hyps)]
    return sum(w for _, w in counts) / max(1, sum(n for n, _ in counts))


def ship_english(net, args, step, cer, acc, strips, classes=english.CLASSES):
    """Exports the English recognition.onnx into --en-models-dir, checked against torch."""
    os.makedirs(args.en_models_dir, exist_ok=True)
    tmp = os.path.join(args.run_dir, "recognition.onnx")
    english.export(net, tmp, classes)
    diff = english.check_against_torch(net, tmp, [b for _, b in english.batches([s for s, _ in strips[:60]])],
                                       classes=classes)
    net.train()
    os.replace(tmp, os.path.join(args.en_models_dir, "recognition.onnx"))
    write_metrics(args.en_models_dir, {"val_cer": round(cer, 5), "val_line_accuracy": round(acc, 4), "step": step,
                                       "val_strips": len(strips), "val_set": data.EN_VAL_VERSION,
                                       "onnx_max_abs_diff": diff, "config": net.cfg})
    log(f"exported the English recogniser to {args.en_models_dir} (val CER {cer:.4f}, ONNX diff {diff:.2g})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run-dir", default=RUN_DIR)
    ap.add_argument("--models-dir", default=os.path.join(REPO, "models", "vi"))
    ap.add_argument("--steps", type=int, default=30000)
    ap.add_argument("--batch-size", type=int, default=32)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--warmup", type=int, default=500)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--val-every", type=int, default=500)
    ap.add_argument("--val-lines", type=int, default=600)
    ap.add_argument("--ckpt-every", type=int, default=100)
    ap.add_argument("--log-every", type=int, default=50)
    ap.add_argument("--no-ship", action="store_true", help="never export to --models-dir")
    ap.add_argument("--english", type=float, default=0.0,
                    help="share of English lines (made as the English stage feeds them); above 0 the English "
                         "validation strips are scored too and recognition.onnx is exported to --en-models-dir "
                         "whenever their CER improves")
    ap.add_argument("--en-models-dir", default=os.path.join(REPO, "models", "en"))
    ap.add_argument("--en-val-strips", type=int, default=300)
    ap.add_argument("--init-encoder", help="a new run starts from the weights of this exported encoder "
                                           "(metrics.json with its config beside it) instead of at random")
    ap.add_argument("--init-english", help="a new run starts from the network of this English recognition.onnx "
                                           "(the config of models/vi/metrics.json)")
    ap.add_argument("--documents", type=float, default=0.0,
                    help="share of the English lines that are lines of typeset documents (code, capitals, "
                         "TeX quotes, dot leaders, doubled letters, typographic signs); above 0 the doubled-letter "
                         "validation strips are scored too")
    ap.add_argument("--en-classes", default="", help="characters the English export adds to the built-in table")
    ap.add_argument("--ema", type=float, default=0.0,
                    help="above 0: validate, keep and export a moving average of the weights, this much of it "
                         "kept each step (e.g. 0.998, about the last 500 steps); the steps' own weights scatter "
                         "more from one validation to the next than their average does")
    ap.add_argument("--en-wide", action="store_true",
                    help="the English input keeps its columns: 1.5 times the frames per character")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.run_dir, exist_ok=True)
    ckpt_path = os.path.join(args.run_dir, "last.pt")

    default_cfg = modelmod.DEFAULT_CFG
    init = args.init_english or args.init_encoder
    if init:
        config_dir = os.path.join(REPO, "models", "vi") if args.init_english else os.path.dirname(init)
        with open(os.path.join(config_dir, "metrics.json")) as f:
            default_cfg = json.load(f)["config"]
    net, opt, state = resume_run(ckpt_path, args.run_dir, modelmod.Recognizer, default_cfg, args.lr)
    net.english_wide = args.en_wide
    cfg = net.cfg
    en_classes = english.extended_classes(args.en_classes)
    if state is None and init:
        start = english.from_encoder_onnx(init, cfg, prefix="net." if args.init_english else "rec.")
        calib = data.collate(data.validation_set(64, seed=99, split="train", font_split="train"))["images"]
        net.load_state_dict(english.calibrate_norms(start, calib).state_dict())
        log(f"started from {init}")
    step, best = (state["step"], state["best_cer"]) if state is not None else (0, float("inf"))
    ema = None
    if args.ema > 0:
        ema = copy.deepcopy(net)
        if state is not None and "ema" in state:
            ema.load_state_dict(state["ema"])
    scored = ema if ema is not None else net  # the weights validated, kept as best and exported
    if state is not None:
        log(f"best val CER so far {best:.4f}")

    val_items = cached(os.path.join(args.run_dir, f"val{args.val_lines}-{data.VAL_VERSION}.pt"),
                       lambda: data.validation_set(args.val_lines))
    if state is not None and state.get("val_set") != data.VAL_VERSION:
        # the best CER so far was measured on another set: start from the shipped model's
        # figure on this one
        best = rebaseline(args, cfg, val_items) if not args.no_ship else float("inf")
        log(f"validation set is now {data.VAL_VERSION}; best CER so far taken as {best:.4f}")
    elif not args.no_ship:
        rebaseline(args, cfg, val_items)
    en_strips, en_best = [], float("inf")
    if args.english > 0:
        en_strips = cached(os.path.join(args.run_dir, f"val-en{args.en_val_strips}-{data.EN_VAL_VERSION}.pt"),
                           lambda: data.english_validation_set(args.en_val_strips))
        en_best = shipped_cer(args.en_models_dir, data.EN_VAL_VERSION)
    doubled_strips = []
    if args.documents > 0:
        doubled_strips = cached(os.path.join(args.run_dir, f"val-doubled-{doubled.VERSION}.pt"),
                                lambda: doubled.validation_set(400))

    def checkpoint():
        save_atomic({"model": net.state_dict(), "opt": opt.state_dict(), "step": step, "cfg": cfg,
                     "best_cer": best, "rng": torch.get_rng_state(), "args": vars(args),
                     "val_set": data.VAL_VERSION} | ({"ema": ema.state_dict()} if ema is not None else {}),
                    ckpt_path)

    stop = []  # SIGTERM / SIGINT: finish the current step, checkpoint, exit
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda signum, frame: stop.append(signum))

    loader = torch.utils.data.DataLoader(data.TrainBatches(args.seed, args.batch_size, start_batch=step,
                                                         english_share=args.english, documents_share=args.documents,
                                                         english_wide=args.en_wide),
                                         batch_size=None, num_workers=1, prefetch_factor=6)
    ctc = torch.nn.CTCLoss(blank=vocab.BLANK, zero_infinity=True)
    net.train()
    t0, losses, waited = time.time(), [], 0.0
    tw = time.time()
    for batch in loader:
        if step >= args.steps:
            break
        waited += time.time() - tw
        for g in opt.param_groups:
            g["lr"] = lr_at(step, args)
        lp = net(batch["images"], batch["frames"])
        loss = ctc(lp, batch["targets"], batch["frames"], batch["target_lengths"])
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        opt.step()
        if ema is not None:
            with torch.no_grad():
                for avg, now in zip(ema.state_dict().values(), net.state_dict().values()):
                    if avg.is_floating_point():
                        avg.lerp_(now, 1.0 - args.ema)
                    else:
                        avg.copy_(now)
        step += 1
        losses.append(float(loss))
        if step % args.log_every == 0:
            dt = (time.time() - t0) / len(losses)
            log(f"step {step} loss {sum(losses) / len(losses):.4f} lr {lr_at(step, args):.2e} "
                f"{dt:.2f} s/step (data wait {waited / len(losses):.2f})")
            t0, losses, waited = time.time(), [], 0.0
        if step % args.val_every == 0 or step == args.steps:
            cer, acc, hyps = evaluate(scored, val_items)
            log(f"step {step} VAL cer {cer:.4f} line_acc {acc:.4f} | e.g. {val_items[0][1]!r} -> {hyps[0]!r}")
            with open(os.path.join(args.run_dir, "history.jsonl"), "a") as f:
                f.write(json.dumps({"step": step, "val_cer": cer, "val_line_acc": acc, "time": time.time()}) + "\n")
            if cer < best:
                best = cer
                save_atomic({"model": scored.state_dict(), "cfg": cfg, "step": step, "val_cer": cer, "args": vars(args)},
                            os.path.join(args.run_dir, "best.pt"))
            if not args.no_ship and cer < shipped_cer(args.models_dir):
                try:
                    ship(scored, args, step, cer, acc, val_items)
                except Exception as e:  # keep training; the next improvement tries again
                    log(f"export failed: {e!r}")
            if en_strips:
                en_cer, en_acc, en_hyps = evaluate_english(scored, en_strips, en_classes)
                log(f"step {step} VAL en cer {en_cer:.4f} line_acc {en_acc:.4f} | e.g. {en_strips[0][1]!r} -> "
                    f"{en_hyps[0]!r}")
                with open(os.path.join(args.run_dir, "history.jsonl"), "a") as f:
                    record = {"step": step, "val_en_cer": en_cer, "val_en_line_acc": en_acc}
                    if doubled_strips:
                        record["val_doubled_words_wrong"] = doubled_words_wrong(scored, doubled_strips, en_classes)
                        log(f"step {step} VAL doubled words wrong {record['val_doubled_words_wrong']:.4f}")
                    f.write(json.dumps(record) + "\n")
                if en_cer < en_best:
                    save_atomic({"model": scored.state_dict(), "cfg": cfg, "step": step, "val_en_cer": en_cer, "args": vars(args)},
                                os.path.join(args.run_dir, "best_en.pt"))
                    try:
                        ship_english(scored, args, step, en_cer, en_acc, en_strips, en_classes)
                        en_best = en_cer
                    except Exception as e:  # keep training; the next improvement tries again
                        log(f"English export failed: {e!r}")
            checkpoint()
            t0 = time.time()
        elif step % args.ckpt_every == 0:
            checkpoint()
        if stop:
            break
        tw = time.time()
    checkpoint()
    log(f"stopped by signal {stop[0]} at step {step}" if stop else f"finished at step {step}")


if __name__ == "__main__":
    main()
