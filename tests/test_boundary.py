"""Hostile input to the package: every case ends in a result or a clear exception.

Each table row is one input a careless or hostile caller can build (a sparse
matrix SciPy accepts but never checks, complex frames, counts past every
limit, a missing or closed stderr) with the class and words of the refusal.
"""
import io
import math
import os
import signal
import threading
import time

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import korrin
from korrin import metrics, vis

X = np.array([[3, 0, 1, 0], [0, 2, 0, 3], [2, 0, 2, 0], [0, 3, 0, 1]])
FAST = dict(n_components=2, max_iter=5, burn_in=0, random_state=0)


@pytest.fixture(scope="module")
def lda():
    return korrin.LDA(**FAST).fit(X)


def _csr(**arrays):
    """X as CSR with some of its arrays replaced after construction."""
    m = sp.csr_array(X)
    for name, value in arrays.items():
        setattr(m, name, np.asarray(value))
    return m


def _coo(row, col):
    m = sp.coo_array(X)
    m.coords = (np.asarray(row), np.asarray(col))
    return m


def _bsr_bad_indices():
    m = sp.bsr_array(X, blocksize=(2, 2))
    m.indices = m.indices + 7
    return m


def _lil_bad():
    m = sp.lil_array(X)
    m.rows[0] = [0, 1, 2]  # three columns, two values
    return m


# (matrix, words of the refusal): what SciPy's constructors let through.
MALFORMED = {
    "indptr jumps past the data": (lambda: _csr(indptr=[0, 10**8, 4, 6, 8]), "indptr decreases"),
    "indptr entries swapped": (lambda: _csr(indptr=[0, 4, 2, 6, 8]), "indptr decreases at entry 2"),
    "indptr does not start at 0": (lambda: _csr(indptr=[1, 2, 4, 6, 8]), r"indptr\[0\] is 1"),
    "indptr past the indices": (lambda: _csr(indptr=[0, 2, 4, 6, 9]), r"indptr\[-1\] is 9"),
    "indptr too short": (lambda: _csr(indptr=[0, 2, 4, 8]), "indptr has 4 entries, expected 5"),
    "column index past the shape": (lambda: _csr(indices=[0, 2, 1, 3, 0, 2, 1, 40]), r"outside \[0, 4\)"),
    "negative column index": (lambda: _csr(indices=[0, -2, 1, 3, 0, 2, 1, 3]), r"indices holds -2"),
    "float indices": (lambda: _csr(indices=np.zeros(8)), "indices has dtype float64"),
    "2-D data": (lambda: _csr(data=np.ones((8, 1))), "data has 2 dimensions"),
    "coo row past the shape": (lambda: _coo([0, 0, 9, 1, 2, 2, 3, 3], [0, 2, 1, 3, 0, 2, 1, 3]), r"row holds 9"),
    "coo col shorter than data": (lambda: _coo([0, 0, 1, 1, 2, 2, 3, 3], [0, 2, 1]), "col has shape"),
    "bsr block index past the shape": (_bsr_bad_indices, "outside"),
    "lil row with more columns than values": (_lil_bad, "lil row 0 has 3 columns and 2 values"),
}

USES = {
    "fit": lambda lda, m: korrin.LDA(**FAST).fit(m),
    "transform": lambda lda, m: lda.transform(m),
    "score": lambda lda, m: lda.score(m),
    "heldout": lambda lda, m: metrics.heldout_log_likelihood(lda, m),
}


@pytest.mark.parametrize("use", USES.values(), ids=USES.keys())
@pytest.mark.parametrize("make,message", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_sparse_matrices_are_refused_before_use(lda, make, message, use):
    # Before the check, the first row killed the process (SciPy's
    # sum_duplicates read past the arrays) and the second raised a
    # RuntimeError from deep inside the library.
    with pytest.raises(ValueError, match="malformed sparse matrix: .*" + message):
        use(lda, make())


COMPLEX_FRAMES = {
    "dense": lambda: pd.DataFrame(X.astype(complex)),
    "one complex column": lambda: pd.DataFrame(X).assign(**{"1": X[:, 1] + 0j}),
    "sparse": lambda: pd.DataFrame(X.astype(complex)).astype(pd.SparseDtype(complex, 0)),
}


@pytest.mark.parametrize("use", ["fit", "transform", "score", "perplexity"])
@pytest.mark.parametrize("make", COMPLEX_FRAMES.values(), ids=COMPLEX_FRAMES.keys())
def test_complex_frames_are_refused(lda, make, use):
    frame = make()
    frame.columns = range(frame.shape[1])  # no feature names, as fitted
    with pytest.raises(ValueError, match="Complex data not supported"):
        if use == "fit":
            korrin.LDA(**FAST).fit(frame)
        else:
            getattr(lda, use)(frame)


# (counts, words of the refusal): totals past what a word count holds are
# reported as given, not as the capped sum.
HUGE_COLUMNS = {
    "uint64 2**63 in one entry": (np.array([[2**63, 1], [0, 1]], dtype=np.uint64),
                                  "total count of 9223372036854775808,"),
    "int64 2**62 twice": (np.array([[2**62, 1], [2**62, 1]], dtype=np.int64),
                          "total count of 9223372036854775808,"),
    "float 1e19": (np.array([[1e19, 1.0], [0.0, 1.0]]), "total count of 10000000000000000000,"),
    "float 1e30 saturates": (np.array([[1e30, 1.0], [1.0, 1.0]]), "total count of 18446744073709551615,"),
}


@pytest.mark.parametrize("counts,message", HUGE_COLUMNS.values(), ids=HUGE_COLUMNS.keys())
def test_column_totals_are_reported_as_given(counts, message):
    with pytest.raises(ValueError, match="column 0 of X has a " + message):
        korrin.LDA(**FAST).fit(counts)
    with pytest.raises(ValueError, match="column 0 of X has a " + message):
        korrin.LDA(**FAST).fit(sp.csr_array(counts))


@pytest.mark.parametrize("dtype", [np.int64, np.uint64, np.float64])
def test_heldout_refuses_huge_counts_without_allocating_them(lda, dtype):
    # Before, integer counts were expanded one element per token (7 TiB here).
    counts = np.array([[10**12, 0, 0, 0], [0, 1, 1, 0]], dtype=dtype)
    with pytest.raises(ValueError, match="total count of 1000000000000, more than"):
        metrics.heldout_log_likelihood(lda, counts)


def test_heldout_refuses_counts_whose_split_outgrows_memory(lda, monkeypatch):
    # Within the core's limits, yet 64 bytes a token past the budget.
    monkeypatch.setattr(metrics, "_memory_budget", lambda: 64 * 1000)
    counts = np.array([[600, 0, 0, 0], [0, 401, 0, 0]])
    with pytest.raises(ValueError, match="X holds 1001 tokens, more than the 1000"):
        metrics.heldout_log_likelihood(lda, counts)
    assert math.isfinite(metrics.heldout_log_likelihood(lda, counts[:, :] // 2))


# Engine refusals that depend on the data, in the estimator's names.
ENGINE_TERMS = {
    "too many topics for the counts": (dict(n_components=2**31), X * 2,
                                       "with n_components=2147483648 a word can occur at most 1"),
    "prior times vocabulary": (dict(topic_word_prior=1e300), X,
                               "topic_word_prior times the number of features must be at most"),
}


@pytest.mark.parametrize("params,counts,message", ENGINE_TERMS.values(), ids=ENGINE_TERMS.keys())
def test_engine_refusals_name_the_estimators_parameters(params, counts, message):
    with pytest.raises(ValueError, match=message) as info:
        korrin.LDA(**{**FAST, **params}).fit(counts)
    assert "num_topics" not in str(info.value) and "beta" not in str(info.value)


def test_coherence_window_past_any_size_is_a_value_error():
    with pytest.raises(ValueError, match=r"window_size must be in \[1, 2\*\*64\), got 1180"):
        metrics.coherence([["a", "b"]], ["a b", "b a"], measure="c_npmi", window_size=2**70)


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_transform_with_endless_sweeps_stops_on_ctrl_c(lda, n_jobs):
    slow = korrin.LDA(**FAST, infer_iter=2**40, n_jobs=n_jobs).fit(X)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            slow.transform(X)
    finally:
        timer.cancel()
    assert time.monotonic() - started < 10


# Streams progress may be given: missing (pythonw, daemons), closed, failing.
class _Failing(io.StringIO):
    def write(self, text):
        raise OSError("disk full")


STDERRS = {"None": lambda: None, "closed": lambda: _closed(), "failing": _Failing}


def _closed():
    stream = io.StringIO()
    stream.close()
    return stream


@pytest.mark.parametrize("use_tqdm", [True, False], ids=["tqdm", "plain"])
@pytest.mark.parametrize("make", STDERRS.values(), ids=STDERRS.keys())
def test_progress_never_decides_whether_a_fit_succeeds(make, use_tqdm, monkeypatch):
    import korrin._progress as progress

    if use_tqdm:
        pytest.importorskip("tqdm")
    else:
        monkeypatch.setattr(progress, "_import_tqdm", lambda: None)
    quiet = korrin.LDA(**FAST).fit(X)
    monkeypatch.setattr("sys.stderr", make())
    loud = korrin.LDA(**FAST, verbose=True).fit(X)
    assert loud.model_._to_bytes() == quiet.model_._to_bytes()


@pytest.mark.parametrize("title", ["{{data}}", "{{title}}", "<b>{{data}}</b>"])
def test_report_title_is_text_never_a_placeholder(tmp_path, title):
    corpus = korrin.Corpus.from_strings(["apple bread apple", "bread cheese", "cheese apple"],
                                        max_doc_fraction=1.0)
    model = korrin.train(corpus, num_topics=2, iterations=5)
    pages = {}
    for given in (title, "T"):
        path = tmp_path / "r.html"
        vis.report(model, corpus, path, title=given)
        pages[given] = path.read_text(encoding="utf-8")
    escaped = title.replace("<", "&lt;").replace(">", "&gt;")
    assert f"<title>{escaped}</title>" in pages[title]
    assert f"<h1>{escaped}</h1>" in pages[title]
    # The data block once, as with a plain title: the pages differ by the titles only.
    assert abs(len(pages[title]) - len(pages["T"])) < 6 * len(escaped)


def test_heldout_finite_on_finite_input(lda):
    value = metrics.heldout_log_likelihood(lda, X)
    assert math.isfinite(value)
