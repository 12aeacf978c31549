"""LUMO C++ OCR engine with ONNX Runtime backend"""

# Type stubs for the compiled module _lumo_core (built into build/python/).
# Signatures, defaults and docstrings mirror the module exactly;
# tests/python/test_module.py checks them against the built module.

from typing import List, Tuple

import numpy

class OcrEngine:
    """Unified OCR pipeline: Detection → Classification → Recognition.

    Args:
        weights_dir (str): directory containing all .onnx and vocab.json files.
    """

    def __init__(self, weights_dir: str, threads: int = 0, max_pixels: int = 100000000) -> None: ...
    @property
    def max_pixels(self) -> int:
        """The largest image accepted, in pixels (width x height)."""
        ...
    def extract(
        self,
        filepath: str,
        lang: str = 'vi',
        save_annotated: bool = False,
        annotated_path: str = '',
        return_dict: bool = False,
        words: bool = False,
    ) -> object:
        """Run the full OCR pipeline on an image file.

        Args:
            filepath (str): path to input image.
            lang (str): the language's code, one of languages().
            save_annotated (bool): write annotated image alongside input.
            annotated_path (str): custom path for annotated image.
            return_dict (bool): if True return list of dicts with 'text', 'confidence', 'box'; otherwise return list of strings.
            words (bool): with return_dict, each dict also has 'words': a list of dicts with 'text', 'confidence' (the lowest of its characters' probabilities) and 'box' (four (x, y) corners in the order of the line's box), in reading order.
        """
        ...
    def extract_array(
        self,
        image: numpy.ndarray,
        lang: str = 'vi',
        channel_order: str = 'bgr',
        annotated_path: str = '',
        return_dict: bool = False,
        words: bool = False,
    ) -> object:
        """Run the full OCR pipeline on an image held in a NumPy array.

        Args:
            image (numpy.ndarray): uint8 pixels, H x W (gray), H x W x 3 (colour) or H x W x 4 (colour and alpha, composited onto white).
            lang (str): the language's code, one of languages().
            channel_order (str): 'bgr' as OpenCV gives (default) or 'rgb' as PIL gives.
            annotated_path (str): write the annotated image there when not empty.
            return_dict (bool): if True return list of dicts with 'text', 'confidence', 'box'; otherwise return list of strings.
            words (bool): with return_dict, each dict also has 'words': a list of dicts with 'text', 'confidence' (the lowest of its characters' probabilities) and 'box' (four (x, y) corners in the order of the line's box), in reading order.
        """
        ...
    def extract_bytes(
        self,
        data: bytes,
        lang: str = 'vi',
        annotated_path: str = '',
        return_dict: bool = False,
        words: bool = False,
    ) -> object:
        """Run the full OCR pipeline on the bytes of an encoded image file.

        Args:
            data (bytes): the content of an image file (PNG, JPEG, ...).
            lang (str): the language's code, one of languages().
            annotated_path (str): write the annotated image there when not empty.
            return_dict (bool): if True return list of dicts with 'text', 'confidence', 'box'; otherwise return list of strings.
            words (bool): with return_dict, each dict also has 'words': a list of dicts with 'text', 'confidence' (the lowest of its characters' probabilities) and 'box' (four (x, y) corners in the order of the line's box), in reading order.
        """
        ...

def extract_text_cpp(
    filepath: str,
    weights_dir: str,
    save_annotated: bool = False,
    annotated_path: str = '',
    lang: str = 'vi',
    return_dict: bool = False,
) -> object:
    """Run OCR using the module-level singleton engine.

    Args:
        filepath (str): path to input image.
        weights_dir (str): directory containing model weights.
        save_annotated (bool): write annotated image.
        annotated_path (str): custom annotated image path.
        lang (str): the language's code, one of languages().
        return_dict (bool): return structured dicts instead of plain strings.
    """
    ...

class PdfDocument:
    """The pages of a PDF file, rendered one at a time with Poppler.

    Args:
        path (str): the PDF file.
        password (str): its password, if it is encrypted.
    """

    def __init__(self, path: str, password: str = '', max_pixels: int = 100000000) -> None: ...
    @property
    def page_count(self) -> int:
        """Number of pages."""
        ...
    def page_dpi(self, page_index: int, dpi: float = 300.0) -> float:
        """The resolution render draws a page at: dpi, or less for a page that would exceed max_pixels."""
        ...
    def render(self, page_index: int, dpi: float = 300.0) -> numpy.ndarray:
        """Render one page (counted from 0) at dpi pixels per inch, or at page_dpi when that is less.

        Returns a new uint8 array H x W x 3 in blue, green, red order.
        """
        ...

class TiffDocument:
    """The frames (pages) of a TIFF file, decoded one at a time with libtiff.

    Args:
        path (str): the TIFF file.
        max_pixels (int): the largest frame read, in pixels; larger ones are refused before they are decoded.
    """

    def __init__(self, path: str, max_pixels: int = 100000000) -> None: ...
    @property
    def page_count(self) -> int:
        """Number of pages."""
        ...
    def read(self, page_index: int) -> numpy.ndarray:
        """Decode one page (counted from 0).

        Returns a new uint8 array H x W x 3 in blue, green, red order.
        """
        ...

def word_segments(
    image: numpy.ndarray[numpy.uint8],
    boxes: List[List[Tuple[float, float]]],
) -> List[List[List[Tuple[float, float]]]]:
    """The pieces of each box's text between word gaps, as four-corner boxes on the image.

    Args:
        image (numpy.ndarray): the page the boxes were found on, uint8 H x W x 3 (blue, green, red) or H x W.
        boxes (list): four (x, y) corners per line, top-left first, clockwise, as the engine returns.

    Returns one list per box of its pieces in reading order along the line, each four (x, y) corners.
    """
    ...

def languages() -> List[str]:
    """The codes of the languages the engine reads, in the engine's order."""
    ...

def file_format(data: bytes) -> str:
    """The format that a file's first bytes (256 are enough) say it is.

    Returns its name ("PNG", "JPEG", "TIFF", "PDF", "GIF", "HEIC", ...), or "" when they name none.
    """
    ...

class ImageDecodeError(RuntimeError):
    """The bytes are no image the engine decodes: damaged, or not an image at all."""

class UnsupportedFormat(ImageDecodeError):
    """An image of a format the engine cannot decode (GIF, HEIC, SVG, ...), named by its attribute `format`."""

    format: str

class ImageTooLarge(RuntimeError):
    """An image of more pixels than the engine's max_pixels."""

class UnknownLanguage(RuntimeError):
    """A language code the engine does not read (see languages())."""

class ModelError(RuntimeError):
    """A model that cannot be loaded or run, or whose output is not what its contract says."""
