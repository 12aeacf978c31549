# Sourced by the training scripts. run_trainer RUN_DIR TRAINER.py MODELS_DIR [ARGS...] runs a
# trainer of this folder on a run folder: one trainer per run folder (the lock is held by the
# training process until it exits), at low priority, its output appended to RUN_DIR/log.txt.
run_trainer() {
  local here run_dir=$1 trainer=$2 models_dir=$3
  shift 3
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  mkdir -p "$run_dir"
  exec 9>"$run_dir/.lock"
  if ! flock -n 9; then echo "a training run is already going in $run_dir" >&2; exit 1; fi
  # The two cores are shared with other work: busy-waiting OpenMP threads stall badly when one
  # of them is descheduled (measured 8 s/step instead of 2 s under load).
  export OMP_WAIT_POLICY=PASSIVE
  cd "$here/.."
  exec nice -n 10 /usr/bin/python3 -u "$here/$trainer" --run-dir "$run_dir" --models-dir "$models_dir" "$@" \
    > >(grep --line-buffered -v -e 'TracerWarning' -e '^  ' | tee -a "$run_dir/log.txt") 2>&1
}
