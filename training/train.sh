#!/usr/bin/env bash
# Reproduces the shipped Vietnamese recogniser (models/vi/). Resumable: running it again
# continues from the run folder's last.pt. Extra arguments go to train.py.
# The run folder is $LUMO_TRAIN_DIR, by default ~/.cache/lumo/training/vi: outside the
# work tree, which a new checkout replaces (a run left in training/runs/vi is carried over).
#   bash training/train.sh                                   # foreground
#   setsid nohup bash training/train.sh >/dev/null 2>&1 &   # detached
# Progress: <run folder>/log.txt, <run folder>/history.jsonl
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if ! /usr/bin/python3 -c "import torch, onnx, cv2, PIL, fontTools" 2>/dev/null \
   || [ ! -f "${LUMO_ORT_DIR:-$HOME/.cache/lumo/onnxruntime-node}/node_modules/onnxruntime-node/package.json" ] \
   || [ ! -f /usr/share/hunspell/vi_VN.dic ]; then
  bash "$here/setup.sh"
fi
run_dir=${LUMO_TRAIN_DIR:-$HOME/.cache/lumo/training/vi}
if [ ! -d "$run_dir" ] && [ -f "$here/runs/vi/last.pt" ]; then
  mkdir -p "$(dirname "$run_dir")"
  cp -r "$here/runs/vi" "$run_dir"
fi
source "$here/trainer.sh"
run_trainer "$run_dir" train.py models/vi "$@"
