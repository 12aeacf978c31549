"""One engine shared by several Python threads: the same records as one
thread alone, models built once even when first asked for at the same time,
and the interpreter free to run other threads while an extraction works."""
import shutil
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import cv2
import pytest

import _lumo_core as core

WORDS = ["alpha", "beta 2", "gamma", "delta 4", "eps", "zeta 6", "eta", "theta 8"]


def pages(page):
    """Eight different pages, with a language each."""
    jobs = []
    for i, word in enumerate(WORDS):
        image = page().bar(20, 40 + 8 * i, word).bar(340, 200, WORDS[-1 - i], width=260)
        if i % 3 == 0:
            image.bar(20, 120, word[::-1], upside_down=True)
        jobs.append((image.bgr, "vi" if i % 4 == 3 else "en"))
    return jobs


def test_one_engine_in_four_threads_gives_the_serial_results(contract_weights, page):
    jobs = pages(page) * 3
    serial = core.OcrEngine(str(contract_weights))
    expected = [serial.extract_array(image, lang, return_dict=True) for image, lang in jobs]
    assert len({str(records) for records in expected}) == len(WORDS)

    # A fresh engine, so that the threads also race to build every model.
    shared = core.OcrEngine(str(contract_weights))
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda job: shared.extract_array(job[0], job[1], return_dict=True), jobs))
    assert results == expected


def test_module_engine_shared_by_threads(contract_weights, tmp_path, page):
    paths = []
    for i, (image, lang) in enumerate(pages(page)):
        path = str(tmp_path / f"{i}.png")
        assert cv2.imwrite(path, image)
        paths.append((path, lang))
    expected = [core.OcrEngine(str(contract_weights)).extract(p, lang) for p, lang in paths]
    weights = [str(contract_weights), str(contract_weights) + "/"]  # two engines, replaced back and forth
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(
            lambda k: core.extract_text_cpp(paths[k % len(paths)][0], weights[k % 2], lang=paths[k % len(paths)][1]),
            range(4 * len(paths))))
    assert results == [expected[k % len(paths)] for k in range(4 * len(paths))]


def test_a_model_that_failed_for_every_thread_is_built_later(contract_weights, tmp_path, page):
    weights = tmp_path / "weights"
    shutil.copytree(contract_weights, weights)
    (weights / "recognition.onnx").rename(tmp_path / "recognition.onnx")
    image = page().bar(20, 40, "xy").bgr
    engine = core.OcrEngine(str(weights))

    def attempt(_):
        try:
            return engine.extract_array(image, "en")
        except RuntimeError as error:
            return str(error)

    with ThreadPoolExecutor(max_workers=4) as pool:
        assert all("recognition.onnx" in outcome for outcome in pool.map(attempt, range(8)))
    (tmp_path / "recognition.onnx").rename(weights / "recognition.onnx")
    with ThreadPoolExecutor(max_workers=4) as pool:
        assert list(pool.map(attempt, range(8))) == [["xy"]] * 8


@pytest.fixture
def slow_weights(contract_weights, tmp_path):
    """A decoder that never emits its end token: 129 decoder runs per strip."""
    weights = tmp_path / "slow"
    shutil.copytree(contract_weights, weights)
    shutil.copy(weights / "variants" / "decoder_forever.onnx", weights / "model_decoder.onnx")
    return weights


def test_other_threads_run_while_an_extraction_works(slow_weights, page):
    image = page(rows=1200, cols=1400)
    for row in range(20):
        image.bar(20, 40 + 55 * row, "abc", width=600).bar(700, 40 + 55 * row, "xyz", width=600)
    engine = core.OcrEngine(str(slow_weights))
    assert len(engine.extract_array(image.bgr, "vi")) == 40  # models loaded

    ticks = []
    stop = threading.Event()

    def heartbeat():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    beating = threading.Thread(target=heartbeat)
    beating.start()
    try:
        time.sleep(0.05)
        start = time.perf_counter()
        engine.extract_array(image.bgr, "vi")
        end = time.perf_counter()
    finally:
        stop.set()
        beating.join()
    # Held for the whole call, the interpreter lock would let the heartbeat
    # tick only before and after it, never in its middle.
    margin = (end - start) / 5
    during = [t for t in ticks if start + margin < t < end - margin]
    assert end - start > 0.05
    assert len(during) >= 5, (len(during), end - start)
