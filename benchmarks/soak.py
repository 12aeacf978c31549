"""Long run: one engine reads a few thousand varied images, then a few hundred
engines are created, used and dropped; resident memory is printed at
intervals and must level off.

    /usr/bin/python3 benchmarks/soak.py [--calls 3000] [--engines 300] [--weights DIR]

Without --weights it uses the tiny contract models of tests/models, so the
figures show the engine's own memory rather than a network's.
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import cv2
import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(Path(os.environ.get("LUMO_BUILD_DIR", ROOT / "build")) / "python"),
                str(ROOT / "tests" / "models")]

import _lumo_core as core  # noqa: E402
import contract_models  # noqa: E402


def rss_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def varied_images(folder, count, rng):
    """Pages of different sizes and numbers of bars, some upside down, in three formats."""
    paths = []
    for i in range(count):
        rows, cols = int(rng.integers(32, 500)), int(rng.integers(32, 900))
        img = np.zeros((rows, cols, 3), np.uint8)
        img[..., 2] = 255
        img[..., 0] = 255
        for _ in range(int(rng.integers(0, 8))):
            h, w = int(rng.integers(6, 40)), int(rng.integers(10, 400))
            y, x = int(rng.integers(0, max(1, rows - h))), int(rng.integers(0, max(1, cols - w)))
            img[y:y + h, x:x + w, 2] = 0
            img[y:y + h, x:x + w, 1] = rng.integers(0, 255, (1, img[y:y + h, x:x + w].shape[1]))
            if rng.random() < 0.3:
                img[y + h // 2:y + h, x:x + w, 0] = 0
        path = str(folder / f"page{i}{['.png', '.jpg', '.bmp'][i % 3]}")
        cv2.imwrite(path, img)
        paths.append(path)
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=3000)
    parser.add_argument("--engines", type=int, default=300)
    parser.add_argument("--weights")
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        weights = args.weights or str(contract_models.write_weights(tmp / "weights"))
        images = varied_images(tmp, 50, rng)
        engine = core.OcrEngine(weights)
        start = time.time()
        print(f"{'calls':>7} {'RSS MiB':>8} {'s':>7}")
        for call in range(1, args.calls + 1):
            path = images[call % len(images)]
            engine.extract(path, "en" if call % 2 else "vi", save_annotated=call % 10 == 0,
                           annotated_path=str(tmp / "annotated.png"), return_dict=True)
            if call % (args.calls // 10) == 0 or call == 1:
                print(f"{call:7d} {rss_mib():8.1f} {time.time() - start:7.1f}", flush=True)
        del engine
        print(f"\n{'engines':>7} {'RSS MiB':>8}")
        for n in range(1, args.engines + 1):
            fresh = core.OcrEngine(weights)
            fresh.extract(images[n % len(images)], "en" if n % 2 else "vi")
            del fresh
            if n % (args.engines // 6) == 0 or n == 1:
                print(f"{n:7d} {rss_mib():8.1f}", flush=True)


if __name__ == "__main__":
    main()
