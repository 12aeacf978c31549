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
mkdir -p "$run_dir"
exec 9>"$run_dir/.lock"
if ! flock -n 9; then echo "a training run is already going in $run_dir" >&2; exit 1; fi
export OMP_WAIT_POLICY=PASSIVE
cd "$here/.."
exec nice -n 10 /usr/bin/python3 -u "$here/train_cls.py" --run-dir "$run_dir" --models-dir models/cls "$@" \
  > >(grep --line-buffered -v -e 'TracerWarning' -e '^  ' | tee -a "$run_dir/log.txt") 2>&1
