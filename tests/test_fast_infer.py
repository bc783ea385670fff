"""TopicModel._infer_csr_fast: the fast sampler behind the package's transform.

Its rows must not depend on the thread count, the batch or the order of rows
(bit for bit), and must follow the distribution of _infer_csr's exact step:
the mean mixture over many seeds agrees within five standard errors.
"""
import inspect
import signal

import numpy as np
import pytest
import scipy.sparse as sp

import _korrin
from _korrin import Corpus, TopicModel, train

TEXTS = ["apple banana cherry apple date", "banana cherry apple banana fig",
         "falcon eagle hawk falcon owl", "eagle hawk falcon eagle kite",
         "apple eagle banana hawk", "cherry owl date kite fig"] * 4


@pytest.fixture(scope="module")
def model():
    return train(Corpus.from_strings(TEXTS), num_topics=5, iterations=80, seed=11)


def random_counts(rows, cols, seed):
    """A CSR count matrix with an empty row among the others."""
    rng = np.random.default_rng(seed)
    dense = rng.integers(0, 5, size=(rows, cols)) * (rng.random((rows, cols)) < 0.5)
    dense[1] = 0
    return sp.csr_matrix(dense.astype(np.float64))


def fast(model, x, n_iter=20, seed=3, num_threads=1):
    return np.asarray(model._infer_csr_fast(x.indptr, x.indices, x.data, n_iter, seed,
                                            num_threads=num_threads))


def exact(model, x, n_iter=20, seed=3):
    return np.asarray(model._infer_csr(x.indptr, x.indices, x.data, n_iter, seed))


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def test_signature_and_privacy():
    assert str(inspect.signature(TopicModel._infer_csr_fast)) == (
        "(self, /, indptr, indices, data, n_iter, seed, num_threads=1)")
    assert "_infer_csr_fast" not in _korrin.__all__


def test_rows_are_distributions(model):
    x = random_counts(40, model.num_types, 1)
    rows = fast(model, x)
    assert rows.shape == (40, model.num_topics)
    np.testing.assert_allclose(rows.sum(axis=1), 1.0, rtol=1e-12)
    alpha = np.asarray(model.alpha)
    np.testing.assert_array_equal(rows[1], alpha / alpha.sum())  # the empty row
    assert not same_bits(rows, fast(model, x, seed=4))


@pytest.mark.parametrize("num_threads", [2, 3, 8])
def test_same_bits_for_any_thread_count(model, num_threads):
    x = random_counts(3000, model.num_types, 2)
    assert same_bits(fast(model, x, num_threads=1), fast(model, x, num_threads=num_threads))


def test_row_depends_only_on_the_document(model):
    x = random_counts(30, model.num_types, 3)
    batch = fast(model, x, num_threads=2)
    order = np.random.default_rng(0).permutation(30)
    shuffled = fast(model, x[order], num_threads=3)
    assert same_bits(shuffled, batch[order])
    for d in (0, 1, 7, 29):
        assert same_bits(fast(model, x[d]), batch[d:d + 1])


def test_no_sweep_equals_the_exact_rows(model):
    # With no sweep both samplers keep the initial draws of the same stream.
    x = random_counts(25, model.num_types, 4)
    assert same_bits(fast(model, x, n_iter=0), exact(model, x, n_iter=0))


def test_mean_mixture_matches_the_exact_step(model):
    # 600 seeds per sampler; every (row, topic) mean within 5 standard errors
    # of the difference.  Few sweeps keep the chains far from equilibrium,
    # where a wrong transition shows most.
    x = random_counts(6, model.num_types, 5)
    seeds = range(600)
    got = np.stack([fast(model, x, n_iter=3, seed=s) for s in seeds])
    want = np.stack([exact(model, x, n_iter=3, seed=s) for s in seeds])
    n = len(seeds)
    se = np.sqrt(got.var(axis=0) / n + want.var(axis=0) / n)
    gap = np.abs(got.mean(axis=0) - want.mean(axis=0))
    constant = se == 0  # the empty row: the prior mean on both sides
    assert np.all(gap[constant] == 0)
    assert np.all(gap[~constant] <= 5 * se[~constant]), (gap / np.where(se == 0, 1, se)).max()


@pytest.mark.parametrize("kwargs,message", [
    ({"num_threads": 0}, "num_threads must be between 1 and 1024, got 0"),
    ({"num_threads": 1025}, "num_threads must be between 1 and 1024, got 1025"),
], ids=["zero_threads", "too_many_threads"])
def test_refuses_thread_counts(model, kwargs, message):
    x = random_counts(3, model.num_types, 6)
    with pytest.raises(ValueError) as info:
        model._infer_csr_fast(x.indptr, x.indices, x.data, 5, 1, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("indptr,indices,data", [
    ([0, 2], [1, 1], [1.0, 1.0]),     # column indices not increasing
    ([0, 1], [10_000], [1.0]),        # column beyond the vocabulary
    ([0, 1], [0], [float("inf")]),    # an infinite count
], ids=["repeated_column", "column_out_of_range", "infinite_count"])
def test_input_refusals_match_infer_csr(model, indptr, indices, data):
    arrays = (np.array(indptr), np.array(indices), np.array(data))
    with pytest.raises(ValueError) as want:
        model._infer_csr(*arrays, 5, 1)
    with pytest.raises(ValueError) as got:
        model._infer_csr_fast(*arrays, 5, 1, 2)
    assert str(got.value) == str(want.value)


def test_interrupt_ends_a_long_inference(model):
    # Uninterrupted, the call would sample for minutes: many rows, so the
    # check between batches of rows comes often.
    x = sp.csr_matrix(np.full((4000, model.num_types), 20.0))
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            model._infer_csr_fast(x.indptr, x.indices, x.data, 100_000, 1, 2)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
