"""The `lumo` command with what users really hand it: odd file names, files
that are not images, failing output, signals and dying workers. Run for real
on contract models; every run is bounded in time."""
import fcntl
import json
import math
import os
import signal
import subprocess
import sys
import termios
import textwrap
import time
from pathlib import Path

import cv2
import pytest
from PIL import Image

from test_cli import LAUNCHER, REPO, plain, run

from lumo.output import json_result
from lumo.reader import Page
from lumo.workers import WorkerDied, WorkerPool

QUICK = 60  # seconds: the longest any run here may take


def picture(path, lines, page, rows=320, cols=640):
    image = page(rows, cols)
    for row, text in enumerate(lines):
        image.bar(40, 40 + 100 * row, text)
    path.parent.mkdir(parents=True, exist_ok=True)
    # Through Python's file API: OpenCV cannot take a name that is not UTF-8.
    ok, data = cv2.imencode(path.suffix, image.bgr)
    assert ok
    path.write_bytes(data.tobytes())
    return path


def parents():
    """Each process's parent, from /proc."""
    found = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                found[int(entry.name)] = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except OSError:  # ended meanwhile
                continue
    return found


def descendants(pid):
    """Every process below `pid`, with its start time."""
    parent_of = parents()
    found, todo = [], [pid]
    while todo:
        top = todo.pop()
        children = [child for child, parent in parent_of.items() if parent == top]
        found += children
        todo += children
    return {child: started(child) for child in found}


def alive(pid):
    """Whether `pid` still runs or holds resources: a zombie's other threads
    may still be ending, holding its files."""
    try:
        status = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    except OSError:
        return False
    return not (status["State"].split()[0] == "Z" and int(status["Threads"]) == 1)


def started(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19]
    except OSError:
        return None


def kill_all(pids):
    """Kills what is left of `pids` (pid -> start time), sparing a reused number."""
    for pid, start in pids.items():
        if started(pid) == start:
            os.kill(pid, signal.SIGKILL)


def wait_until(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


# --- annotated pictures -------------------------------------------------------

@pytest.mark.parametrize("jobs", ["1", "2"])
@pytest.mark.parametrize("inputs, annotated_dir, expected", [
    # One folder, one stem, two formats.
    (["scans/a.png", "scans/a.jpg"], None, ["scans/a.png_annotated.png", "scans/a.jpg_annotated.png"]),
    # One name in two folders, gathered into one: the folders are mirrored.
    (["x/scan.png", "y/scan.png"], "out", ["out/x/scan.png_annotated.png", "out/y/scan.png_annotated.png"]),
    (["x", "y/scan.png"], "out", ["out/x/scan.png_annotated.png", "out/y/scan.png_annotated.png"]),
    # The same file given twice is written once, and named for both.
    (["scans/a.png", "scans/./a.png", "scans/a.jpg"], None,
     ["scans/a.png_annotated.png", "scans/a.png_annotated.png", "scans/a.jpg_annotated.png"]),
])
def test_every_image_gets_its_own_annotated_picture(tmp_path, weights, page, jobs, inputs,
                                                    annotated_dir, expected):
    # Sizes differ, so that a picture overwritten by another image's shows.
    sizes = {"scans/a.png": (320, 640), "scans/a.jpg": (330, 650),
             "x/scan.png": (340, 660), "y/scan.png": (350, 670)}
    for name, (rows, cols) in sizes.items():
        picture(tmp_path / name, ["Hello"], page, rows, cols)
    args = ["--json", "--lang", "en", "-j", jobs, *inputs]
    args += ["--annotated-dir", annotated_dir] if annotated_dir else ["--annotate"]
    result = run(args, tmp_path, weights, timeout=QUICK)
    assert result.returncode == 0, result.stderr
    documents = [json.loads(line) for line in result.stdout.decode().splitlines()]
    assert [d["annotated"] for d in documents] == expected
    for document, written in zip(documents, expected):
        source = os.path.normpath(document["path"])
        if not os.path.isfile(tmp_path / source):  # a folder argument
            source = f"{source}/scan.png"
        image = cv2.imread(str(tmp_path / written))
        assert image is not None and image.shape[:2] == sizes[source]
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*_annotated.png")) == sorted(
        set(expected))


def test_no_annotated_picture_without_text(tmp_path, weights, page):
    cv2.imwrite(str(tmp_path / "blank.png"), page().bgr)
    picture(tmp_path / "text.png", ["Hello"], page)
    result = run(["--json", "--annotate", "--lang", "en", "blank.png", "text.png"], tmp_path, weights,
                 timeout=QUICK)
    assert result.returncode == 0
    blank, text = [json.loads(line) for line in result.stdout.decode().splitlines()]
    assert blank["records"] == [] and "annotated" not in blank
    assert text["annotated"] == "text.png_annotated.png"
    assert result.stderr.decode() == "lumo: blank.png: no text found, so no annotated picture\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["blank.png", "text.png",
                                                         "text.png_annotated.png"]


def test_annotated_picture_never_replaces_an_input(tmp_path, weights, page):
    picture(tmp_path / "a.png", ["Hello"], page)
    picture(tmp_path / "a.png_annotated.png", ["World"], page)
    before = (tmp_path / "a.png_annotated.png").read_bytes()
    result = run(["--annotate", "--lang", "en", "a.png", "a.png_annotated.png"], tmp_path, weights,
                 timeout=QUICK)
    assert result.returncode == 1
    assert result.stderr.decode() == ("lumo: a.png: its annotated picture a.png_annotated.png "
                                      "would replace an input image\n")
    assert result.stdout.decode() == "==> a.png_annotated.png <==\nWorld\n"
    assert (tmp_path / "a.png_annotated.png").read_bytes() == before


# --- what the command is given ------------------------------------------------

def gif(path):
    Image.new("RGB", (8, 8)).save(path, format="GIF")


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_odd_files_each_get_one_line_and_the_rest_is_read(tmp_path, weights, page, jobs):
    folder = tmp_path / "scans"
    picture(folder / "a.png", ["Hello"], page)
    picture(folder / "z.png", ["World"], page)
    os.rename(picture(folder / "x.png", ["Lumo"], page), os.fsencode(folder) + b"/b\xff.png")
    os.mkfifo(folder / "fifo.png")
    gif(folder / "g.png")                       # a GIF by its content, whatever its name
    (folder / "new\nline.png").write_bytes(b"garbage")
    os.mkfifo(tmp_path / "given.png")
    result = run(["--lang", "en", "-j", jobs, "scans", "given.png"], tmp_path, weights, merge=True,
                 timeout=QUICK)
    assert result.returncode == 1
    assert result.stdout.decode() == (
        plain(["scans/a.png"], scans={"scans/a.png": ["Hello"]})
        + "==> scans/b\\xff.png <==\nLumo\n"
        + "lumo: scans/fifo.png: not a regular file but a named pipe\n"
        + "lumo: scans/g.png: unsupported format: GIF\n"
        + "lumo: scans/new\\nline.png: not an image, or damaged\n"
        + plain(["scans/z.png"], scans={"scans/z.png": ["World"]})
        + "lumo: given.png: not a regular file but a named pipe\n")


@pytest.mark.parametrize("make, message", [
    (gif, "unsupported format: GIF"),
    (lambda path: path.write_bytes(b"\x00\x00\x00\x18ftypheic\x00\x00\x00\x00"), "unsupported format: HEIC"),
    (lambda path: path.write_bytes(b'<?xml version="1.0"?>\n<svg xmlns="x"/>'), "unsupported format: SVG"),
    (lambda path: path.write_bytes(b"not a picture"), "not an image, or damaged"),
])
def test_unreadable_formats_are_named(tmp_path, weights, make, message):
    make(tmp_path / "image.gif")
    result = run(["image.gif"], tmp_path, weights, timeout=QUICK)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == f"lumo: image.gif: {message}\n"


def test_standard_input(tmp_path, weights, page):
    data = picture(tmp_path / "a.png", ["Hello"], page).read_bytes()
    result = run(["--json", "--lang", "en", "--annotated-dir", "out", "-", "a.png", "-"], tmp_path,
                 weights, stdin=data, timeout=QUICK)
    assert result.returncode == 0, result.stderr
    documents = [json.loads(line) for line in result.stdout.decode().splitlines()]
    assert [(d["path"], d["records"][0]["text"], d["annotated"]) for d in documents] == [
        ("-", "Hello", "out/stdin_annotated.png"),
        ("a.png", "Hello", "out/a.png_annotated.png"),
        ("-", "Hello", "out/stdin_annotated.png")]
    assert cv2.imread(str(tmp_path / "out" / "stdin_annotated.png")).shape == (320, 640, 3)


def test_notes_for_skipped_pictures(tmp_path, weights, page):
    picture(tmp_path / "scans" / "a.png", ["Hello"], page)
    picture(tmp_path / "scans" / "mine_annotated.png", ["Mine"], page)
    picture(tmp_path / "scans" / "old_annotated.png", ["Old"], page)
    result = run(["--lang", "en", "scans"], tmp_path, weights, timeout=QUICK)
    assert result.returncode == 0
    assert result.stdout.decode() == "==> scans/a.png <==\nHello\n"
    assert result.stderr.decode() == (
        "lumo: skipped 2 files named *_annotated.png in folders, taken for annotated pictures "
        "(give such a file by name to read it)\n")


# --- what the command writes --------------------------------------------------

def test_json_has_no_nan():
    record = {"text": "a", "confidence": math.nan, "box": [(0, 0), (1, 0), (1, 1), (0, 1)]}
    line = json_result("p.png", Page("p.png", 1, [record], 0.5), None)

    def refuse(constant):
        raise ValueError(f"not JSON: {constant}")
    assert json.loads(line, parse_constant=refuse)["records"][0]["confidence"] is None


def test_json_survives_any_output_encoding_and_file_name(tmp_path, weights, page):
    names = ["Tiếng Việt.png", os.fsdecode(b"b\xff.png"), "new\nline.png"]
    for name in names:
        picture(tmp_path / name, ["Hello"], page)
    result = run(["--json", "--lang", "en", *names], tmp_path, weights,
                 env={"PYTHONIOENCODING": "ascii"}, timeout=QUICK)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode("ascii").splitlines()
    # Python's json and os.fsencode give back the file's very name, bytes included.
    assert [json.loads(line)["path"] for line in lines] == names


@pytest.mark.parametrize("redirect, reason", [
    (">/dev/full", "No space left on device"),
    (">&-", "it is closed"),
])
def test_output_that_cannot_be_written(tmp_path, weights, page, redirect, reason):
    picture(tmp_path / "a.png", ["Hello"], page)
    env = {**os.environ, "LUMO_WEIGHTS": str(weights)}
    result = subprocess.run(["sh", "-c", f'"$0" "$@" {redirect}', str(LAUNCHER), "--lang", "en",
                             "a.png", "a.png"], cwd=tmp_path, env=env, stderr=subprocess.PIPE,
                            timeout=QUICK)
    assert result.returncode == 1
    assert result.stderr.decode() == f"lumo: cannot write to standard output: {reason}\n"


# --- workers ------------------------------------------------------------------

def test_jobs_beyond_the_cpus_are_capped(tmp_path, weights, page):
    for name in ("a.png", "b.png", "c.png"):
        picture(tmp_path / name, ["Hello"], page)
    result = run(["--lang", "en", "-j", "64", "a.png", "b.png", "c.png"], tmp_path, weights,
                 timeout=QUICK)
    cpus = len(os.sched_getaffinity(0))
    assert result.returncode == 0
    assert result.stdout.decode() == plain(["a.png", "b.png", "c.png"],
                                           scans=dict.fromkeys(["a.png", "b.png", "c.png"], ["Hello"]))
    assert result.stderr.decode() == f"lumo: --jobs 64 is more than the {cpus} CPUs here: using {cpus}\n"


def test_a_dead_worker_costs_only_its_own_task():
    tasks = [(time.sleep, (0.3,)), (signal.raise_signal, (signal.SIGKILL,)), (abs, (-1,)),
             (time.sleep, (0.2,)), (abs, (-2,)), (abs, (-3,))]
    with WorkerPool(2) as pool:
        results = list(pool.map(tasks))
    assert isinstance(results[1], WorkerDied) and str(results[1]) == (
        "the worker reading it was killed by SIGKILL")
    assert results[:1] + results[2:] == [None, 1, None, 2, 3]


def count_then(n, die):
    """A streaming task: 0 to n - 1, then the end of its worker if `die`."""
    for i in range(n):
        yield i
    if die:
        signal.raise_signal(signal.SIGKILL)


def test_streaming_tasks_give_their_parts_in_order_and_a_death_after_them():
    tasks = [(count_then, (3, False)), (count_then, (2, True)), (abs, (-5,)), (count_then, (0, False))]
    with WorkerPool(2) as pool:
        found = [list(parts) for parts in pool.stream(tasks)]
    assert found[0] == [0, 1, 2] and found[2] == [5] and found[3] == []
    assert found[1][:2] == [0, 1] and isinstance(found[1][2], WorkerDied) and len(found[1]) == 3


SLEEPING_POOL = textwrap.dedent("""
    import sys, time
    sys.path[:0] = sys.argv[1:]
    from lumo.workers import WorkerPool
    if __name__ == "__main__":
        with WorkerPool(2) as pool:
            for _ in pool.map([(time.sleep, (600,))] * 2):
                pass
""")


def test_busy_workers_end_with_a_killed_parent(tmp_path):
    script = tmp_path / "pool.py"
    script.write_text(SLEEPING_POOL)
    build = Path(os.environ.get("LUMO_BUILD_DIR") or REPO / "build") / "python"
    parent = subprocess.Popen([sys.executable, str(script), str(REPO / "python"), str(build)])
    below = {}
    try:
        assert wait_until(lambda: len(descendants(parent.pid)) >= 2, QUICK)
        time.sleep(0.5)  # let the workers start their tasks
        below = descendants(parent.pid)
        parent.kill()
        parent.wait(QUICK)
        assert wait_until(lambda: not any(alive(pid) for pid in below), 10)
    finally:
        below = below or descendants(parent.pid)
        parent.kill()
        parent.wait()
        kill_all(below)


class BlockedRun:
    """`lumo -j 2 --json` over many images with a standard output pipe of one
    page that nobody reads: the command ends up blocked writing, its workers
    alive."""

    def __init__(self, folder, weights, page):
        picture(folder / "a.png", ["Hello", "World", "OCR"], page)
        for i in range(40):
            os.link(folder / "a.png", folder / f"copy{i:02}.png")
        env = {**os.environ, "LUMO_WEIGHTS": str(weights)}
        self.process = subprocess.Popen([str(LAUNCHER), "--json", "--lang", "en", "-j", "2", "."],
                                        cwd=folder, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        fcntl.fcntl(self.process.stdout, fcntl.F_SETPIPE_SZ, 4096)
        self.below = {}

    def wait_blocked(self):
        """Waits until the command is blocked writing; returns every process below it."""
        def waiting_output():
            count = bytearray(4)
            fcntl.ioctl(self.process.stdout, termios.FIONREAD, count)
            return int.from_bytes(count, sys.byteorder)
        def still():
            before = waiting_output()
            time.sleep(0.5)
            return before > 3000 and waiting_output() == before
        assert wait_until(still, QUICK)
        self.below = below = descendants(self.process.pid)
        # The workers: processes without children, but for multiprocessing's resource tracker.
        has_children = set(parents().values())
        self.workers = [pid for pid in below if pid not in has_children
                        and b"resource_tracker" not in Path(f"/proc/{pid}/cmdline").read_bytes()]
        assert len(self.workers) == 2
        assert self.process.poll() is None
        return below

    def close(self):
        below = self.below or descendants(self.process.pid)
        self.process.kill()
        kill_all(below)  # survivors would hold the output pipe open
        self.process.communicate(timeout=QUICK)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_signal_ends_the_command_and_its_workers(tmp_path, weights, page, signum):
    blocked = BlockedRun(tmp_path, weights, page)
    try:
        below = blocked.wait_blocked()
        # The launcher execs the interpreter: the pid is the command's.
        blocked.process.send_signal(signum)
        assert wait_until(lambda: not any(alive(pid) for pid in [blocked.process.pid, *below]), 10)
        assert blocked.process.wait() == 128 + signum
        assert b"Traceback" not in blocked.process.stderr.read()
    finally:
        blocked.close()


def test_an_idle_worker_killed_loses_nothing(tmp_path, weights, page):
    blocked = BlockedRun(tmp_path, weights, page)
    try:
        blocked.wait_blocked()
        # Both wait for their next task.
        assert wait_until(lambda: all(Path(f"/proc/{pid}/wchan").read_text() == "unix_stream_read_generic"
                                      for pid in blocked.workers), QUICK)
        os.kill(blocked.workers[0], signal.SIGKILL)
        # Fully gone before the command resumes: a task sent to a worker in
        # the midst of dying is lost with it.
        assert wait_until(lambda: not alive(blocked.workers[0]), QUICK)
        out, err = blocked.process.communicate(timeout=QUICK)
        assert blocked.process.returncode == 0, err
        documents = [json.loads(line) for line in out.decode().splitlines()]
        assert len(documents) == 41
        assert all([r["text"] for r in d["records"]] == ["Hello", "World", "OCR"] for d in documents)
    finally:
        blocked.close()


# --- the results file of --output -----------------------------------------------

RESULT_LINE = json.dumps({"path": "a.png", "page": 1, "records": [], "seconds": 0.1}) + "\n"


@pytest.mark.parametrize("output, content, inputs, reason", [
    ("b.png", None, ["a.png"], "it is not a results file (JSON Lines of lumo)"),
    ("a.png", None, ["a.png"], "it is one of the inputs"),
    ("empty.png", b"", ["empty.png"], "it is one of the inputs"),
    ("notes.txt", b"hello", ["a.png"], "it is not a results file (JSON Lines of lumo)"),
    ("notes.txt", b'{"a": 1}\n', ["a.png"],
     "it is not a results file (JSON Lines of lumo): line 1 is not one of its documents"),
    ("notes.txt", (RESULT_LINE + "plain words\n").encode(), ["a.png"],
     "it is not a results file (JSON Lines of lumo): line 2 is not one of its documents"),
    ("missing/r.jsonl", None, ["a.png"], "No such file or directory"),
    ("a.png/r.jsonl", None, ["a.png"], "Not a directory"),
    ("folder", None, ["a.png"], "Is a directory"),
])
def test_an_output_that_is_not_a_results_file_is_left_alone(tmp_path, weights, page, output, content,
                                                            inputs, reason):
    picture(tmp_path / "a.png", ["Hello"], page)
    picture(tmp_path / "b.png", ["World"], page)
    (tmp_path / "folder").mkdir()
    if content is not None:
        (tmp_path / output).write_bytes(content)
    before = {path: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()}
    result = run(["--lang", "en", "--cluster", "local:1", "--output", output, *inputs], tmp_path,
                 weights, timeout=QUICK)
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr.decode() == f"lumo: cannot use --output {output}: {reason}\n"
    assert {path: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()} == before


def test_an_output_written_by_another_run_is_refused(tmp_path, weights, page):
    picture(tmp_path / "a.png", ["Hello"], page)
    results = tmp_path / "results.jsonl"
    results.write_text(RESULT_LINE + '{"path": "b.p')
    with open(results, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        result = run(["--lang", "en", "--cluster", "local:1", "--output", "results.jsonl", "a.png"],
                     tmp_path, weights, timeout=QUICK)
    assert result.returncode == 2
    assert result.stderr.decode() == ("lumo: cannot use --output results.jsonl: "
                                      "another run is writing to it\n")
    # Not even the torn line of the run that holds it is touched.
    assert results.read_text() == RESULT_LINE + '{"path": "b.p'


@pytest.mark.parametrize("name", [os.fsdecode(b"b\xff.png"), 'new\nline "quoted"\x01.png'])
def test_hocr_of_any_file_name(tmp_path, weights, page, name):
    from xml.etree import ElementTree
    picture(tmp_path / name, ["Hello"], page)
    result = run(["--format", "hocr", "--lang", "en", name], tmp_path, weights, timeout=QUICK)
    assert (result.returncode, result.stderr) == (0, b"")
    root = ElementTree.parse(tmp_path / (name + ".hocr")).getroot()
    words = [span.text for span in root.iter("{http://www.w3.org/1999/xhtml}span")
             if span.get("class") == "ocrx_word"]
    assert words == ["Hello"]
