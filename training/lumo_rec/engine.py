"""The engine (build/python/_lumo_core) seen from the training side: loading it, assembling a
weights folder that uses a given Vietnamese model, and cutting a strip exactly as it does."""
import atexit
import glob
import os
import shutil
import sys
import tempfile

import random

import cv2
import numpy as np
from PIL import Image, ImageDraw

from . import fonts, render, textgen

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VI_FILES = ("model_encoder.onnx", "model_decoder.onnx", "vocab.json")
_private = None


def module(build_dir=os.path.join(REPO, "build", "python")):
    """Imports _lumo_core from a private copy, so that a rebuild of build/ while a long
    measurement runs does not pull the file away from under it."""
    global _private
    if "_lumo_core" in sys.modules:
        return sys.modules["_lumo_core"]
    so = glob.glob(os.path.join(build_dir, "_lumo_core*.so"))
    if not so:
        raise FileNotFoundError(f"no _lumo_core module in {build_dir} (build the engine first)")
    _private = tempfile.mkdtemp(prefix="lumo_core_")
    atexit.register(shutil.rmtree, _private, True)
    shutil.copy2(so[0], _private)
    sys.path.insert(0, _private)
    import _lumo_core
    return _lumo_core


def weights_with(models, base=os.path.join(REPO, "weights"), names=VI_FILES):
    """A temporary weights folder: base's files, with the files `names` (by default the
    Vietnamese ones) taken from the folder `models` (what tools/weights/prepare_weights.sh
    does, without touching the shared weights/)."""
    d = tempfile.mkdtemp(prefix="lumo_weights_")
    atexit.register(shutil.rmtree, d, True)
    for p in glob.glob(os.path.join(base, "*")):
        if os.path.basename(p) not in names:
            os.symlink(os.path.realpath(p), os.path.join(d, os.path.basename(p)))
    for name in names:
        shutil.copy2(os.path.join(models, name), os.path.join(d, name))
    return d


def crop(rgb, box):
    """The strip the engine hands to the recogniser for a detected box (4 corners, clockwise
    from top-left), before its orientation classifier: perspective warp onto (longest
    horizontal edge) x (longest vertical edge), cubic, replicated border."""
    p = np.float32(box)
    along = max(np.linalg.norm(p[0] - p[1]), np.linalg.norm(p[2] - p[3]))
    across = max(np.linalg.norm(p[1] - p[2]), np.linalg.norm(p[0] - p[3]))
    w, h = max(1, int(along)), max(1, int(across))
    M = cv2.getPerspectiveTransform(p, np.float32([[0, 0], [w, 0], [w, h], [0, h]]))
    strip = cv2.warpPerspective(rgb, M, (w, h), flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_REPLICATE)
    if strip.shape[0] / strip.shape[1] >= 1.5:
        strip = cv2.rotate(strip, cv2.ROTATE_90_COUNTERCLOCKWISE)
    return strip


def engine_page(text, font, size, rng):
    """RGB page holding one line, with room around it for the detector."""
    x0, y0, x1, y1 = font.getbbox(text)
    padx, pady = int(size * rng.uniform(0.8, 2.0)), int(size * rng.uniform(0.8, 2.0))
    W, H = x1 - x0 + 2 * padx, y1 - y0 + 2 * pady
    mask = Image.new("L", (W, H), 0)
    ImageDraw.Draw(mask).text((padx - x0, pady - y0), text, fill=255, font=font)
    style = rng.choice(["plain", "plain", "paper", "colour", "inverted"])
    return render.paint_page(mask, style, rng)


def engine_lines(n, seed):
    rng = random.Random(seed)
    sampler = textgen.TextSampler("val", random_chars=0.0)
    pool = render.FontPool(fonts.discover()["val"])
    out = []
    while len(out) < n:
        text = sampler.sample(rng)
        size = int(round(np.exp(rng.uniform(np.log(14), np.log(48)))))
        font = pool.get(pool.pick(rng), size)
        if font.getlength(text) > 1400:
            continue
        out.append((text, engine_page(text, font, size, rng)))
    return out
