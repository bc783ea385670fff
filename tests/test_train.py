"""train(): validation, schedule, reproducibility and the fitted model's sums."""
import math
import re

import pytest

import _korrin
from _korrin import Corpus, train

DOCS = [
    "apple banana cherry apple", "banana cherry date banana", "egg fig grape egg",
    "fig grape apple fig", "cherry date egg", "grape banana apple date",
] * 5


@pytest.fixture(scope="module")
def corpus():
    return Corpus.from_strings(DOCS)


@pytest.fixture(scope="module")
def model(corpus):
    return train(corpus, num_topics=4, iterations=60, burn_in=10, optimize_interval=10,
                 num_samples=3, sample_interval=5, seed=7)


# (id, kwargs (corpus added unless given), exception, exact message or regex)
TRAIN_ERRORS = [
    ("no-args", None, TypeError, "train() missing 1 required positional argument: 'corpus'"),
    ("twelve-positional", "twelve", TypeError,
     "train() takes from 1 to 11 positional arguments but 12 were given"),
    ("misspelt", dict(num_topic=3), TypeError,
     "train() got an unexpected keyword argument 'num_topic'"),
    ("corpus-type", dict(corpus=[1]), TypeError,
     "argument 'corpus': 'list' object cannot be converted to 'Corpus'"),
    ("num-topics-negative", dict(num_topics=-1), OverflowError,
     "can't convert negative int to unsigned"),
    ("num-topics-float", dict(num_topics=2.0), TypeError,
     "argument 'num_topics': 'float' object cannot be interpreted as an integer"),
    ("seed-too-big", dict(seed=2**64), OverflowError, "int too big to convert"),
    ("verbose-int", dict(verbose=1), TypeError,
     "argument 'verbose': 'int' object cannot be converted to 'PyBool'"),
    ("beta-str", dict(beta="x"), TypeError, "argument 'beta': must be real number, not str"),
    ("num-samples-zero", dict(num_samples=0), ValueError, "num_samples must be >= 1"),
    ("num-topics-zero", dict(num_topics=0), ValueError, "num_topics must be >= 1"),
    ("beta-zero", dict(beta=0.0), ValueError, "beta must be a positive finite number, got 0"),
    ("beta-neg-inf", dict(beta=-math.inf), ValueError,
     "beta must be a positive finite number, got -inf"),
    ("alpha-nan", dict(alpha_sum=math.nan), ValueError,
     "alpha_sum must be a positive finite number, got nan"),
    ("alpha-huge-negative", dict(alpha_sum=-1e300), ValueError,
     "alpha_sum must be a positive finite number, got -1e+300"),
    # Priors below the floor that re-estimation keeps trained into a NaN
    # log-likelihood, or an infinite beta and a NaN topic-word matrix.
    ("beta-below-floor", dict(beta=1e-20), ValueError, "beta must be at least 1e-10, got 1e-20"),
    ("beta-tiny-normal", dict(beta=2.5e-308), ValueError,
     "beta must be at least 1e-10, got 2.5e-308"),
    ("alpha-below-floor", dict(alpha_sum=1e-20, num_topics=2), ValueError,
     "alpha_sum / num_topics must be at least 1e-10, got 1e-20 / 2"),
]


@pytest.mark.parametrize("kwargs,exc,message", [e[1:] for e in TRAIN_ERRORS],
                         ids=[e[0] for e in TRAIN_ERRORS])
def test_train_errors(corpus, kwargs, exc, message):
    if kwargs is None:
        call = lambda: train()  # noqa: E731
    elif kwargs == "twelve":
        call = lambda: train(corpus, 1, 1, 1, 1, 1, 1, None, 0.01, 1, False, 12)  # noqa: E731
    else:
        kwargs = dict(kwargs)
        c = kwargs.pop("corpus", corpus)
        call = lambda: train(c, **kwargs)  # noqa: E731
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_multiple_values(corpus):
    with pytest.raises(TypeError) as info:
        train(corpus, 3, num_topics=3)
    assert str(info.value) == "train() got multiple values for argument 'num_topics'"


def test_validation_order():
    empty = Corpus.from_strings([])
    # An empty corpus is reported before num_samples or num_topics are looked at.
    with pytest.raises(ValueError, match="^corpus contains no documents$"):
        train(empty, num_samples=0, num_topics=0)
    with pytest.raises(ValueError, match="^num_samples must be >= 1$"):
        train(Corpus.from_strings(["some text"]), num_samples=0, num_topics=0)


def test_priors_at_the_floor_stay_numbers(corpus):
    # The smallest priors accepted, with re-estimation on: every result is a
    # number and the matrices are still distributions.
    m = train(corpus, num_topics=3, alpha_sum=3e-10, beta=1e-10, iterations=40, burn_in=5,
              optimize_interval=5, num_samples=2, sample_interval=2, seed=3)
    assert math.isfinite(m.log_likelihood(corpus))
    assert all(math.isfinite(a) and a >= 1e-10 for a in m.alpha)
    assert math.isfinite(m.beta) and m.beta >= 1e-10
    for row in m.doc_topic_matrix() + m.topic_word_matrix():
        assert all(math.isfinite(v) for v in row)
        assert math.isclose(math.fsum(row), 1.0, rel_tol=1e-12)


def test_corpus_without_word_types_is_refused(tmp_path):
    # A corpus file may hold documents over an empty vocabulary; training on
    # it used to produce NaN everywhere.
    path = tmp_path / "no_types.crp"
    doc = (0).to_bytes(2, "little") * 2 + (0).to_bytes(4, "little")  # name, label, 0 ids
    path.write_bytes(b"CRP2" + (0).to_bytes(4, "little") + (2).to_bytes(4, "little") + doc * 2)
    corpus = Corpus.load(str(path))
    assert (corpus.num_docs, corpus.num_types) == (2, 0)
    with pytest.raises(ValueError) as info:
        train(corpus, num_topics=2)
    assert str(info.value) == "corpus has no word types"


def test_reproducible_for_a_seed(corpus, model):
    kwargs = dict(num_topics=4, iterations=60, burn_in=10, optimize_interval=10,
                  num_samples=3, sample_interval=5)
    again = train(corpus, seed=7, **kwargs)
    other = train(corpus, seed=8, **kwargs)
    assert again.topic_word_matrix() == model.topic_word_matrix()
    assert again.doc_topic_matrix() == model.doc_topic_matrix()
    assert again.alpha == model.alpha and again.beta == model.beta
    assert other.doc_topic_matrix() != model.doc_topic_matrix()


def test_probabilities_sum_to_one(model):
    for row in model.doc_topic_matrix():
        assert math.isclose(sum(row), 1.0, rel_tol=1e-12)
    for row in model.topic_word_matrix():
        assert math.isclose(sum(row), 1.0, rel_tol=1e-12)


def test_optimisation_moves_hyperparameters(model, corpus):
    assert model.alpha != [1.0] * 4
    assert model.beta != 0.01
    fixed = train(corpus, num_topics=4, iterations=30, burn_in=30, alpha_sum=2.0, beta=0.5)
    assert fixed.alpha == [0.5] * 4
    assert fixed.beta == 0.5
    off = train(corpus, num_topics=4, iterations=30, burn_in=0, optimize_interval=0)
    assert off.alpha == [1.0] * 4 and off.beta == 0.01


def test_alpha_sum_none_is_omitted(corpus):
    a = train(corpus, num_topics=3, iterations=5, alpha_sum=None)
    b = train(corpus, num_topics=3, iterations=5)
    assert a.doc_topic_matrix() == b.doc_topic_matrix()


def test_progress_lines(corpus, capfd):
    train(corpus, num_topics=3, iterations=120, verbose=True)
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 2
    for line, it in zip(err, (50, 100)):
        assert re.fullmatch(rf"<{it}> LL/token: -\d+\.\d{{5}}", line), line
    train(corpus, num_topics=3, iterations=120, verbose=False)
    assert capfd.readouterr().err == ""


def test_progress_value_is_the_log_likelihood(corpus, capfd):
    model = train(corpus, num_topics=3, iterations=50, num_samples=1, sample_interval=0,
                  verbose=True)
    line = capfd.readouterr().err.strip()
    ll = model.log_likelihood(corpus)
    assert line == f"<50> LL/token: {ll / corpus.total_tokens:.5f}"


def test_sample_interval_zero_averages_one_state(corpus):
    model = train(corpus, num_topics=3, iterations=20, num_samples=4, sample_interval=0)
    single = train(corpus, num_topics=3, iterations=20, num_samples=1, sample_interval=0)
    for a, b in zip(model.doc_topic_matrix(), single.doc_topic_matrix()):
        assert a == pytest.approx(b, rel=1e-12)


def test_iterations_zero_still_samples(corpus):
    model = train(corpus, num_topics=3, iterations=0, num_samples=2, sample_interval=3)
    assert model.num_docs == corpus.num_docs
    assert model.alpha == [1.0] * 3


def test_overflowing_word_count_is_refused():
    # With K = 2**20 a packed entry keeps 12 bits of count: at most 4095 tokens per word.
    corpus = Corpus.from_strings(["word " * 4096])
    with pytest.raises(ValueError) as info:
        train(corpus, num_topics=2**20, iterations=1)
    message = str(info.value)
    assert "'word'" in message and "4096" in message and "4095" in message


def test_training_corpus_may_be_dropped():
    corpus = Corpus.from_strings(DOCS)
    model = train(corpus, num_topics=2, iterations=5)
    names = corpus.doc_names
    del corpus
    assert model.doc_names == names
    assert _korrin.TopicModel.__name__ == "TopicModel"


def test_ctrl_c_ends_training_with_keyboard_interrupt(tmp_path):
    import os
    import signal
    import subprocess
    import sys

    # The child installs Python's SIGINT handler itself: a process started in
    # the background by a shell without job control inherits SIGINT ignored.
    # It reports "ready" inside the try, so a signal that arrives before
    # training starts is caught the same way.
    script = (
        "import signal, sys, _korrin\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "c = _korrin.Corpus.from_strings(['alpha beta gamma delta epsilon'] * 2000)\n"
        "try:\n"
        "    print('ready', flush=True)\n"
        "    _korrin.train(c, num_topics=50, iterations=10**9)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', flush=True)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, env=env,
                            text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert out.strip() == "interrupted"
