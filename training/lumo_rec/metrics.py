import difflib
import os
import sys

# The one edit distance of the repository, shared with the benchmarks and the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "benchmarks"))
from scoring import edit_distance  # noqa: E402


def score(refs, hyps):
    """(character error rate, whole-line accuracy)."""
    errs = sum(edit_distance(r, h) for r, h in zip(refs, hyps))
    chars = sum(len(r) for r in refs)
    exact = sum(r == h for r, h in zip(refs, hyps))
    return errs / max(chars, 1), exact / max(len(refs), 1)


def words_wrong(ref, hyp):
    """(words of `ref`, how many of them `hyp` does not hold in the same place exactly)."""
    r, h = ref.split(), hyp.split()
    matched = sum(b.size for b in difflib.SequenceMatcher(a=r, b=h, autojunk=False).get_matching_blocks())
    return len(r), len(r) - matched
