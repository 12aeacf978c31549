"""LUMO: OCR for Python on top of the C++ engine `_lumo_core`.

    import lumo
    engine = lumo.OcrEngine(lumo.default_weights_dir())
    engine.extract("scan.png", lang="en", return_dict=True)
    engine.extract_array(cv2.imread("scan.png"), lang="en")     # NumPy, BGR by default
    engine.extract_bytes(png_bytes, lang="en")                  # an encoded image file

One engine may be shared by several threads: the GIL is released while it works.

`OcrEngine`, `PdfDocument` and `extract_text_cpp` are the compiled module's
own objects, re-exported unchanged. Documents (PDF, multi-page TIFF) page by
page and hOCR: `lumo.documents`; searchable PDFs: `lumo.ocrmypdf`.

From a source checkout, put `<repo>/python` and `<repo>/build/python` on
PYTHONPATH (the `scripts/lumo` launcher does this).

Type checkers find the stubs `<repo>/python/_lumo_core.pyi` next to this
package: point them at `<repo>/python` (mypy: `mypy_path = python`;
pyright: `extraPaths = ["python"]`).

Command line: `python3 -m lumo --help`.
"""
import os
from pathlib import Path

try:
    from _lumo_core import OcrEngine, PdfDocument, extract_text_cpp
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "lumo needs the compiled module _lumo_core: build it with scripts/setup.sh "
        "and put <repo>/build/python on PYTHONPATH (or run scripts/lumo)"
    ) from error

__all__ = ["OcrEngine", "PdfDocument", "extract_text_cpp", "default_weights_dir"]

_REPO = Path(__file__).resolve().parent.parent.parent


def default_weights_dir() -> str:
    """The weights folder to use when none is given: $LUMO_WEIGHTS if set,
    else `<repo>/weights`, the folder that scripts/setup.sh prepares."""
    return os.environ.get("LUMO_WEIGHTS") or str(_REPO / "weights")
