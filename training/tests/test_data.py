"""Data hygiene: what is held apart for validation and evaluation stays apart."""
import random

import numpy as np
import pytest

from lumo_rec import data, fonts, render, texts, textgen, vocab


@pytest.fixture(scope="module")
def corpus():
    return texts.load_corpus()


def test_text_splits_are_disjoint_and_skip_evaluation_catalogs(corpus):
    for kind in ("vi", "en"):
        assert corpus["train"][kind] and corpus["val"][kind]
        assert not set(corpus["train"][kind]) & set(corpus["val"][kind])
    reserved = texts.load_corpus(names=texts.EVAL_CATALOGS)
    only_reserved = set(reserved["train"]["vi"]) - set(corpus["train"]["vi"]) - set(corpus["val"]["vi"])
    assert len(only_reserved) > 1000  # the reserved catalogs really were left out
    words = texts.load_words()
    assert not set(words["train"]) & set(words["val"])


def test_font_splits_cover_vocab_and_keep_evaluation_fonts_out():
    d = fonts.discover()
    assert len(d["train"]) >= 20 and d["val"]
    train_fams = {f for _, f, _ in d["train"]}
    assert not train_fams & {f for _, f, _ in d["val"]}
    for path, fam, _ in d["train"] + d["val"]:
        assert not fonts.EVAL_ONLY.search(path) and not fonts.EVAL_ONLY.search(fam.replace(" ", ""))
    assert any(s.lower().find("bold") >= 0 for _, _, s in d["train"])
    assert any(s.lower().find("italic") >= 0 for _, _, s in d["train"])


def test_rendered_batches_follow_the_engine_input_rule(corpus):
    sampler = textgen.TextSampler("train", corpus=corpus)
    pool = render.FontPool(fonts.discover()["train"])
    rng = random.Random(3)
    items = [data.make_sample(sampler, pool, rng) for _ in range(40)]
    for x, text in items:
        assert x.shape[0] == 3 and x.shape[1] == 32 and (x.shape[2] % 10 == 0 or x.shape[2] in (32, 512))
        assert 32 <= x.shape[2] <= 512 and 0.0 <= x.min() and x.max() <= 1.0
        assert text == text.strip() and vocab.normalize(text) == text
        assert x.std() > 0.02  # something was drawn
    b = data.collate(items[:8])
    assert b["images"].shape[3] == max(x.shape[2] for x, _ in items[:8])
    assert b["frames"].tolist() == [x.shape[2] // 4 for x, _ in items[:8]]
    assert int(b["target_lengths"].sum()) == b["targets"].numel()
    # a batch index always yields the same batch (resumed runs see the same data)
    one = next(iter(data.TrainBatches(5, 4, start_batch=3)))
    two = next(iter(data.TrainBatches(5, 4, start_batch=3)))
    assert one["texts"] == two["texts"] and np.array_equal(one["images"].numpy(), two["images"].numpy())


def test_crop_margins_follow_the_detector_model():
    """Most crops are framed the way the engine's detector frames a line (the measured
    quantiles per side, cutting into the ink at large sizes); the rest get wider margins."""
    rng = random.Random(11)
    for size in (14, 40):
        m = np.array([render.crop_margins(size, size * 0.9, rng) for _ in range(4000)]) / size
        assert m.min() >= -render.MAX_CLIP - 1e-9  # columns: left, right, top, bottom
        if size != 40:
            continue
        # at 40 px the wider margins lie above the detector's lower quantiles, so the lowest
        # 7.5 % of all draws are the detector's lowest 10 %
        for k, side in enumerate(("left", "right", "top", "bottom")):
            (a10, b10), (a50, b50), _ = render.DETECTOR_MARGINS[side]
            q10, q50 = a10 + b10 / size, a50 + b50 / size
            assert np.quantile(m[:, k], 0.1 * render.DETECTOR_SHARE) == pytest.approx(q10, abs=0.015)
            assert np.quantile(m[:, k], 0.5 * render.DETECTOR_SHARE) == pytest.approx(q50, abs=0.025)
        assert ((m < 0).mean(axis=0) > 0.05).all()  # every side sometimes cuts into the ink
        assert (m > 0.3).any(axis=1).mean() > 0.1   # and some crops are roomy
