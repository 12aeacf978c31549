import difflib


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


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
