"""Small inputs that once took gigabytes, each read in a child process whose
address space is limited to 1.5 GB: one English line of 64 x 40000 pixels
(2.9 GB of address space before its strips were read in pieces, 0.6 GB
after), a 4 KB TIFF whose second page declares 32000 x 32000 pixels (7 GB
when it was decoded before its size was checked) and a broadcast array of
20000 x 20000 pixels (copied whole before the check) and a file of 1.6 GB
(read whole, 3.4 GB, before its size was checked). A normal run of the
engine with the real weights reserves about 0.4 GB."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

from small_inputs import BOMB, g4_tiff, long_line

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("LUMO_BUILD_DIR", ROOT / "build"))
WEIGHTS = ROOT / "weights"
LIMIT = 1_500_000_000

# Runs in the child: the limit first, then the case's code with `folder` and `weights` set.
PRELUDE = f"""
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, ({LIMIT}, {LIMIT}))
import numpy as np
import _lumo_core as core
from lumo.documents import read_document
folder, weights = sys.argv[1], sys.argv[2]
"""


CASES = [
    ("long English line", "real", lambda folder: long_line(folder / "line.png", 40000),
     "records = core.OcrEngine(weights, threads=1).extract(folder + '/line.png', 'en')\n"
     "print(len(records), records[0][:44])",
     "1 the quick brown fox jumps over the lazy dog"),
    ("TIFF page of a billion pixels", "contract", lambda folder: (folder / "bomb.tiff").write_bytes(g4_tiff(BOMB)),
     "engine = core.OcrEngine(weights, threads=1)\n"
     "print([page.error for page in read_document(engine, folder + '/bomb.tiff', lang='en')][1][:50])",
     "Image too large: 32000 x 32000 pixels, more than m"),
    ("broadcast array", "contract", lambda folder: None,
     "image = np.broadcast_to(np.zeros((1, 1, 3), np.uint8), (20000, 20000, 3))\n"
     "try:\n    core.OcrEngine(weights, threads=1).extract_array(image, 'en')\n"
     "except RuntimeError as error:\n    print(str(error)[:30])",
     "Image too large: 20000 x 20000"),
    ("file of 1.6 GB", "contract", lambda folder: os.truncate(_touch(folder / "zeros.png"), 1_600_000_000),
     "import lumo\n"
     "try:\n    list(lumo.read(folder + '/zeros.png', engine=core.OcrEngine(weights, threads=1)))\n"
     "except lumo.DocumentError as error:\n    print(str(error)[:40])",
     "file too large: 1600000000 bytes, more t"),
]


def _touch(path):
    path.touch()
    return path


# AddressSanitizer reserves terabytes of address space for its shadow memory.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="no address-space limit under AddressSanitizer")
@pytest.mark.parametrize("name, weights, make, code, expected", CASES, ids=[c[0] for c in CASES])
def test_peak_memory_stays_bounded(contract_weights, tmp_path, name, weights, make, code, expected):
    if weights == "real" and not (WEIGHTS / "detection.onnx").is_file():
        pytest.skip(f"no weights at {WEIGHTS}")
    make(tmp_path)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(BUILD / "python"), str(ROOT / "python")])}
    result = subprocess.run(
        [sys.executable, "-c", PRELUDE + code, str(tmp_path), str(WEIGHTS if weights == "real" else contract_weights)],
        env=env, capture_output=True, text=True, timeout=600)
    assert (result.returncode, result.stdout.strip()) == (0, expected), result.stderr[-2000:]
