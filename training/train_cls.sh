#!/usr/bin/env bash
# Reproduces the shipped orientation classifier (models/cls/). Resumable: running it again
# continues from the run folder's last.pt. Extra arguments go to train_cls.py.
# The run folder is $LUMO_CLS_TRAIN_DIR, by default ~/.cache/lumo/training/cls.
#   bash training/train_cls.sh                                   # foreground
#   setsid nohup bash training/train_cls.sh >/dev/null 2>&1 &   # detached
# Progress: <run folder>/log.txt, <run folder>/history.jsonl
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if ! /usr/bin/python3 -c "import torch, onnx, cv2, PIL, fontTools" 2>/dev/null \
   || [ ! -f "${LUMO_ORT_DIR:-$HOME/.cache/lumo/onnxruntime-node}/node_modules/onnxruntime-node/package.json" ]; then
  bash "$here/setup.sh"
fi
run_dir=${LUMO_CLS_TRAIN_DIR:-$HOME/.cache/lumo/training/cls}
source "$here/trainer.sh"
run_trainer "$run_dir" train_cls.py models/cls "$@"
