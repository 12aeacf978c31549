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
mkdir -p "$run_dir"
# One trainer per run folder: the lock is held by the training process until it exits.
exec 9>"$run_dir/.lock"
if ! flock -n 9; then echo "a training run is already going in $run_dir" >&2; exit 1; fi
# The two cores are shared with other work: busy-waiting OpenMP threads stall badly when one
# of them is descheduled (measured 8 s/step instead of 2 s under load).
export OMP_WAIT_POLICY=PASSIVE
cd "$here/.."
exec nice -n 10 /usr/bin/python3 -u "$here/train.py" --run-dir "$run_dir" --models-dir models/vi "$@" \
  > >(grep --line-buffered -v -e 'TracerWarning' -e '^  ' | tee -a "$run_dir/log.txt") 2>&1
