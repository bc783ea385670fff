"""TopicModel's private members for the korrin package and _korrin._train:
matrix views without a copy, the model file's bytes, inference of CSR rows
with one random stream per row, and training with a progress callback
(exceptions from it and Ctrl-C for both trainers)."""
import array
import functools
import gc
import inspect
import signal
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import _korrin
from _korrin import Corpus, TopicModel, train

TEXTS = ["apple banana cherry apple", "banana cherry apple banana",
         "falcon eagle hawk falcon", "eagle hawk falcon eagle",
         "apple eagle banana hawk", "cherry cherry banana"] * 3

QUICK = dict(num_topics=3, iterations=60, burn_in=10, optimize_interval=10,
             num_samples=2, sample_interval=5, seed=7)


@pytest.fixture(scope="module")
def corpus():
    return Corpus.from_strings(TEXTS)


@pytest.fixture(scope="module")
def model(corpus):
    return train(corpus, **QUICK)


def bits(a):
    """The float64 values' bit patterns, so that NaN and -0.0 compare exactly."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def random_counts(rows, cols, seed):
    """A CSR count matrix with empty rows among the others."""
    rng = np.random.default_rng(seed)
    dense = rng.integers(0, 4, size=(rows, cols)) * (rng.random((rows, cols)) < 0.4)
    dense[1] = 0
    return sp.csr_matrix(dense.astype(np.float64))


def infer_csr(model, x, n_iter=20, seed=3):
    return np.asarray(model._infer_csr(x.indptr, x.indices, x.data, n_iter, seed))


# ------------------------------------------------------------- signatures

@pytest.mark.parametrize("function,signature", [
    (TopicModel._word_topic_view, "(self, /)"),
    (TopicModel._doc_topic_view, "(self, /)"),
    (TopicModel._to_bytes, "(self, /, *, compact=False)"),
    (TopicModel._infer_csr, "(self, /, indptr, indices, data, n_iter, seed)"),
    (_korrin._train, "(corpus, num_topics=10, iterations=1000, burn_in=200, "
     "optimize_interval=50, num_samples=5, sample_interval=25, alpha_sum=None, beta=0.01, "
     "seed=42, progress=None, early_stop_tolerance=0.0, early_stop_window=3)"),
], ids=["_word_topic_view", "_doc_topic_view", "_to_bytes", "_infer_csr", "_train"])
def test_private_signatures(function, signature):
    assert str(inspect.signature(function)) == signature
    assert function.__name__ not in _korrin.__all__


# -------------------------------------------------------------------- views

VIEWS = {
    "word_topic": (lambda m: np.asarray(m._word_topic_view()).T,
                   lambda m: m.topic_word_matrix()),
    "doc_topic": (lambda m: np.asarray(m._doc_topic_view()),
                  lambda m: m.doc_topic_matrix()),
}


@pytest.mark.parametrize("view,matrix", VIEWS.values(), ids=VIEWS.keys())
def test_views_equal_the_matrices_bit_for_bit(model, view, matrix):
    array = view(model)
    expected = np.array(matrix(model), dtype=np.float64)
    assert array.dtype == np.float64
    assert array.shape == expected.shape
    assert np.array_equal(bits(array), bits(expected))


@pytest.mark.parametrize("method", ["_word_topic_view", "_doc_topic_view"])
def test_views_share_the_models_memory_read_only(model, method):
    first = np.asarray(getattr(model, method)())
    second = np.asarray(getattr(model, method)())
    assert np.shares_memory(first, second)
    assert not first.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        first[0, 0] = 1.0
    with pytest.raises(TypeError, match="read-only"):
        memoryview(getattr(model, method)())[0, 0] = 1.0


@pytest.mark.parametrize("method", ["_word_topic_view", "_doc_topic_view"])
def test_a_view_keeps_its_model_alive(corpus, method):
    fitted = train(corpus, **QUICK)
    expected = np.array(fitted.topic_word_matrix() if method == "_word_topic_view"
                        else fitted.doc_topic_matrix())
    before = sys.getrefcount(fitted)
    view = getattr(fitted, method)()
    assert sys.getrefcount(fitted) == before + 1
    array = np.asarray(view)
    del view
    assert sys.getrefcount(fitted) == before + 1  # through the array's base
    del fitted
    gc.collect()
    junk = [train(corpus, **QUICK) for _ in range(3)]  # reuse freed memory, if any
    if method == "_word_topic_view":
        array = array.T
    assert np.array_equal(bits(array), bits(expected))
    del junk


# --------------------------------------------------------------- file bytes

@pytest.mark.parametrize("compact", [False, True], ids=["full", "compact"])
def test_to_bytes_are_the_saved_files_bytes(model, tmp_path, compact):
    path = tmp_path / "m.kmd"
    model.save(path, compact=compact)
    assert model._to_bytes(compact=compact) == path.read_bytes()
    if not compact:
        assert model._to_bytes() == path.read_bytes()


def test_to_bytes_refuses_what_save_refuses(model, tmp_path):
    path = tmp_path / "m.kmd"
    model.save(path, compact=True)
    loaded = TopicModel.load(path)
    with pytest.raises(ValueError) as saving:
        loaded.save(tmp_path / "again.kmd")
    with pytest.raises(ValueError) as encoding:
        loaded._to_bytes()
    assert str(encoding.value) == str(saving.value)
    assert loaded._to_bytes(compact=True) == path.read_bytes()


# ---------------------------------------------------------- CSR inference

def test_a_row_depends_only_on_itself(model):
    x = random_counts(14, model.num_types, seed=1)
    batch = infer_csr(model, x)
    assert batch.shape == (14, model.num_topics)
    for i in range(x.shape[0]):
        assert np.array_equal(bits(infer_csr(model, x[i])), bits(batch[i:i + 1])), i
    order = np.random.default_rng(2).permutation(14)
    shuffled = infer_csr(model, x[order])
    assert np.array_equal(bits(shuffled), bits(batch[order]))
    doubled = infer_csr(model, sp.vstack([x, x], format="csr"))
    assert np.array_equal(bits(doubled), bits(np.vstack([batch, batch])))


def test_rows_are_distributions_and_the_seed_matters(model):
    x = random_counts(10, model.num_types, seed=4)
    a = infer_csr(model, x, seed=3)
    assert np.array_equal(bits(a), bits(infer_csr(model, x, seed=3)))
    assert not np.array_equal(a, infer_csr(model, x, seed=4))
    assert np.allclose(a.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    alpha = np.array(model.alpha)
    assert np.array_equal(a[1], alpha / alpha.sum())  # the empty row: the prior mean


def test_topics_agree_with_infer(model):
    # The streams differ from infer's, so only the picture must agree: a long
    # document of one theme lands on the topic infer puts it on.
    for theme in (["falcon", "eagle", "hawk"], ["apple", "banana", "cherry"]):
        row = [0.0] * model.num_types
        for word in theme:
            row[model.vocabulary.index(word)] = 20.0
        expected = np.array(model.infer([row], 50, 1)[0])
        got = infer_csr(model, sp.csr_matrix(np.array([row])), n_iter=50, seed=1)[0]
        assert got.argmax() == expected.argmax()
        assert np.abs(got - expected).max() < 0.2


# One row over words 0..5 in several encodings of the same tokens: each gives
# the same result bit for bit (the row's stream comes from its tokens alone).
REFERENCE_ROW = (np.array([0, 3]), np.array([0, 1, 3]), np.array([2.0, 1.0, 3.0]))
SAME_TOKENS = {
    "int32 indptr and indices": (np.array([0, 3], np.int32), np.array([0, 1, 3], np.int32),
                                 np.array([2.0, 1.0, 3.0])),
    "uint16 indices": (np.array([0, 3]), np.array([0, 1, 3], np.uint16),
                       np.array([2.0, 1.0, 3.0])),
    "int64 data": (np.array([0, 3]), np.array([0, 1, 3]), np.array([2, 1, 3], np.int64)),
    "float32 data": (np.array([0, 3]), np.array([0, 1, 3]), np.array([2, 1, 3], np.float32)),
    "int8 data": (np.array([0, 3]), np.array([0, 1, 3]), np.array([2, 1, 3], np.int8)),
    "rounded halves away from zero": (np.array([0, 3]), np.array([0, 1, 3]),
                                      np.array([1.5, 0.5, 2.5])),
    "entries giving no token": (np.array([0, 6]), np.array([0, 1, 2, 3, 4, 5]),
                                np.array([2.0, 1.0, 0.49, 3.0, -3.0, np.nan])),
    "explicit zero and -inf": (np.array([0, 5]), np.array([0, 1, 2, 3, 4]),
                               np.array([2.0, 1.0, 0.0, 3.0, -np.inf])),
    "array.array and memoryview": (memoryview(array.array("q", [0, 3])),
                                   array.array("i", [0, 1, 3]), array.array("d", [2, 1, 3])),
}


@pytest.mark.parametrize("indptr,indices,data", SAME_TOKENS.values(), ids=SAME_TOKENS.keys())
def test_entries_are_read_as_infer_reads_counts(model, indptr, indices, data):
    expected = np.asarray(model._infer_csr(*REFERENCE_ROW, 15, 9))
    got = np.asarray(model._infer_csr(indptr, indices, data, 15, 9))
    assert np.array_equal(bits(got), bits(expected))


def test_bool_data_counts_one_token_per_true(model):
    flags = model._infer_csr(np.array([0, 3]), np.array([0, 1, 3]),
                             np.array([True, False, True]), 15, 9)
    ones = model._infer_csr(np.array([0, 2]), np.array([0, 3]), np.array([1.0, 1.0]), 15, 9)
    assert np.array_equal(bits(np.asarray(flags)), bits(np.asarray(ones)))


@pytest.mark.parametrize("indptr,indices,data,message", [
    ([0, 1, 3], [0, 1, 2], [1.0, 2.0, np.inf], "X[1][2] is an infinite count"),
    ([0, 1, 3], [0, 1, 2], [1.0, 3e9, 2e9],
     "X[1] expands to more than 4294967295 tokens, the most one document may hold"),
    ([0, 2], [0, "V"], [1.0, 1.0], "X: row 0 has column index {V}, outside [0, {V})"),
    ([0, 1], [-1], [1.0], "X: row 0 has column index -1, outside [0, {V})"),
    ([0, 2], [1, 1], [1.0, 1.0], "X: the column indices of row 0 are not strictly "
     "increasing (1 then 1); sort the indices and sum duplicates first"),
    ([1, 2], [0], [1.0], "X: indptr[0] must be 0, not 1"),
    ([0, 2], [0, 1], [1.0], "X: indices has 2 entries, but data has 1"),
    ([], [], [], "X: indptr must have at least one entry"),
    ([0.0, 1.0], [0], [1.0], "X: indptr must hold integers, not float64"),
], ids=["inf", "too-many-tokens", "index-is-V", "negative-index", "duplicate-index",
        "indptr-start", "lengths", "no-indptr", "float-indptr"])
def test_csr_refusals(model, indptr, indices, data, message):
    V = model.num_types
    indices = [V if i == "V" else i for i in indices]
    dtype = np.float64 if any(isinstance(v, float) for v in indptr) else np.int64
    with pytest.raises(ValueError) as info:
        model._infer_csr(np.array(indptr, dtype), np.array(indices, np.int64),
                         np.array(data, np.float64), 5, 1)
    assert str(info.value) == message.format(V=V)


def test_no_rows_give_an_empty_matrix(model):
    result = np.asarray(model._infer_csr(np.array([0]), np.array([], np.int64),
                                         np.array([]), 5, 1))
    assert result.shape == (0, model.num_topics)


def test_interrupt_ends_a_long_csr_inference(model):
    # Uninterrupted, the call would sample for about twenty seconds.
    x = sp.csr_matrix(np.full((1, model.num_types), 400.0))
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            model._infer_csr(x.indptr, x.indices, x.data, 300_000, 1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# ----------------------------------------------------------------- _train

SETTINGS = {
    "quick": QUICK,
    "prior given, no re-estimation": dict(QUICK, alpha_sum=1.5, beta=0.05,
                                          optimize_interval=0, seed=11),
    "to a log-likelihood sweep": dict(QUICK, iterations=100, num_samples=3),
}


@pytest.mark.parametrize("settings", SETTINGS.values(), ids=SETTINGS.keys())
@pytest.mark.parametrize("with_progress", [False, True], ids=["no-progress", "progress"])
def test_private_train_equals_train_bit_for_bit(corpus, settings, with_progress):
    progress = (lambda sweep, total, ll: None) if with_progress else None
    expected = train(corpus, **settings)
    got = _korrin._train(corpus, **settings, progress=progress)
    assert got._to_bytes() == expected._to_bytes()


def test_progress_hears_every_sweep_and_the_verbose_values(corpus, capfd):
    settings = dict(QUICK, iterations=120)
    calls = []
    model = _korrin._train(corpus, **settings, progress=lambda *a: calls.append(a))
    assert capfd.readouterr() == ("", "")  # nothing printed
    total = 120 + 2 * 5
    assert [c[0] for c in calls] == list(range(1, total + 1))
    assert {c[1] for c in calls} == {total}
    with_ll = [c for c in calls if c[2] is not None]
    assert [c[0] for c in with_ll] == [50, 100]
    assert all(isinstance(c[2], float) and c[2] < 0 for c in with_ll)
    # The values are the ones verbose training prints.
    train(corpus, **settings, verbose=True)
    printed = capfd.readouterr().err
    assert printed == "".join(f"<{s}> LL/token: {ll:.5f}\n" for s, _, ll in with_ll)
    assert isinstance(model, TopicModel)


class Stop(Exception):
    pass


# The two trainers behind the package: what the schedule does with progress
# and Ctrl-C must not depend on the chain.
TRAINERS = {
    "sequential": _korrin._train,
    "parallel-1": functools.partial(_korrin._train_parallel, num_threads=1),
    "parallel-2": functools.partial(_korrin._train_parallel, num_threads=2),
}


@pytest.mark.parametrize("trainer", [TRAINERS["sequential"], TRAINERS["parallel-2"]],
                         ids=["sequential", "parallel"])
@pytest.mark.parametrize("stop_at", [1, 60, 61, 70], ids=["first", "last-main",
                                                           "first-sampling", "last"])
@pytest.mark.parametrize("exception", [Stop, KeyboardInterrupt])
def test_an_exception_in_progress_propagates(corpus, trainer, stop_at, exception):
    calls = []
    raised = exception(f"stop at {stop_at}")

    def progress(sweep, total, ll):
        calls.append(sweep)
        if sweep == stop_at:
            raise raised

    result = "not set"
    with pytest.raises(exception) as info:
        result = trainer(corpus, **QUICK, progress=progress)
    assert info.value is raised
    assert result == "not set"
    assert calls == list(range(1, stop_at + 1))


def test_progress_result_is_ignored(corpus):
    got = _korrin._train(corpus, **QUICK, progress=lambda *a: True)
    assert got._to_bytes() == train(corpus, **QUICK)._to_bytes()


@pytest.mark.parametrize("trainer", TRAINERS.values(), ids=TRAINERS.keys())
@pytest.mark.parametrize("progress", [None, lambda *a: None], ids=["no-progress", "progress"])
def test_interrupt_ends_training(trainer, progress):
    big = Corpus.from_strings([" ".join(TEXTS)] * 200)
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            trainer(big, num_topics=20, iterations=1_000_000, progress=progress)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("call,exc,message", [
    (lambda m, c: _korrin._train(), TypeError,
     "_train() missing 1 required positional argument: 'corpus'"),
    (lambda m, c: _korrin._train(c, verbose=True), TypeError,
     "_train() got an unexpected keyword argument 'verbose'"),
    (lambda m, c: _korrin._train(c, progress=3), TypeError,
     "argument 'progress': 'int' object is not callable"),
    (lambda m, c: _korrin._train(c, num_topics=0), ValueError, "num_topics must be >= 1"),
    (lambda m, c: _korrin._train("corpus"), TypeError,
     "argument 'corpus': 'str' object cannot be converted to 'Corpus'"),
    (lambda m, c: m._to_bytes(True), TypeError,
     "TopicModel._to_bytes() takes 0 positional arguments but 1 was given"),
    (lambda m, c: m._to_bytes(compact=1), TypeError,
     "argument 'compact': 'int' object cannot be converted to 'PyBool'"),
    (lambda m, c: m._word_topic_view(1), TypeError,
     "TopicModel._word_topic_view() takes no arguments (1 given)"),
    (lambda m, c: m._infer_csr([0], [], [], 1), TypeError,
     "TopicModel._infer_csr() missing 1 required positional argument: 'seed'"),
    (lambda m, c: m._infer_csr([0], np.array([]), np.array([]), 1, 1), TypeError,
     "argument 'indptr': 'list' object cannot be converted to '1-D contiguous array of "
     "numbers'"),
    (lambda m, c: m._infer_csr(np.zeros((1, 1), np.int64), np.array([]), np.array([]), 1, 1),
     TypeError,
     "argument 'indptr': a 1-D contiguous array of numbers is needed, not a 2-D buffer"),
    (lambda m, c: m._infer_csr(np.array([0]), np.array([]), np.array([]), -1, 1),
     OverflowError, "can't convert negative int to unsigned"),
], ids=["no-corpus", "verbose", "progress-not-callable", "num_topics-0", "not-a-corpus",
        "compact-positional", "compact-int", "view-argument", "missing-seed",
        "list-indptr", "2d-indptr", "negative-n_iter"])
def test_binding_errors(model, corpus, call, exc, message):
    with pytest.raises(exc) as info:
        call(model, corpus)
    assert str(info.value) == message
