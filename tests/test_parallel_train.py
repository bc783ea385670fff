"""_korrin._train_parallel: the parallel chain from Python.  The saved bytes
do not depend on num_threads, in one process or across processes; progress
hears every sweep; the GIL is released while sweeps run; the model works like
any other.  Exceptions from progress and Ctrl-C are tested for both trainers
in test_native_model.py."""
import hashlib
import inspect
import os
import subprocess
import sys
import threading
import time

import pytest

import _korrin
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
    assert str(inspect.signature(_korrin._train_parallel)) == (
        "(corpus, num_topics=10, iterations=1000, burn_in=200, optimize_interval=50, "
        "num_samples=5, sample_interval=25, alpha_sum=None, beta=0.01, seed=42, "
        "num_threads=1, progress=None, early_stop_tolerance=0.0, early_stop_window=3)")
    assert "_train_parallel" not in _korrin.__all__


SETTINGS = {
    "quick": QUICK,
    "prior given, no re-estimation": dict(QUICK, alpha_sum=1.5, beta=0.05,
                                          optimize_interval=0, seed=11),
    "more topics than words": dict(QUICK, num_topics=40, seed=3),
}


@pytest.mark.parametrize("settings", SETTINGS.values(), ids=SETTINGS.keys())
def test_same_bytes_for_any_thread_count(corpus, settings):
    one = _korrin._train_parallel(corpus, **settings, num_threads=1)._to_bytes()
    for threads in (0, 2, 3, 8):
        got = _korrin._train_parallel(corpus, **settings, num_threads=threads)
        assert got._to_bytes() == one, threads
    # With a callback as well.
    got = _korrin._train_parallel(corpus, **settings, num_threads=2,
                                  progress=lambda *a: None)
    assert got._to_bytes() == one
    # A different seed is a different model.
    other = _korrin._train_parallel(corpus, **dict(settings, seed=settings["seed"] + 1))
    assert other._to_bytes() != one


CHILD = r"""
import hashlib, sys
import _korrin
def word(n):
    return "w" + chr(97 + n % 26) + chr(97 + n // 26 % 26)
texts = [" ".join(word((d * 7 + i * i) % 97) for i in range(5 + d % 40)) for d in range(600)]
corpus = _korrin.Corpus.from_strings(texts)
model = _korrin._train_parallel(corpus, num_topics=12, iterations=30, burn_in=5,
                                optimize_interval=5, num_samples=2, sample_interval=3,
                                seed=5, num_threads=int(sys.argv[1]))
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
    model = _korrin._train_parallel(corpus, **QUICK, num_threads=2)
    assert isinstance(model, TopicModel)
    assert model.num_topics == 3
    assert model.vocabulary == corpus.vocabulary
    assert model.num_docs == corpus.num_docs
    top = model.top_words(2)
    assert len(top) == 3 and all(len(row) == 2 for row in top)
    assert all(word in corpus.vocabulary for row in top for word in row)
    for row in model.doc_topic_matrix():
        assert sum(row) == pytest.approx(1.0)
    theta = model.infer([[1.0, 0.0, 2.0] + [0.0] * (corpus.num_types - 3)], 20, 1)
    assert len(theta) == 1 and sum(theta[0]) == pytest.approx(1.0)
    assert model.log_likelihood(corpus) < 0
    path = tmp_path / "model.bin"
    model.save(path)
    loaded = TopicModel.load(path)
    assert loaded._to_bytes() == model._to_bytes()
    assert loaded.top_words(2) == top


def test_progress_hears_every_sweep_with_the_log_likelihood(corpus):
    settings = dict(QUICK, iterations=120)
    calls = []
    model = _korrin._train_parallel(corpus, **settings, num_threads=2,
                                    progress=lambda *a: calls.append(a))
    total = 120 + 2 * 5
    assert [c[0] for c in calls] == list(range(1, total + 1))
    assert {c[1] for c in calls} == {total}
    with_ll = [c for c in calls if c[2] is not None]
    assert [c[0] for c in with_ll] == [50, 100]
    assert all(isinstance(c[2], float) and c[2] < 0 for c in with_ll)
    # The value at sweep 100 is the log-likelihood of the state after 100 main
    # sweeps, which a run that stops there keeps.
    at_100 = _korrin._train_parallel(corpus, **dict(settings, iterations=100, num_samples=1,
                                                    sample_interval=0))
    assert with_ll[1][2] == at_100.log_likelihood(corpus) / corpus.total_tokens
    assert model._to_bytes() == _korrin._train_parallel(corpus, **settings)._to_bytes()


def test_gil_is_released_while_sweeps_run():
    big = Corpus.from_strings([" ".join(TEXTS)] * 300)
    ticks = []
    running = threading.Event()
    stop = threading.Event()

    def ticker():
        running.set()
        while not stop.is_set():
            ticks.append(time.monotonic())

    thread = threading.Thread(target=ticker)
    thread.start()
    running.wait()
    try:
        start = time.monotonic()
        _korrin._train_parallel(big, num_topics=20, iterations=300, num_samples=1,
                                sample_interval=0, num_threads=1)
        end = time.monotonic()
    finally:
        stop.set()
        thread.join()
    # With the GIL held for the call the other thread could not run at all
    # inside it; the middle of the call is far from either edge.
    margin = (end - start) / 10
    inside = [t for t in ticks if start + margin < t < end - margin]
    assert end - start > 0.05
    assert len(inside) > 100, (len(ticks), end - start)


@pytest.mark.parametrize("call,exc,message", [
    (lambda c: _korrin._train_parallel(), TypeError,
     "_train_parallel() missing 1 required positional argument: 'corpus'"),
    (lambda c: _korrin._train_parallel(c, verbose=True), TypeError,
     "_train_parallel() got an unexpected keyword argument 'verbose'"),
    (lambda c: _korrin._train_parallel(c, progress=3), TypeError,
     "argument 'progress': 'int' object is not callable"),
    (lambda c: _korrin._train_parallel(c, num_threads=-1), OverflowError, None),
    (lambda c: _korrin._train_parallel(c, num_threads=1025), ValueError,
     "num_threads must be at most 1024, got 1025"),
    (lambda c: _korrin._train_parallel(c, num_topics=0), ValueError,
     "num_topics must be >= 1"),
    (lambda c: _korrin._train_parallel(c, beta=0.0), ValueError,
     "beta must be a positive finite number, got 0"),
], ids=["no corpus", "verbose", "progress not callable", "negative threads",
        "too many threads", "no topics", "beta 0"])
def test_refusals(corpus, call, exc, message):
    with pytest.raises(exc) as info:
        call(corpus)
    if message is not None:
        assert str(info.value) == message
