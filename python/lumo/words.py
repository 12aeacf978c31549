"""The words of a record, as the hOCR and the PDF text layer take them: the
"words" that the engine gives each record read with words=True."""
from numbers import Real


def words_of(record):
    """(text, [x0, y0, x1, y1], confidence) of each word of `record`: its
    "words" entries, dicts of "text", "box" (four corners, or the bounds) and
    "confidence", or (text, bounds) pairs, which have the line's confidence."""
    found = []
    for word in record.get("words") or ():
        if isinstance(word, dict):
            found.append((word["text"], bounds(word["box"]), word.get("confidence", record["confidence"])))
        else:
            text, box = word
            found.append((text, bounds(box), record["confidence"]))
    return found


def bounds(box):
    """[x0, y0, x1, y1] of a box given by its corners, or already so."""
    if all(isinstance(value, Real) for value in box):
        return [int(value) for value in box]
    xs = [p[0] for p in box]
    ys = [p[1] for p in box]
    return [int(min(xs)), int(min(ys)), int(round(max(xs))), int(round(max(ys)))]
