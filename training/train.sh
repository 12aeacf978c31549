#!/usr/bin/env bash
# Reproduces the shipped Vietnamese recogniser (models/vi/). Resumable: running it again
# continues from training/runs/vi/last.pt. Extra arguments go to train.py.
#   bash training/train.sh                                   # foreground
#   setsid nohup bash training/train.sh >/dev/null 2>&1 &   # detached
# Progress: training/runs/vi/log.txt, training/runs/vi/history.jsonl
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if ! /usr/bin/python3 -c "import torch, onnx, cv2, PIL, fontTools" 2>/dev/null \
   || [ ! -f "${LUMO_ORT_DIR:-$HOME/.cache/lumo/onnxruntime-node}/node_modules/onnxruntime-node/package.json" ] \
   || [ ! -f /usr/share/hunspell/vi_VN.dic ]; then
  bash "$here/setup.sh"
fi
mkdir -p "$here/runs/vi"
# One trainer per run folder: the lock is held by the training process until it exits.
exec 9>"$here/runs/vi/.lock"
if ! flock -n 9; then echo "a training run is already going in $here/runs/vi" >&2; exit 1; fi
# The two cores are shared with other work: busy-waiting OpenMP threads stall badly when one
# of them is descheduled (measured 8 s/step instead of 2 s under load).
export OMP_WAIT_POLICY=PASSIVE
cd "$here/.."
exec nice -n 10 /usr/bin/python3 -u "$here/train.py" --run-dir "$here/runs/vi" --models-dir models/vi "$@" \
  > >(grep --line-buffered -v -e 'TracerWarning' -e '^  ' | tee -a "$here/runs/vi/log.txt") 2>&1
