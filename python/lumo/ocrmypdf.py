"""LUMO as the OCR engine of OCRmyPDF: searchable PDFs from scans.

    ocrmypdf --plugin lumo.ocrmypdf -l vie scan.pdf searchable.pdf
    ocrmypdf --plugin lumo.ocrmypdf -l eng scan.pdf searchable.pdf

OCRmyPDF rasterises each page and hands the image to this engine, which
reads it and writes the page's invisible text layer as a PDF (lumo.text_pdf)
that OCRmyPDF grafts onto the page. OCRmyPDF's own hOCR renderer is not used
by default: its font has no Vietnamese letters. Languages: the engine's
(`lumo.languages()`), by their ISO 639-2 codes ("vie", "eng"), one per run.
"""
import logging
import os
from pathlib import Path

from PIL import Image

from ocrmypdf import OrientationConfidence, hookimpl
from ocrmypdf.exceptions import BadArgsError
from ocrmypdf.pluginspec import OcrEngine as OcrEngineSpec

import lumo
from lumo.output import to_hocr
from lumo.text_pdf import write_text_pdf

# OCRmyPDF names languages as Tesseract does, by ISO 639-2 (terminology) codes.
ISO_639_2 = {"vi": "vie", "en": "eng", "fr": "fra", "de": "deu", "es": "spa", "it": "ita",
             "pt": "por", "nl": "nld", "zh": "zho", "ja": "jpn", "ko": "kor", "th": "tha"}
LANGUAGES = {ISO_639_2.get(code, code): code for code in lumo.languages()}
VERSION = "0.1.0"
# Under OCRmyPDF's logger, whose console shows each note with its page number.
log = logging.getLogger("ocrmypdf.lumo")


def _get_engine(options):
    # OCRmyPDF reads several pages at once (threads or processes): one runtime thread
    # for each keeps them from outnumbering the cores.
    return lumo.engine_for(options.lumo_weights or lumo.default_weights_dir(),
                           threads=1 if options.jobs and options.jobs > 1 else 0)


@hookimpl
def add_options(parser):
    group = parser.add_argument_group("LUMO", "Options of the LUMO OCR engine")
    group.add_argument("--lumo-weights", metavar="DIR",
                       help="LUMO weights folder (default: $LUMO_WEIGHTS, else the repository's weights/)")


@hookimpl
def check_options(options):
    if len(options.languages) > 1:
        raise BadArgsError(f"LUMO reads one language per run, got {'+'.join(sorted(options.languages))}: "
                           f"choose one of -l {', '.join(LANGUAGES)}")
    # The default renderer would run Tesseract; "sandwich" asks this engine for each page's text layer.
    if options.pdf_renderer == "auto":
        options.pdf_renderer = "sandwich"
    weights = options.lumo_weights or lumo.default_weights_dir()
    if not os.path.isdir(weights):
        raise BadArgsError(f"LUMO weights folder not found: {weights} (choose one with --lumo-weights)")


@hookimpl
def filter_ocr_image(page, image):
    # With --redo-ocr OCRmyPDF whitens the page's visible text in the image it hands
    # over, where its own analysis of the page finds that text. Text it cannot place
    # (a font without a character map) stays in the image and is read again.
    if page.options.redo_ocr and page.pageinfo.has_text and not list(page.pageinfo.get_textareas()):
        log.warning("the text of this page could not be located, so it is read again and may appear twice: "
                    "use --force-ocr to replace it or --skip-text to keep it as it is")
    return None  # the image unchanged


def _read(input_file, options):
    (language,) = options.languages  # one, as check_options made sure
    lang = LANGUAGES[language]
    # OCRmyPDF hands over one page image per call.
    (page,) = lumo.read(input_file, lang, words=True, engine=_get_engine(options))
    if page.error:
        raise RuntimeError(page.error)
    return page, lang


def _write_text(page, output_text):
    Path(output_text).write_text("".join(r["text"] + "\n" for r in page.records), encoding="utf-8")


class LumoOcrEngine(OcrEngineSpec):
    @staticmethod
    def version():
        return VERSION

    @staticmethod
    def creator_tag(options):
        return f"LUMO {VERSION}"

    def __str__(self):
        return f"LUMO {VERSION}"

    @staticmethod
    def languages(options):
        return set(LANGUAGES)

    @staticmethod
    def get_orientation(input_file, options):
        # Upside-down lines are turned by the engine itself; whole pages are taken as they come.
        return OrientationConfidence(angle=0, confidence=0.0)

    @staticmethod
    def generate_hocr(input_file, output_hocr, output_text, options):
        page, lang = _read(input_file, options)
        Path(output_hocr).write_text(to_hocr([page], lang), encoding="utf-8")
        _write_text(page, output_text)

    @staticmethod
    def generate_pdf(input_file, output_pdf, output_text, options):
        page, _ = _read(input_file, options)
        with Image.open(input_file) as image:
            dpi = float(image.info.get("dpi", (options.image_dpi or 300,))[0])
        write_text_pdf(page, dpi, output_pdf)
        _write_text(page, output_text)


@hookimpl
def get_ocr_engine():
    return LumoOcrEngine()
