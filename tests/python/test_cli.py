"""The `lumo` command, run for real through scripts/lumo and `python3 -m
lumo`, on contract models."""
import json
import os
import pty
import subprocess
import sys
from pathlib import Path

import cv2
import pytest

from conftest import SCANS, write_scan

REPO = Path(__file__).resolve().parents[2]
BUILD_PYTHON = Path(os.environ.get("LUMO_BUILD_DIR") or REPO / "build") / "python"
LAUNCHER = REPO / "scripts" / "lumo"


def run(args, cwd, weights, via="launcher", merge=False, env=None, stderr=None, stdin=b"",
        timeout=300):
    """Runs the command; `via` is "launcher" (scripts/lumo) or "module" (python3 -m lumo)."""
    full_env = {**os.environ, "LUMO_WEIGHTS": str(weights), **(env or {})}
    full_env.pop("PYTHONUNBUFFERED", None)  # the command must flush by itself
    if via == "launcher":
        argv = [str(LAUNCHER), *args]
    else:
        full_env["PYTHONPATH"] = f"{REPO / 'python'}{os.pathsep}{BUILD_PYTHON}"
        argv = [sys.executable, "-m", "lumo", *args]
    if merge:
        stderr = subprocess.STDOUT
    return subprocess.run(argv, cwd=cwd, env=full_env, stdout=subprocess.PIPE,
                          stderr=stderr if stderr is not None else subprocess.PIPE,
                          input=stdin, timeout=timeout)


def plain(names, lang="en", scans=SCANS):
    """Expected plain output; with lang "vi" the contract models read every strip as "Tiếng Việt"."""
    return "".join(f"==> {n} <==\n" + "".join(t + "\n" for t in
                   (scans[n] if lang == "en" else ["Tiếng Việt"] * len(scans[n])))
                   for n in names)


@pytest.mark.parametrize("via", ["launcher", "module"])
def test_bad_files_are_reported_in_place_and_the_rest_is_still_read(work, weights, via):
    # Standard error merged into standard output: each error line must come
    # between the results of its neighbours, which needs a flush per image.
    result = run(["scans", "missing.png", "--lang", "en", "scans/b.BMP"], work, weights, via=via,
                 merge=True)
    assert result.returncode == 1
    assert result.stdout.decode() == (
        plain(["scans/a.png", "scans/b.BMP"])
        + "lumo: scans/c.png: not an image, or damaged\n"
        + "lumo: missing.png: no such file\n"
        + plain(["scans/b.BMP"]))


def test_json_lines_carry_path_records_and_time(work, weights):
    result = run(["--json", "-r", "scans", "--lang", "en"], work, weights)
    assert result.returncode == 1
    assert result.stderr.decode().splitlines() == ["lumo: scans/c.png: not an image, or damaged"]
    documents = [json.loads(line) for line in result.stdout.decode().splitlines()]
    # Every input once, in order, the unreadable one included.
    assert [d["path"] for d in documents] == ["scans/a.png", "scans/b.BMP", "scans/c.png",
                                              "scans/sub/d.png"]
    assert documents.pop(2) == {"path": "scans/c.png", "error": "not an image, or damaged"}
    for document in documents:
        assert set(document) == {"path", "page", "records", "seconds"} and document["page"] == 1
        assert [r["text"] for r in document["records"]] == SCANS[document["path"]]
        assert 0 < document["seconds"] < 60
        for row, record in enumerate(document["records"]):
            assert 0 < record["confidence"] <= 1
            xs, ys = zip(*record["box"])
            assert len(record["box"]) == 4 and all(isinstance(v, int) for v in xs + ys)
            # The box encloses the drawn bar (x 40..340, y top..top+21) and no other.
            top = 40 + 100 * row
            assert min(xs) <= 40 and max(xs) >= 340
            assert top - 40 < min(ys) <= top and top + 21 <= max(ys) < top + 60


@pytest.mark.parametrize("output", [[], ["--json"]])
def test_jobs_keep_the_input_order(work, weights, page, output):
    scans = dict(SCANS)
    for i in range(4):
        scans[f"scans/more/m{i}.png"] = ["Hello"] * (i % 3 + 1)
        write_scan(page, work / f"scans/more/m{i}.png", scans[f"scans/more/m{i}.png"])
    # The default language is vi.
    args = [*output, "-r", "scans", "scans/c.png", "scans/a.png"]
    one, two = run(args, work, weights), run(args + ["--jobs", "2"], work, weights)
    assert one.returncode == two.returncode == 1
    assert two.stderr == one.stderr
    if output:
        drop_time = [{k: v for k, v in json.loads(line).items() if k != "seconds"}
                     for line in one.stdout.decode().splitlines()]
        assert drop_time == [{k: v for k, v in json.loads(line).items() if k != "seconds"}
                             for line in two.stdout.decode().splitlines()]
        assert drop_time[0]["records"][0]["text"] == "Tiếng Việt"
    else:
        assert two.stdout == one.stdout
        assert one.stdout.decode() == plain(
            ["scans/a.png", "scans/b.BMP", *(f"scans/more/m{i}.png" for i in range(4)),
             "scans/sub/d.png", "scans/a.png"], lang="vi", scans=scans)


def test_annotated_pictures(work, weights):
    (work / "scans" / "c.png").unlink()
    # Into a chosen folder, mirroring sub-folders.
    result = run(["--json", "-r", "--lang", "en", "--annotated-dir", "out", "scans"], work, weights)
    assert result.returncode == 0, result.stderr
    annotated = [json.loads(line)["annotated"] for line in result.stdout.decode().splitlines()]
    assert annotated == ["out/a.png_annotated.png", "out/b.BMP_annotated.png",
                         "out/sub/d.png_annotated.png"]
    for original, picture in zip(SCANS, annotated):
        image = cv2.imread(str(work / picture))
        assert image is not None and image.shape == cv2.imread(str(work / original)).shape
    # Next to the images; a second run over the folder does not read them back.
    first = run(["--annotate", "-r", "scans", "--lang", "en"], work, weights)
    assert (work / "scans" / "sub" / "d.png_annotated.png").is_file()
    second = run(["--annotate", "-r", "scans", "--lang", "en"], work, weights)
    assert (first.returncode, second.returncode) == (0, 0)
    assert first.stdout.decode() == second.stdout.decode() == plain(SCANS)


@pytest.mark.parametrize("args, env, message", [
    (["--weights", "{weights}"], {"LUMO_WEIGHTS": "/nonexistent"}, None),
    ([], {"LUMO_WEIGHTS": "/nonexistent"}, "lumo: weights folder not found: /nonexistent"),
    (["--weights", "{work}"], {}, "detection.onnx"),     # a folder without the models
])
def test_weights_folder_choice(work, weights, args, env, message):
    args = [a.format(weights=weights, work=work) for a in args]
    result = run([*args, "--lang", "en", "scans/a.png"], work, weights, env=env)
    if message is None:
        assert (result.returncode, result.stdout.decode()) == (0, plain(["scans/a.png"]))
    else:
        assert result.returncode == 1 and result.stdout == b""
        assert message in result.stderr.decode() and len(result.stderr.splitlines()) == 1


@pytest.mark.parametrize("args", [
    [],
    ["--jobs", "0", "scans"],
    ["--jobs", "two", "scans"],
    ["--lang", "fr", "scans"],
    ["--no-such-option", "scans"],
    ["--cluster", "remote:2", "scans"],
    ["--cluster", "local:0", "scans"],
    ["--cluster", "local:1", "--scheduler", "tcp://127.0.0.1:8786", "scans"],
    ["--output", "results.jsonl", "scans"],      # only on a cluster
    ["--send-bytes", "scans"],
])
def test_wrong_usage(work, weights, args):
    result = run(args, work, weights, via="module")
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr.decode().startswith("usage: lumo")


def on_terminal(args, cwd, weights):
    """Runs the command with standard error on a terminal; returns the run and what the terminal showed."""
    main, side = pty.openpty()
    try:
        result = run(args, cwd, weights, stderr=side)
        os.close(side)
        side = None
        seen = b""
        while True:
            try:
                chunk = os.read(main, 4096)
            except OSError:  # EIO: the command has ended and closed the terminal
                break
            if not chunk:
                break
            seen += chunk
    finally:
        os.close(main)
        if side is not None:
            os.close(side)
    return result, seen.decode()


@pytest.mark.parametrize("inputs, bar", [(["scans/a.png"], False), (["scans"], True)])
def test_progress_bar_only_for_several_images_on_a_terminal(work, weights, inputs, bar):
    result, terminal = on_terminal(["--lang", "en", *inputs], work, weights)
    assert ("image/s" in terminal) == bar
    # The bar never reaches standard output.
    good = ["scans/a.png"] if inputs == ["scans/a.png"] else ["scans/a.png", "scans/b.BMP"]
    assert result.stdout.decode() == plain(good)
