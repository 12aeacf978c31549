"""Texts for the page benchmark, from sources that no LUMO model was trained on.

Vietnamese: the translated messages of the coreutils, git, libc, glib20 and gtk30
catalogs in /usr/share/locale/vi/LC_MESSAGES, which the recogniser's training keeps
out for evaluation. English: the prose of the shared-mime-info and libtasn1
documentation (HTML, gtk-doc and Info; never the PDFs). Both are lists of passages
(a message, a paragraph) of plain text with single spaces, holding only characters
that the engine's recogniser of that language can write.
"""
import gettext
import glob
import gzip
import html.parser
import os
import re
import unicodedata

VI_CATALOGS = ("coreutils", "git", "libc", "glib20", "gtk30")
LOCALE_DIR = "/usr/share/locale/vi/LC_MESSAGES"
EN_HTML = ("/usr/share/doc/shared-mime-info/shared-mime-info-spec.html/*.html",
           "/usr/share/gtk-doc/html/libtasn1/*.html")
EN_INFO = "/usr/share/info/libtasn1.info.gz"

VI_LETTERS = ("aàáảãạăằắẳẵặâầấẩẫậeèéẻẽẹêềếểễệiìíỉĩịoòóỏõọôồốổỗộơờớởỡợuùúủũụưừứửữựyỳýỷỹỵđ"
              "AÀÁẢÃẠĂẰẮẲẴẶÂẦẤẨẪẬEÈÉẺẼẸÊỀẾỂỄỆIÌÍỈĨỊOÒÓỎÕỌÔỒỐỔỖỘƠỜỚỞỠỢUÙÚỦŨỤƯỪỨỬỮỰYỲÝỶỸỴĐ")
ASCII = "".join(chr(c) for c in range(0x20, 0x7F))
# What each recogniser can write: the English one knows printable ASCII only.
CHARSETS = {"vi": frozenset(VI_LETTERS + ASCII + "–“”‘’…"), "en": frozenset(ASCII)}
# Typographic marks of the English sources, written as the English recogniser would.
EN_FOLD = str.maketrans({"‘": "'", "’": "'", "“": '"', "”": '"', "–": "-", "—": "-", "…": "...",
                         "\u00a0": " "})

PRINTF = re.compile(r"%(\d+\$)?[-#0 +']*(\d+|\*)?(\.(\d+|\*))?(hh|h|ll|l|L|q|z|Z|j|t)?[sdiuxXcfgeEpo%]"
                    r"|%<PRI[a-zA-Z0-9]+>|\\[nt]")
# What is left of a quoted or bracketed placeholder once the placeholder is gone.
EMPTY_PAIR = re.compile(r"[“\"'‘(]\s*[”\"'’)]")
MARKUP = re.compile(r"<[^<>]{1,40}>")
# Mnemonic marks of menu labels ("_Mở"), not underscores inside names (GIÁ_TRỊ).
MNEMONIC = re.compile(r"(?:(?<=\s)|^)_(?=\w)")


def _plain(text):
    return " ".join(unicodedata.normalize("NFC", text).split())


def vietnamese_passages():
    """The catalogs' translations, one passage per message, of at least three words."""
    passages = set()
    for name in VI_CATALOGS:
        path = os.path.join(LOCALE_DIR, name + ".mo")
        with open(path, "rb") as f:
            catalog = gettext.GNUTranslations(f)._catalog
        for key, translation in catalog.items():
            original = key[0] if isinstance(key, tuple) else key
            if not original or not translation:
                continue  # the catalog's header
            text = PRINTF.sub(" ", MARKUP.sub(" ", translation))
            text = _plain(MNEMONIC.sub("", EMPTY_PAIR.sub(" ", text)))
            if len(text.split()) >= 3 and set(text) <= CHARSETS["vi"]:
                passages.add(text)
    if not passages:
        raise RuntimeError(f"no Vietnamese text in the catalogs {VI_CATALOGS} under {LOCALE_DIR}")
    return sorted(passages)


class _Paragraphs(html.parser.HTMLParser):
    """Text of the <p> elements of an HTML page."""

    def __init__(self):
        super().__init__()
        self.paragraphs, self._open = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "p":
            self._open = []

    def handle_endtag(self, tag):
        if tag == "p" and self._open is not None:
            self.paragraphs.append("".join(self._open))
            self._open = None

    def handle_data(self, data):
        if self._open is not None:
            self._open.append(data)


def _info_paragraphs(text):
    """Prose blocks of an Info file: no node lines, headings, menus or indented examples."""
    for block in re.split(r"\n\s*\n", text):
        lines = block.split("\n")
        if any(line.startswith(("File:", "* ", "\x1f")) or re.fullmatch(r"[=*\-.]{3,}", line.strip())
               or len(line) - len(line.lstrip()) > 4 for line in lines if line.strip()):
            continue
        yield " ".join(lines)


def english_passages():
    """The documentation's paragraphs of at least eight words."""
    raw = []
    for pattern in EN_HTML:
        for path in sorted(glob.glob(pattern)):
            parser = _Paragraphs()
            with open(path, encoding="utf-8", errors="replace") as f:
                parser.feed(f.read())
            raw += parser.paragraphs
    with gzip.open(EN_INFO, "rt", encoding="utf-8", errors="replace") as f:
        raw += _info_paragraphs(f.read())
    passages = set()
    for paragraph in raw:
        text = _plain(paragraph.translate(EN_FOLD))
        if len(text.split()) >= 8 and set(text) <= CHARSETS["en"]:
            passages.add(text)
    if not passages:
        raise RuntimeError(f"no English text in {EN_HTML} or {EN_INFO}")
    return sorted(passages)


def passages(lang):
    return vietnamese_passages() if lang == "vi" else english_passages()
