"""Reading on a local Dask cluster of two worker processes, on contract models."""
import json
import os
import signal
import subprocess
import time

import pytest

distributed = pytest.importorskip("distributed")

import lumo  # noqa: E402
from lumo.distributed import local_client, read  # noqa: E402
from test_cli import LAUNCHER, run  # noqa: E402

# Every test, cluster start-ups included, ends within this many seconds.
DEADLINE = 300


@pytest.fixture(autouse=True)
def deadline():
    def expire(signum, frame):
        raise TimeoutError(f"the cluster did not answer within {DEADLINE} s")
    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(DEADLINE)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="module")
def client():
    with local_client(2) as client:
        yield client


@pytest.fixture
def scans(tmp_path, page):
    """Images whose English strips read back as their texts, by path."""
    texts = {}
    for i in range(8):
        lines = ["Hello", "World", "Lumo"][: i % 3 + 1]
        image = page()
        for row, text in enumerate(lines):
            image.bar(40, 40 + 100 * row, text)
        texts[image.save(tmp_path / f"scan{i}.png")] = lines
    return texts


def without_time(document):
    return {k: v for k, v in document.items() if k != "seconds"}


def serial(paths, weights):
    engine = lumo.OcrEngine(str(weights))
    # Every key of the engine's records, the box's corners as JSON gives them back.
    return {path: [dict(r, box=[list(p) for p in r["box"]])
                   for r in engine.extract(path, lang="en", return_dict=True)]
            for path in paths}


def test_the_cluster_listens_on_loopback_only(client):
    import psutil
    pids = [os.getpid(), *client.run(os.getpid).values()]
    assert len(pids) == 3
    listening = [c.laddr for pid in pids for c in psutil.Process(pid).connections("inet")
                 if c.status == psutil.CONN_LISTEN]
    assert listening and all(address.ip == "127.0.0.1" for address in listening), listening


@pytest.mark.parametrize("send_bytes", [False, True])
def test_same_records_as_a_serial_run_and_bad_files_do_not_stop_it(
        client, scans, contract_weights, tmp_path, send_bytes):
    damaged = tmp_path / "damaged.png"
    damaged.write_bytes(b"not a picture")
    paths = list(scans)
    items = paths[:4] + [str(damaged), str(tmp_path / "missing.png")] + paths[4:] + paths[:2]
    documents = list(read(items, client, lang="en", weights=str(contract_weights),
                          send_bytes=send_bytes))
    by_path = {d["path"]: d for d in documents}
    # One document per distinct file: each image is page 1 of itself.
    assert len(documents) == len(by_path) == len(paths) + 2
    assert by_path[str(damaged)] == {"path": str(damaged), "error": "not an image, or damaged"}
    assert by_path[str(tmp_path / "missing.png")]["error"] == "no such file"
    expected = serial(paths, contract_weights)
    for path in paths:
        assert without_time(by_path[path]) == {"path": path, "page": 1,
                                                "records": expected[path]}
        assert [r["text"] for r in expected[path]] == scans[path]


@pytest.mark.parametrize("send_bytes", [False, True])
def test_files_beyond_the_size_limit_are_refused_before_they_are_read(client, scans, contract_weights,
                                                                      tmp_path, send_bytes):
    large = tmp_path / "large.png"
    with open(large, "wb") as stream:
        stream.truncate(2_000_001)
    small = next(iter(scans))
    documents = list(read([str(large), small], client, lang="en", weights=str(contract_weights),
                          send_bytes=send_bytes, max_file_size=2_000_000))
    assert sorted(documents, key=lambda d: d["path"] != str(large))[0] == {
        "path": str(large),
        "error": "file too large: 2000001 bytes, more than the limit of 2000000 bytes"}
    assert [d["records"][0]["text"] for d in documents if d["path"] == small] == scans[small][:1]


def test_bytes_sent_ahead_raise_no_large_object_warning(client, contract_weights, tmp_path):
    import warnings
    import numpy as np
    import cv2
    noise = np.random.default_rng(1).integers(0, 256, (1200, 1200, 3), np.uint8)
    assert cv2.imwrite(str(tmp_path / "noise.png"), noise)
    assert (tmp_path / "noise.png").stat().st_size > 2_000_000
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        documents = list(read([str(tmp_path / "noise.png")], client, lang="en",
                              weights=str(contract_weights), send_bytes=True))
    assert [d["page"] for d in documents] == [1]
    assert not [w for w in caught if "Large object" in str(w.message)]


def read_output(output):
    return [json.loads(line) for line in output.read_text().splitlines()]


def test_a_second_run_reads_only_what_the_first_left(client, scans, contract_weights, tmp_path):
    output = tmp_path / "results.jsonl"
    paths = list(scans)
    first = list(read(paths[:4], client, lang="en", weights=str(contract_weights),
                      output=str(output)))
    assert sorted(d["path"] for d in first) == sorted(paths[:4])
    # A stored document is taken as it is, never read again: mark one.
    stored = read_output(output)
    stored[0]["records"] = [{"text": "from the first run", "confidence": 1.0, "box": []}]
    # An item that failed is read again; a line cut short by a killed run is dropped.
    failed = {"path": paths[4], "error": "worker failed: KilledWorker"}
    output.write_text("".join(json.dumps(d) + "\n" for d in stored + [failed])
                      + '{"path": "' + paths[5])

    second = list(read(paths, client, lang="en", weights=str(contract_weights), output=str(output)))
    assert sorted(d["path"] for d in second) == sorted(paths[4:])
    lines = read_output(output)
    assert lines[:5] == stored + [failed]
    assert [without_time(d) for d in lines[5:]] == [without_time(d) for d in second]
    good = [d for d in lines if "error" not in d]
    assert sorted(d["path"] for d in good) == sorted(paths)
    assert good[0]["records"][0]["text"] == "from the first run"


def test_a_worker_killed_during_the_run_loses_and_repeats_nothing(scans, contract_weights,
                                                                   tmp_path):
    output = tmp_path / "results.jsonl"
    paths = list(scans)
    # Many more items than the two workers hold at once, so that the killed one holds some.
    for i in range(120):
        os.link(paths[i % len(paths)], tmp_path / f"copy{i}.png")
        paths.append(str(tmp_path / f"copy{i}.png"))
    with local_client(2) as client:
        documents = []
        victim = None
        for document in read(paths, client, lang="en", weights=str(contract_weights),
                             output=str(output)):
            documents.append(document)
            if victim is None:
                busy = [w for w, keys in client.processing().items() if keys]
                if busy:
                    victim = busy[0]
                    pid = client.run(os.getpid, workers=[victim])[victim]
                    os.kill(pid, signal.SIGKILL)
        assert victim is not None, "no worker ever held an item: the run is too short to test this"
        # Killed for good (its nanny reaps it), not merely restarting the run's items.
        import psutil
        assert not psutil.pid_exists(pid) or psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    assert "error" not in json.dumps(documents)
    assert sorted(d["path"] for d in documents) == sorted(paths)
    assert sorted(d["path"] for d in read_output(output)) == sorted(paths)


# --- the command --------------------------------------------------------------

def alone_and_on_cluster(args, folder, weights):
    """Runs the command without and with a local cluster storing into
    results.jsonl; checks that both give the same status, errors and output
    (times aside); returns both runs."""
    alone = run(args, folder, weights)
    on_cluster = run(args + ["--cluster", "local:2", "--output", "results.jsonl"], folder, weights)
    assert on_cluster.returncode == alone.returncode
    assert on_cluster.stderr == alone.stderr
    if "--json" in args:
        assert [without_time(json.loads(line)) for line in on_cluster.stdout.splitlines()] == [
            without_time(json.loads(line)) for line in alone.stdout.splitlines()]
    else:
        assert on_cluster.stdout == alone.stdout
    return alone, on_cluster


@pytest.mark.parametrize("output", [[], ["--json"], ["--json", "--words"]])
def test_the_command_on_a_local_cluster_prints_what_it_prints_without(work, contract_weights,
                                                                        output):
    args = [*output, "--lang", "en", "-r", "scans", "missing.png", "scans/a.png"]
    alone, on_cluster = alone_and_on_cluster(args, work, contract_weights)
    assert alone.returncode == 1
    # The stored results print as they were read; only the failed items are read again.
    again = run(args + ["--cluster", "local:2", "--output", "results.jsonl"], work,
                contract_weights)
    assert (again.returncode, again.stdout, again.stderr) == (1, on_cluster.stdout, alone.stderr)
    stored = read_output(work / "results.jsonl")
    assert sorted(d["path"] for d in stored if "error" not in d) == sorted(
        ["scans/a.png", "scans/b.BMP", "scans/sub/d.png"])
    # Read again and failing again as before, they are not written again.
    assert sorted(d["path"] for d in stored if "error" in d) == ["missing.png", "scans/c.png"]


def test_the_command_stopped_by_ctrl_c_keeps_what_it_read_and_the_next_run_finishes(
        scans, contract_weights, tmp_path):
    import psutil
    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(60):
        os.link(list(scans)[i % len(scans)], folder / f"p{i:02d}.png")
    output = tmp_path / "results.jsonl"
    argv = [str(LAUNCHER), "--lang", "en", "--weights", str(contract_weights),
            "--cluster", "local:2", "--output", str(output), str(folder)]
    command = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    while not output.exists() or len(output.read_text().splitlines()) < 5:
        assert command.poll() is None, command.stderr.read()
        time.sleep(0.05)
    children = psutil.Process(command.pid).children(recursive=True)
    command.send_signal(signal.SIGINT)
    assert command.wait() == 128 + signal.SIGINT
    _, alive = psutil.wait_procs(children, timeout=15)
    assert not [c.cmdline() for c in alive]
    first = read_output(output)  # every line whole
    assert 5 <= len(first) < 60 and len({d["path"] for d in first}) == len(first)

    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True, timeout=DEADLINE)
    lines = read_output(output)
    assert lines[:len(first)] == first
    assert sorted(d["path"] for d in lines) == sorted(str(p) for p in folder.iterdir())
    assert "error" not in json.dumps(lines)


@pytest.mark.parametrize("pages", [[], ["--pages", "2-3"]])
def test_documents_on_a_cluster_page_by_page_and_only_failed_pages_read_again(
        documents, contract_weights, pages):
    args = ["--json", "--lang", "en", "--dpi", "72", *pages, "scan.pdf", "scan.tiff", "broken.pdf"]
    alone, on_cluster = alone_and_on_cluster(args, documents, contract_weights)
    assert alone.returncode == 1
    printed = [without_time(json.loads(line)) for line in on_cluster.stdout.splitlines()]
    numbers = [2, 3] if pages else [1, 2, 3]
    assert [(d["path"], d.get("page")) for d in printed] == [
        (name, n) for name in ("scan.pdf", "scan.tiff") for n in numbers] + [("broken.pdf", None)]

    # As if page 3 of the PDF had failed in the first run, and with page 2 marked
    # so that reading it again would show: only page 3 and the broken file are read.
    output = documents / "results.jsonl"
    stored = read_output(output)
    for document in stored:
        if document["path"] == "scan.pdf" and document.get("page") == 2:
            document["records"][0]["text"] = "from the first run"
    stored = [{"path": "scan.pdf", "page": 3, "error": "Cannot render page 3"}
              if d["path"] == "scan.pdf" and d.get("page") == 3 else d for d in stored]
    output.write_text("".join(json.dumps(d) + "\n" for d in stored))
    again = run(args + ["--cluster", "local:2", "--output", "results.jsonl"], documents,
                contract_weights)
    assert again.returncode == 1
    appended = read_output(output)[len(stored):]
    # broken.pdf is read again and fails as before: its error is not written twice.
    assert [(d["path"], d.get("page")) for d in appended] == [("scan.pdf", 3)]
    reprinted = [without_time(json.loads(line)) for line in again.stdout.splitlines()]
    marked = numbers.index(2)
    assert reprinted[marked]["records"][0]["text"] == "from the first run"
    reprinted[marked]["records"][0]["text"] = printed[marked]["records"][0]["text"]
    assert reprinted == printed


def test_ctrl_c_on_a_terminal_stops_the_command_without_worker_tracebacks(scans, contract_weights,
                                                                          tmp_path):
    folder = tmp_path / "many"
    folder.mkdir()
    # Enough work that the signal comes while files are still being read, even on an idle machine.
    for i in range(2000):
        os.link(list(scans)[i % len(scans)], folder / f"p{i:04d}.png")
    env = {**os.environ, "LUMO_WEIGHTS": str(contract_weights)}
    # Its own process group, as a terminal's job, so that SIGINT reaches every process of it.
    command = subprocess.Popen([str(LAUNCHER), "--lang", "en", "--cluster", "local:2", str(folder)],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    assert command.stdout.readline()
    os.killpg(command.pid, signal.SIGINT)
    _, stderr = command.communicate(timeout=60)
    assert (command.returncode, stderr.decode()) == (128 + signal.SIGINT, "")
