"""Documents in, searchable documents out: the names this module has always
offered, now calls of `lumo.reader` (reading), `lumo.words` (where the words
lie) and `lumo.output` (hOCR).

    engine = lumo.OcrEngine(lumo.default_weights_dir())
    for page in read_document(engine, "scan.pdf", pages=[1, 2, 3], dpi=300):
        print(page.number, page.error or [r["text"] for r in page.records])
"""
import os
from pathlib import Path
from typing import Iterable, Iterator, List, Optional

from _lumo_core import UnknownLanguage
from lumo.output import to_hocr
from lumo.reader import (DEFAULT_DPI, DPI_RANGE, READ_ERRORS, DocumentError, Page, document_kind,
                         parse_pages, read, read_page)
from lumo.words import place_words

__all__ = ["DEFAULT_DPI", "DPI_RANGE", "DocumentError", "Page", "document_kind", "parse_pages",
           "place_words", "read_document", "read_page", "to_hocr", "write_hocr"]


def read_document(engine, path: str, lang: str = "vi", pages: Optional[Iterable[int]] = None,
                  dpi: float = DEFAULT_DPI, password: str = "", words: bool = False) -> Iterator[Page]:
    """`lumo.read` of the file at `path` with `engine`, but for a file that
    cannot be read at all, which raises DocumentError. An unknown language
    is raised as it is: it is the caller's error, not the document's."""
    try:
        yield from read(os.fspath(path), lang, pages, dpi, words, engine, password=password)
    except UnknownLanguage:
        raise
    except READ_ERRORS as error:
        raise DocumentError(str(error)) from None


def write_hocr(engine, path: str, out_path: str, lang: str = "vi", **options) -> List[Page]:
    """Reads the document at `path` and writes its hOCR to `out_path`;
    returns the pages (those with `error` set are left out of the file)."""
    pages = list(read_document(engine, path, lang=lang, words=True, **options))
    Path(out_path).write_text(to_hocr(pages, lang, os.path.basename(path)), encoding="utf-8")
    return pages
