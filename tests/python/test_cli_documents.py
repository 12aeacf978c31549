"""The `lumo` command on documents: PDF files and multi-page TIFFs read page by
page, --pages and --dpi, a damaged or locked PDF among good files, hOCR files."""
import json
import os
import select
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

from test_cli import on_terminal

ROOT = Path(__file__).resolve().parents[2]
BUILD_PYTHON = Path(os.environ.get("LUMO_BUILD_DIR", ROOT / "build")) / "python"
XHTML = "{http://www.w3.org/1999/xhtml}"



def lumo(args, cwd, weights):
    env = {**os.environ, "LUMO_WEIGHTS": str(weights),
           "PYTHONPATH": f"{ROOT / 'python'}{os.pathsep}{BUILD_PYTHON}"}
    return subprocess.run([sys.executable, "-m", "lumo", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300)


def lines(result):
    return [json.loads(line) for line in result.stdout.splitlines()]


def test_pages_of_documents_as_json_lines(documents, contract_weights):
    # The pages past the end are one error, however many they are.
    result = lumo(["--json", "--lang", "en", "--dpi", "72", "--pages", "1,3-9,12-10000000", "scan.pdf",
                   "broken.pdf", "scan.tiff", "one.png"], documents, contract_weights)
    assert result.returncode == 1
    found = [(d["path"], d.get("page"), "error" in d) for d in lines(result)]
    assert found == [
        ("scan.pdf", 1, False), ("scan.pdf", 3, False), ("scan.pdf", 4, True),
        ("broken.pdf", None, True),
        ("scan.tiff", 1, False), ("scan.tiff", 3, False), ("scan.tiff", 4, True)] + [
        # An image is read whole, whatever --pages says.
        ("one.png", 1, False)]
    texts = {(d["path"], d["page"]): [r["text"] for r in d["records"]] for d in lines(result) if "records" in d}
    assert texts[("scan.tiff", 1)] == texts[("one.png", 1)] == ["alpha"]
    assert texts[("scan.tiff", 3)] == ["gamma"]
    assert texts[("scan.pdf", 1)][0].startswith("alpha") and texts[("scan.pdf", 3)][0].startswith("gamma")
    assert all(set(d) == {"path", "page", "records", "seconds"} for d in lines(result) if "records" in d)
    errors = result.stderr.splitlines()
    assert "lumo: scan.pdf: page 4: no pages 4-9,12-10000000: the document has 3" in errors
    assert len(errors) == 3
    assert any(line.startswith("lumo: broken.pdf: Cannot open PDF") for line in errors)


def test_a_document_without_pages_is_an_error(documents, contract_weights):
    pikepdf = pytest.importorskip("pikepdf")
    pikepdf.new().save(documents / "empty.pdf")
    result = lumo(["--lang", "en", "empty.pdf", "one.png"], documents, contract_weights)
    assert (result.returncode, result.stdout) == (1, "==> one.png <==\nalpha\n")
    assert result.stderr == "lumo: empty.pdf: the document has no pages\n"


@pytest.mark.parametrize("count, errors", [
    # A page tree that counts fewer pages than it holds, or a count that Poppler
    # refuses (and takes for none): every page it holds is read.
    (1, []),
    (0, []),
    (-1, []),
    (10**9, []),
    # One that counts more: each page it lacks is an error of its own.
    (5, ["lumo: lie.pdf: page 4: Cannot render page 4", "lumo: lie.pdf: page 5: Cannot render page 5"]),
])
def test_a_page_count_that_lies(documents, contract_weights, count, errors):
    pikepdf = pytest.importorskip("pikepdf")
    with pikepdf.open(documents / "scan.pdf") as pdf:
        pdf.Root.Pages.Count = count
        pdf.save(documents / "lie.pdf")
    result = lumo(["--json", "--lang", "en", "--dpi", "72", "lie.pdf"], documents, contract_weights)
    assert (result.returncode, result.stderr.splitlines()) == (1 if errors else 0, errors)
    read = [(d["page"], d["records"][0]["text"][:4]) for d in lines(result) if "records" in d]
    assert read == [(1, "alph"), (2, "beta"), (3, "gamm")]


def test_plain_output_names_the_pages(documents, contract_weights):
    result = lumo(["--lang", "en", "--pages", "2", "scan.tiff", "one.png"], documents, contract_weights)
    assert (result.returncode, result.stdout) == (0, "==> scan.tiff [page 2] <==\nbeta\n==> one.png <==\nalpha\n")


def test_locked_pdf_is_an_error_of_its_own(documents, contract_weights):
    pikepdf = pytest.importorskip("pikepdf")
    with pikepdf.open(documents / "scan.pdf") as pdf:
        pdf.save(documents / "locked.pdf", encryption=pikepdf.Encryption(owner="o", user="u"))
    result = lumo(["--lang", "en", "locked.pdf", "one.png"], documents, contract_weights)
    assert result.returncode == 1
    assert result.stdout == "==> one.png <==\nalpha\n"
    assert result.stderr.startswith("lumo: locked.pdf: PDF needs a password")


def test_hocr_files(documents, contract_weights):
    result = lumo(["--format", "hocr", "--lang", "en", "--dpi", "72", "scan.pdf", "one.png"], documents,
                  contract_weights)
    assert (result.returncode, result.stdout) == (0, "scan.pdf.hocr\none.png.hocr\n")
    for name, pages in (("scan.pdf.hocr", 3), ("one.png.hocr", 1)):
        root = ElementTree.parse(documents / name).getroot()
        assert len([d for d in root.iter(XHTML + "div") if d.get("class") == "ocr_page"]) == pages


@pytest.mark.parametrize("args, message", [
    (["--pages", "3-1"], "not a page range"),
    (["--pages", "0"], "not a page range"),
    (["--dpi", "5"], "must be 20 to 1200"),
    (["--dpi", "x"], "not a number"),
])
def test_wrong_page_and_resolution_options(documents, contract_weights, args, message):
    result = lumo([*args, "scan.pdf"], documents, contract_weights)
    assert result.returncode == 2 and message in result.stderr


# The command, with page 2 of any PDF rendered only once the file "gate"
# exists; a script, so that worker processes, which import it anew, wait too.
GATED = """
import os, runpy, time
import _lumo_core
render = _lumo_core.PdfDocument.render
def gated(self, index, dpi=300.0):
    while index == 1 and not os.path.exists("gate"):
        time.sleep(0.01)
    return render(self, index, dpi)
_lumo_core.PdfDocument.render = gated
if __name__ == "__main__":
    runpy.run_module("lumo", run_name="__main__", alter_sys=True)
"""


@pytest.mark.parametrize("options", [[], ["--json"], ["--json", "--jobs", "2"]])
def test_each_page_is_written_as_soon_as_it_is_read(documents, contract_weights, options):
    (documents / "gated.py").write_text(GATED)
    env = {**os.environ, "LUMO_WEIGHTS": str(contract_weights),
           "PYTHONPATH": f"{ROOT / 'python'}{os.pathsep}{BUILD_PYTHON}"}
    env.pop("PYTHONUNBUFFERED", None)  # the command must flush by itself
    process = subprocess.Popen([sys.executable, "gated.py", *options, "--lang", "en", "--dpi", "72", "scan.pdf",
                                "one.png"], cwd=documents, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # Into a pipe, page 1 comes while page 2 waits.
        assert select.select([process.stdout], [], [], 60)[0], "page 1 not written before page 2 was read"
        first = process.stdout.readline().decode()
        (documents / "gate").touch()
        rest, errors = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 0, errors
    if "--json" in options:
        assert [(d["path"], d["page"]) for d in map(json.loads, [first, *rest.decode().splitlines()])] == [
            ("scan.pdf", 1), ("scan.pdf", 2), ("scan.pdf", 3), ("one.png", 1)]
    else:
        assert first == "==> scan.pdf [page 1] <==\n"


def test_progress_of_a_documents_pages_on_a_terminal(documents, contract_weights):
    result, terminal = on_terminal(["--lang", "en", "--dpi", "72", "scan.pdf"], documents, contract_weights)
    assert result.returncode == 0
    assert "/3 [" in terminal and "page/s" in terminal
    assert "page/s" not in result.stdout.decode()
