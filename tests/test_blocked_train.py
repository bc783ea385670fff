"""_korrin._train_blocked and korrin.LDA(sampler="blocked"): the blocked chain
from Python.  The saved bytes do not depend on num_threads, in one process or
across processes; num_blocks is part of the chain; the estimator runs this
engine whatever n_jobs says; the model works like any other; the refusals.
The GIL release, progress and Ctrl-C go through the same binding code as
_train_parallel's (test_parallel_train.py, test_native_model.py)."""
import hashlib
import inspect
import os
import subprocess
import sys

import numpy as np
import pytest

import _korrin
import korrin
from _korrin import Corpus, TopicModel

TEXTS = ["apple banana cherry apple", "banana cherry apple banana",
         "falcon eagle hawk falcon", "eagle hawk falcon eagle",
         "apple eagle banana hawk", "cherry cherry banana"] * 3

QUICK = dict(num_topics=3, iterations=60, burn_in=10, optimize_interval=10,
             num_samples=2, sample_interval=5, seed=7)


@pytest.fixture(scope="module")
def corpus():
    return Corpus.from_strings(TEXTS)


def test_signature():
    assert str(inspect.signature(_korrin._train_blocked)) == (
        "(corpus, num_topics=10, iterations=1000, burn_in=200, optimize_interval=50, "
        "num_samples=5, sample_interval=25, alpha_sum=None, beta=0.01, seed=42, "
        "num_threads=1, num_blocks=0, progress=None, early_stop_tolerance=0.0, "
        "early_stop_window=3)")
    assert "_train_blocked" not in _korrin.__all__


SETTINGS = {
    "quick, 3 blocks": dict(QUICK, num_blocks=3),
    "prior given, no re-estimation, 2 blocks": dict(QUICK, alpha_sum=1.5, beta=0.05,
                                                    optimize_interval=0, seed=11, num_blocks=2),
    "more topics than words, 5 blocks": dict(QUICK, num_topics=40, seed=3, num_blocks=5),
    "default blocks": QUICK,
}


@pytest.mark.parametrize("settings", SETTINGS.values(), ids=SETTINGS.keys())
def test_same_bytes_for_any_thread_count(corpus, settings):
    one = _korrin._train_blocked(corpus, **settings, num_threads=1)._to_bytes()
    for threads in (0, 2, 3, 8, 16):
        got = _korrin._train_blocked(corpus, **settings, num_threads=threads)
        assert got._to_bytes() == one, threads
    got = _korrin._train_blocked(corpus, **settings, num_threads=2, progress=lambda *a: None)
    assert got._to_bytes() == one
    other = _korrin._train_blocked(corpus, **dict(settings, seed=settings["seed"] + 1))
    assert other._to_bytes() != one


def test_the_number_of_blocks_is_part_of_the_chain(corpus):
    models = {b: _korrin._train_blocked(corpus, **QUICK, num_blocks=b)._to_bytes()
              for b in (1, 2, 3)}
    assert len(set(models.values())) == 3
    # 0 asks for the default, which is 1 for a corpus this small.
    assert _korrin._train_blocked(corpus, **QUICK)._to_bytes() == models[1]
    # Neither of the other chains.
    assert models[2] != _korrin._train_parallel(corpus, **QUICK)._to_bytes()
    assert models[2] != _korrin._train(corpus, **QUICK)._to_bytes()


CHILD = r"""
import hashlib, sys
import _korrin
def word(n):
    return "w" + chr(97 + n % 26) + chr(97 + n // 26 % 26)
texts = [" ".join(word((d * 7 + i * i) % 97) for i in range(5 + d % 40)) for d in range(600)]
corpus = _korrin.Corpus.from_strings(texts)
model = _korrin._train_blocked(corpus, num_topics=12, iterations=30, burn_in=5,
                               optimize_interval=5, num_samples=2, sample_interval=3,
                               seed=5, num_threads=int(sys.argv[1]), num_blocks=4)
print(hashlib.sha256(model._to_bytes()).hexdigest())
"""


def test_two_processes_with_different_thread_counts_give_identical_bytes():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    digests = []
    for threads in ("1", "3"):
        done = subprocess.run([sys.executable, "-c", CHILD, threads], env=env,
                              capture_output=True, text=True, timeout=300, check=True)
        digests.append(done.stdout.strip())
    assert len(digests[0]) == 64
    assert digests[0] != hashlib.sha256(b"").hexdigest()
    assert digests[0] == digests[1]


def test_model_works_like_any_other(corpus, tmp_path):
    model = _korrin._train_blocked(corpus, **QUICK, num_threads=2, num_blocks=2)
    assert isinstance(model, TopicModel)
    assert model.vocabulary == corpus.vocabulary and model.num_docs == corpus.num_docs
    for row in model.doc_topic_matrix():
        assert sum(row) == pytest.approx(1.0)
    assert model.log_likelihood(corpus) < 0
    path = tmp_path / "model.bin"
    model.save(path)
    assert TopicModel.load(path)._to_bytes() == model._to_bytes()


def test_estimator_runs_the_blocked_engine_whatever_n_jobs_says(tmp_path):
    rng = np.random.default_rng(4)
    X = rng.poisson(0.6, size=(60, 25))
    X = X[X.sum(axis=1) > 0]
    lda_settings = dict(n_components=3, max_iter=30, burn_in=5, optimize_interval=5,
                        num_samples=2, sample_interval=3, random_state=11)
    want = _korrin._train_blocked(
        _korrin.Corpus.from_dtm(X.tolist()), num_topics=3, iterations=30, burn_in=5,
        optimize_interval=5, num_samples=2, sample_interval=3, seed=11)
    fits = [korrin.LDA(**lda_settings, sampler="blocked", n_jobs=n_jobs).fit(X)
            for n_jobs in (None, 2, -1)]
    for lda in fits:
        assert lda.model_._to_bytes() == want._to_bytes()
    path = tmp_path / "lda.korrin"
    fits[0].save(path)
    loaded = korrin.load(path)
    assert loaded.get_params()["sampler"] == "blocked"
    assert np.array_equal(loaded.transform(X), fits[0].transform(X))


def test_estimator_n_blocks_picks_the_chain_and_n_jobs_still_does_not(tmp_path):
    rng = np.random.default_rng(5)
    X = rng.poisson(0.6, size=(60, 25))
    X = X[X.sum(axis=1) > 0]
    settings = dict(n_components=3, max_iter=20, burn_in=5, optimize_interval=5,
                    num_samples=1, sample_interval=0, random_state=2, sampler="blocked")
    corpus = _korrin.Corpus.from_dtm(X.tolist())
    for blocks in (1, 3):
        want = _korrin._train_blocked(corpus, num_topics=3, iterations=20, burn_in=5,
                                      optimize_interval=5, num_samples=1, sample_interval=0,
                                      seed=2, num_blocks=blocks)
        for n_jobs in (1, 2):
            lda = korrin.LDA(**settings, n_blocks=blocks, n_jobs=n_jobs).fit(X)
            assert lda.model_._to_bytes() == want._to_bytes(), (blocks, n_jobs)
    three = korrin.LDA(**settings, n_blocks=3).fit(X)
    assert three.model_._to_bytes() != korrin.LDA(**settings, n_blocks=1).fit(X).model_._to_bytes()
    # The small corpus takes B = 1 by default.
    assert korrin.LDA(**settings).fit(X).model_._to_bytes() == \
        korrin.LDA(**settings, n_blocks=1).fit(X).model_._to_bytes()
    path = tmp_path / "lda.korrin"
    three.save(path)
    assert korrin.load(path).get_params()["n_blocks"] == 3
    # Left at its default, the parameter is not written: files read by earlier releases.
    korrin.LDA(**settings).fit(X).save(path)
    assert b"n_blocks" not in path.read_bytes()[:4096]


@pytest.mark.parametrize("value", [0, 4097, 2.0, True, "4"])
def test_estimator_refuses_a_bad_n_blocks(value):
    with pytest.raises(ValueError, match="'n_blocks' parameter of LDA"):
        korrin.LDA(n_components=2, sampler="blocked", n_blocks=value).fit(np.ones((3, 4)))


@pytest.mark.parametrize("call,exc,message", [
    (lambda c: _korrin._train_blocked(c, num_blocks=-1), OverflowError, None),
    (lambda c: _korrin._train_blocked(c, num_blocks=4097), ValueError,
     "num_blocks must be at most 4096, got 4097"),
    (lambda c: _korrin._train_blocked(c, num_threads=1025), ValueError,
     "num_threads must be at most 1024, got 1025"),
    (lambda c: _korrin._train_blocked(c, num_topics=0, num_blocks=5000), ValueError,
     "num_topics must be >= 1"),
    (lambda c: _korrin._train_blocked(c, verbose=True), TypeError,
     "_train_blocked() got an unexpected keyword argument 'verbose'"),
], ids=["negative blocks", "too many blocks", "too many threads", "train's checks first",
        "verbose"])
def test_refusals(corpus, call, exc, message):
    with pytest.raises(exc) as info:
        call(corpus)
    if message is not None:
        assert str(info.value) == message
