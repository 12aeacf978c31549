"""Character set of the Vietnamese recogniser and the id mapping used by vocab.json."""
import json
import string
import unicodedata

PAD, SOS, EOS, MASK = 0, 1, 2, 3
N_SPECIAL = 4
BLANK = PAD  # the CTC blank shares id 0 with <pad>; it never appears in a target

_VOWELS = "aăâeêioôơuưy"
# no mark, grave, acute, hook above, tilde, dot below
_TONES = ["", "\u0300", "\u0301", "\u0309", "\u0303", "\u0323"]
SIGNS = "–“”‘’…°₫%"
# Signs of typeset documents, after the first vocabulary's so that its ids stay; a network
# trained before them gets each one's row of its head from a look-alike (`grow_head`).
DOCUMENT_SIGNS = "•—©®±×÷§¶½¼¾µ€£"
LOOKALIKES = {"•": ".", "—": "–", "©": "C", "®": "R", "±": "+", "×": "x", "÷": "+", "§": "S", "¶": "P",
              "½": "1", "¼": "1", "¾": "3", "µ": "u", "€": "C", "£": "L"}


def build_chars():
    chars = []

    def add(c):
        if c not in chars:
            chars.append(c)

    for v in _VOWELS:
        for t in _TONES:
            add(unicodedata.normalize("NFC", v + t))
    for v in _VOWELS:
        for t in _TONES:
            add(unicodedata.normalize("NFC", v + t).upper())
    add("đ")
    add("Đ")
    for c in string.ascii_letters + string.digits + string.punctuation + " ":
        add(c)
    for c in SIGNS + DOCUMENT_SIGNS:
        add(c)
    return chars


CHARS = build_chars()
TOTAL = N_SPECIAL + len(CHARS)
CHAR_TO_ID = {c: i + N_SPECIAL for i, c in enumerate(CHARS)}

# Common look-alikes mapped onto the character set before a text is used.
_FOLD = {
    "\u00a0": " ", "\t": " ", "‐": "-", "‑": "-", "−": "-", "„": "“",
    "«": "“", "»": "”", "‚": "‘", "′": "'", "″": '"', "·": ".", "μ": "µ",
    "Ð": "Đ", "ð": "đ",
}


def normalize(text):
    """NFC, look-alikes folded, whitespace collapsed. Returns None if a char is not covered."""
    t = unicodedata.normalize("NFC", text)
    t = "".join(_FOLD.get(c, c) for c in t)
    t = " ".join(t.split())
    if any(c not in CHAR_TO_ID for c in t):
        return None
    return t


def encode(text):
    return [CHAR_TO_ID[c] for c in text]


def decode(ids):
    return "".join(CHARS[i - N_SPECIAL] for i in ids if i >= N_SPECIAL)


def write_vocab_json(path):
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"chars": CHARS, "total_vocab_size": TOTAL}, f, ensure_ascii=False, indent=1)
        f.write("\n")
