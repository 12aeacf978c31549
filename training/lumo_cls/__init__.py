import os

# Where a classifier training run keeps its checkpoints and logs: outside the work tree.
RUN_DIR = os.environ.get("LUMO_CLS_TRAIN_DIR") or os.path.expanduser("~/.cache/lumo/training/cls")
