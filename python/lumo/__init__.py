"""LUMO: OCR for Python on top of the C++ engine `_lumo_core`.

    import lumo
    for page in lumo.read("scan.pdf", lang="en"):              # any source, page by page
        print(page.number, page.error or [r["text"] for r in page.records])

    engine = lumo.OcrEngine(lumo.default_weights_dir())
    engine.extract("scan.png", lang="en", return_dict=True)
    engine.extract_array(cv2.imread("scan.png"), lang="en")     # NumPy, BGR by default
    engine.extract_bytes(png_bytes, lang="en")                  # an encoded image file

One engine may be shared by several threads: the GIL is released while it works.

`OcrEngine`, `PdfDocument`, `extract_text_cpp`, `languages` and the error
classes are the compiled module's own objects, re-exported unchanged. The
reader: `lumo.reader`; plain text, JSON and hOCR: `lumo.output`; searchable
PDFs: `lumo.ocrmypdf`.

From a source checkout, put `<repo>/python` and `<repo>/build/python` on
PYTHONPATH (the `scripts/lumo` launcher does this).

Type checkers find the stubs `<repo>/python/_lumo_core.pyi` next to this
package: point them at `<repo>/python` (mypy: `mypy_path = python`;
pyright: `extraPaths = ["python"]`).

Command line: `python3 -m lumo --help`.
"""
try:
    from _lumo_core import (ImageDecodeError, ImageTooLarge, ModelError, OcrEngine, PdfDocument,
                            UnknownLanguage, UnsupportedFormat, extract_text_cpp, languages)
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "lumo needs the compiled module _lumo_core: build it with scripts/setup.sh "
        "and put <repo>/build/python on PYTHONPATH (or run scripts/lumo)"
    ) from error

from lumo.reader import DocumentError, Page, default_weights_dir, engine_for, read

__all__ = ["OcrEngine", "PdfDocument", "extract_text_cpp", "default_weights_dir", "read", "Page",
           "engine_for", "languages", "DocumentError", "ImageDecodeError", "UnsupportedFormat",
           "ImageTooLarge", "UnknownLanguage", "ModelError"]
