import os

# Where a training run keeps its checkpoints and logs: outside the work tree, which a new
# checkout replaces.
RUN_DIR = os.environ.get("LUMO_TRAIN_DIR") or os.path.expanduser("~/.cache/lumo/training/vi")
