"""English lines from the documentation of the installed Debian packages.

Plain-text files under /usr/share/doc (README, NEWS, changelog, copyright, ...). Kept out:
the packages whose documents belong to the page benchmark (shared-mime-info, libtasn1 and
the tools whose manual pages it typesets) and every PDF. Packages are split train/val by
name, so no document is on both sides."""
import glob
import gzip
import os
import re
import zlib

DOC_DIR = "/usr/share/doc"
EVAL_PACKAGES = re.compile(r"shared-mime-info|libtasn1|coreutils|^grep$|^sed$|findutils|^tar$")
NAMES = re.compile(r"^(README|NEWS|CHANGES|changelog|copyright|AUTHORS|THANKS|TODO|FAQ|HISTORY|INTRO)", re.I)
MAX_FILE_BYTES = 400_000
TAGS = re.compile(r"<[^>\n]*>|@[a-z]+\{|[{}]")  # markup of the XML and Texinfo sources


def split_of(package):
    return "val" if zlib.crc32(package.encode()) % 10 == 0 else "train"


def _read(path):
    opener = gzip.open if path.endswith(".gz") else open
    try:
        with opener(path, "rb") as f:
            raw = f.read(MAX_FILE_BYTES)
    except OSError:
        return ""
    return raw.decode("utf-8", "replace")


def _lines(text):
    out = []
    for line in text.splitlines():
        line = " ".join(line.split())
        if len(line) >= 3 and line.isascii() and line.isprintable() and sum(c.isalpha() for c in line) >= 2:
            out.append(line)
    return out


def load(split):
    """Documents of one split ("train", "val", or "eval": the benchmark's packages, for
    measuring only): lists of cleaned lines, one list per file."""
    docs = []
    for pkg in sorted(os.listdir(DOC_DIR)):
        if (split == "eval") != bool(EVAL_PACKAGES.search(pkg)) or (split != "eval" and split_of(pkg) != split):
            continue
        for path in sorted(glob.glob(os.path.join(DOC_DIR, pkg, "*"))):
            name = os.path.basename(path)
            if name.endswith(".pdf") or not os.path.isfile(path) or not (NAMES.match(name) or split == "eval"):
                continue
            lines = _lines(TAGS.sub(" ", _read(path)))
            if len(lines) >= 3:
                docs.append(lines)
    return docs


def passage(docs, rng, n):
    """Running text of at least about n characters from a random place of a random document:
    its lines joined until n are reached, then, when longer, started somewhere inside (at a
    word four times in five)."""
    doc = rng.choice(docs)
    i = rng.randrange(len(doc))
    text = doc[i]
    while len(text) < n and i + 1 < len(doc):
        i += 1
        text += " " + doc[i]
    if len(text) > n:
        start = rng.randrange(len(text) - n + 1)
        start = text.rfind(" ", 0, start) + 1 if rng.random() < 0.8 else start
        text = text[start:]
    return text
