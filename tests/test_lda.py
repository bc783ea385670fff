"""korrin.LDA: fitting from every accepted input equals training on the same
rows bit for bit, the fitted attributes, transform's batch independence,
score and perplexity, refusals, random_state, progress and Ctrl-C."""

import io
import math
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import _korrin
import korrin
from korrin import _lda, _progress

FAST = dict(n_components=3, max_iter=30, burn_in=5, optimize_interval=5, num_samples=2,
            sample_interval=3, infer_iter=20)
WORDS = [f"w{i}" for i in range(12)]


def counts(n_docs=24, seed=0):
    """Two clear topics (words 0-5 and 6-11); row 3 is empty."""
    rng = np.random.default_rng(seed)
    X = np.zeros((n_docs, 12), dtype=np.int64)
    for d in range(n_docs):
        start = 6 * (d % 2)
        np.add.at(X[d], rng.integers(start, start + 6, size=8), 1)
    X[3] = 0
    return X


I = counts()
# Whole numbers held as floats: counts too.
F = 2.0 * I + (I > 0)


def reference(rows, vocabulary=None, *, n_components=3, max_iter=30, burn_in=5,
              optimize_interval=5, num_samples=2, sample_interval=3, doc_topic_prior=None,
              topic_word_prior=0.01, random_state=7, sampler="blocked", **_):
    """The engine's model for the estimator's settings: the blocked chain (the
    estimator's default) on one thread, or train's for the sequential one."""
    corpus = _korrin.Corpus.from_dtm(np.asarray(rows, dtype=np.float64).tolist(), vocabulary)
    trainer = {"blocked": _korrin._train_blocked, "sequential": _korrin.train}[sampler]
    return trainer(
        corpus, num_topics=n_components, iterations=max_iter, burn_in=burn_in,
        optimize_interval=optimize_interval, num_samples=num_samples,
        sample_interval=sample_interval,
        alpha_sum=None if doc_topic_prior is None else n_components * doc_topic_prior,
        beta=topic_word_prior, seed=random_state)


def with_duplicates(X):
    """COO holding each count split over two entries at the same place."""
    coo = sp.coo_array(X)
    half = coo.data // 2
    return sp.coo_array(
        (np.concatenate([half, coo.data - half]),
         (np.concatenate([coo.row, coo.row]), np.concatenate([coo.col, coo.col]))),
        shape=X.shape)


def unsorted(X):
    csr = sp.csr_array(X)
    for r in range(csr.shape[0]):
        a, b = csr.indptr[r], csr.indptr[r + 1]
        csr.indices[a:b] = csr.indices[a:b][::-1].copy()
        csr.data[a:b] = csr.data[a:b][::-1].copy()
    csr.has_sorted_indices = False
    return csr


def explicit_zeros(X):
    coo = sp.coo_array(X)
    zero_rows = np.arange(X.shape[0])
    return sp.csr_matrix(
        (np.concatenate([coo.data, np.zeros(X.shape[0], dtype=coo.data.dtype)]),
         (np.concatenate([coo.row, zero_rows]), np.concatenate([coo.col, zero_rows % X.shape[1]]))),
        shape=X.shape)


def mixed_frame(X):
    frame = pd.DataFrame(X, columns=WORDS)
    for name in WORDS[::2]:
        frame[name] = pd.arrays.SparseArray(frame[name], fill_value=0)
    return frame


# (input, rows the reference trains on, vocabulary or None)
INPUTS = {
    "list of lists": (lambda: I.tolist(), I, None),
    "int64 ndarray": (lambda: I, I, None),
    "int32 fortran order": (lambda: np.asfortranarray(I.astype(np.int32)), I, None),
    "uint8": (lambda: I.astype(np.uint8), I, None),
    "bool": (lambda: I > 0, (I > 0).astype(float), None),
    "whole floats": (lambda: F, F, None),
    "float32": (lambda: F.astype(np.float32), F.astype(np.float32), None),
    "big-endian float": (lambda: F.astype(">f8"), F, None),
    "csr_matrix": (lambda: sp.csr_matrix(I), I, None),
    "csr_array float": (lambda: sp.csr_array(F), F, None),
    "csr int64 indices": (
        lambda: sp.csr_array((sp.csr_array(I).data, sp.csr_array(I).indices.astype(np.int64),
                              sp.csr_array(I).indptr.astype(np.int64)), shape=I.shape), I, None),
    "csr unsorted indices": (lambda: unsorted(I), I, None),
    "csr explicit zeros": (lambda: explicit_zeros(I), I, None),
    "coo duplicates": (lambda: with_duplicates(I), I, None),
    "csc": (lambda: sp.csc_array(I), I, None),
    "lil": (lambda: sp.lil_matrix(I), I, None),
    "dok": (lambda: sp.dok_array(I), I, None),
    "bsr": (lambda: sp.bsr_array(I), I, None),
    "dia": (lambda: sp.dia_matrix(I), I, None),
    "DataFrame": (lambda: pd.DataFrame(I, columns=WORDS), I, WORDS),
    "DataFrame int column names": (lambda: pd.DataFrame(I), I, None),
    "DataFrame nullable Int64": (lambda: pd.DataFrame(I, columns=WORDS).astype("Int64"), I, WORDS),
    "DataFrame all sparse": (
        lambda: pd.DataFrame.sparse.from_spmatrix(sp.csr_matrix(F), columns=WORDS), F, WORDS),
    "DataFrame some sparse": (lambda: mixed_frame(I), I, WORDS),
}


@pytest.mark.parametrize("make,rows,vocabulary", INPUTS.values(), ids=INPUTS.keys())
def test_fit_equals_the_engine_on_dtm_bit_for_bit(make, rows, vocabulary):
    X = make()
    before = X.copy() if hasattr(X, "copy") else None
    lda = korrin.LDA(**FAST, random_state=7).fit(X)
    expected = reference(rows, vocabulary)
    assert lda.model_._to_bytes() == expected._to_bytes()
    assert lda.n_features_in_ == 12
    assert lda.vocabulary_ == vocabulary
    if vocabulary is None:
        assert not hasattr(lda, "feature_names_in_")
    else:
        assert lda.feature_names_in_.dtype == object
        assert lda.feature_names_in_.tolist() == vocabulary
    # The caller's matrix is left as it was (no in-place sorting or summing).
    if sp.issparse(X):
        assert (X != before).nnz == 0 and type(X) is type(before)
        if hasattr(X, "indices"):
            assert np.array_equal(X.indices, before.indices)


SETTINGS = {
    "defaults of the estimator": dict(),
    "doc_topic_prior": dict(doc_topic_prior=0.2),
    "fixed priors": dict(topic_word_prior=0.05, optimize_interval=0),
    "one sample": dict(num_samples=1, sample_interval=0, max_iter=12, burn_in=0),
    "one topic": dict(n_components=1),
    "large seed": dict(random_state=2**64 - 1),
}


@pytest.mark.parametrize("settings", SETTINGS.values(), ids=SETTINGS.keys())
def test_settings_reach_the_engine_bit_for_bit(settings):
    params = {**FAST, "random_state": 7, **settings}
    lda = korrin.LDA(**params).fit(sp.csr_array(I))
    assert lda.model_._to_bytes() == reference(I, **params)._to_bytes()
    assert lda.seed_ == params["random_state"]
    assert lda.n_iter_ == params["max_iter"]


def test_fit_on_a_corpus_trains_on_it_as_it_is():
    corpus = korrin.Corpus.from_strings(
        ["apple banana apple", "cherry date", "banana cherry egg", "egg fig fig"])
    lda = korrin.LDA(**FAST, random_state=3).fit(corpus)
    expected = _korrin._train_blocked(corpus, num_topics=3, iterations=30, burn_in=5,
                                      optimize_interval=5, num_samples=2, sample_interval=3,
                                      seed=3)
    assert lda.model_._to_bytes() == expected._to_bytes()
    assert lda.feature_names_in_.tolist() == corpus.vocabulary == lda.vocabulary_
    assert lda.n_features_in_ == corpus.num_types
    assert lda.doc_topic_.shape == (4, 3)
    # transform matches a corpus to the fitted vocabulary word by word,
    # ignoring words the model does not know.
    as_frame = pd.DataFrame(korrin.to_csr(corpus).toarray(), columns=corpus.vocabulary)
    assert np.array_equal(lda.transform(corpus), lda.transform(as_frame))
    other = korrin.Corpus.from_strings(["fig egg unknown fig", "apple apple"])
    by_word = pd.DataFrame(0, index=[0, 1], columns=corpus.vocabulary)
    for row, word, count in [(0, "fig", 2), (0, "egg", 1), (1, "apple", 2)]:
        by_word.loc[row, word] = count
    assert np.array_equal(lda.transform(other), lda.transform(by_word))


@pytest.fixture(scope="module")
def fitted():
    return korrin.LDA(**FAST, random_state=7).fit(sp.csr_array(I))


def test_fitted_attributes(fitted):
    lda = fitted
    model = lda.model_
    assert lda.components_.shape == (3, 12) and lda.components_.dtype == np.float64
    np.testing.assert_allclose(lda.components_.sum(axis=1), 1.0, rtol=1e-12)
    assert np.array_equal(lda.components_, np.asarray(model.topic_word_matrix()))
    # components_ is a view of the model's memory, not a copy.
    assert np.shares_memory(lda.components_, np.asarray(model._word_topic_view()))
    assert not lda.components_.flags.writeable
    assert lda.doc_topic_.shape == (24, 3)
    kept = [r for r in range(24) if r != 3]
    assert np.array_equal(lda.doc_topic_[kept], np.asarray(model.doc_topic_matrix()))
    assert np.array_equal(lda.alpha_, np.asarray(model.alpha))
    assert np.array_equal(lda.doc_topic_[3], lda.alpha_ / lda.alpha_.sum())
    assert lda.beta_ == model.beta
    assert lda.n_iter_ == 30 and lda.seed_ == 7
    assert lda.get_feature_names_out().tolist() == ["lda0", "lda1", "lda2"]
    assert lda.get_feature_names_out().dtype == object
    assert lda.top_words(4) == model.top_words(4)
    assert all(w.isdigit() for topic in lda.top_words(4) for w in topic)


def test_doc_topic_is_a_view_when_no_row_is_dropped():
    X = I[I.sum(axis=1) > 0]
    lda = korrin.LDA(**FAST, random_state=1).fit(X)
    assert np.shares_memory(lda.doc_topic_, np.asarray(lda.model_._doc_topic_view()))


def test_top_words_use_the_column_names():
    lda = korrin.LDA(**FAST, random_state=7).fit(pd.DataFrame(I, columns=WORDS))
    topics = lda.top_words(3)
    assert len(topics) == 3 and all(w in WORDS for t in topics for w in t)
    # Names given afterwards rank the words as the model's own names do.
    unnamed = korrin.LDA(**FAST, random_state=7).fit(I)
    assert unnamed.top_words(3, feature_names=WORDS) == topics
    assert unnamed.top_words(0, feature_names=WORDS) == [[], [], []]
    with pytest.raises(ValueError, match="feature_names has 2 entries"):
        unnamed.top_words(3, feature_names=WORDS[:2])


def shuffled(n, seed=0):
    return np.random.default_rng(seed).permutation(n)


def test_transform_is_batch_independent(fitted):
    X = counts(40, seed=5)
    full = fitted.transform(X)
    assert full.shape == (40, 3) and full.dtype == np.float64
    np.testing.assert_allclose(full.sum(axis=1), 1.0, rtol=1e-12)
    for r in range(40):
        assert np.array_equal(fitted.transform(X[r:r + 1]), full[r:r + 1]), r
    order = shuffled(40)
    assert np.array_equal(fitted.transform(X[order]), full[order])
    doubled = np.vstack([X, X[::-1]])
    assert np.array_equal(fitted.transform(doubled), np.vstack([full, full[::-1]]))
    # The same rows in another representation give the same bits.
    for other in (sp.csr_array(X), with_duplicates(X), explicit_zeros(X), X.astype(np.float32),
                  pd.DataFrame.sparse.from_spmatrix(sp.csr_matrix(X))):
        assert np.array_equal(fitted.transform(other), full)
    # An empty row gets the prior mean.
    assert np.array_equal(full[3], fitted.alpha_ / fitted.alpha_.sum())


def test_transform_uses_the_fitted_seed(fitted):
    X = counts(10, seed=9)
    other = korrin.LDA(**FAST, random_state=7).fit(sp.csr_array(I))
    assert np.array_equal(fitted.transform(X), other.transform(X))
    other.seed_ = 8  # the same model, other streams
    assert not np.array_equal(fitted.transform(X), other.transform(X))


def test_fit_transform_is_fit_then_transform():
    a = korrin.LDA(**FAST, random_state=4)
    b = korrin.LDA(**FAST, random_state=4)
    assert np.array_equal(a.fit_transform(I), b.fit(I).transform(I))
    assert a.model_._to_bytes() == b.model_._to_bytes()


def test_score_and_perplexity(fitted):
    X = F[:10]
    theta = fitted.transform(X)
    expected = float(np.sum(X * np.log(theta @ fitted.components_)))
    score = fitted.score(X)
    np.testing.assert_allclose(score, expected, rtol=1e-12)
    assert score == fitted.score(sp.csr_array(X)) == fitted.score(with_duplicates(X.astype(int)))
    assert fitted.perplexity(X) == pytest.approx(math.exp(-score / X.sum()), rel=1e-15)
    assert fitted.score(np.zeros((2, 12))) == 0.0
    with pytest.raises(ValueError, match="no tokens"):
        fitted.perplexity(np.zeros((2, 12)))


def test_score_in_small_chunks_sums_the_same(fitted, monkeypatch):
    X = counts(30, seed=2)
    whole = fitted.score(X)
    monkeypatch.setattr(_lda, "_SCORE_CHUNK", 7)  # 2 entries per chunk at K = 3
    np.testing.assert_allclose(fitted.score(X), whole, rtol=1e-13)


NEG = np.array([[1.0, -1.0, 0.0], [2.0, 0.0, 1.0]])
NAN = np.array([[1.0, np.nan, 0.0], [2.0, 0.0, 1.0]])
INF = np.array([[1.0, np.inf, 0.0], [2.0, 0.0, 1.0]])

# (X, exception, message) for fit
BAD_INPUT = {
    "negative dense": (NEG, ValueError, "Negative values in data passed to LDA.fit"),
    "negative sparse": (sp.csr_array(NEG), ValueError, "Negative values in data passed to LDA.fit"),
    "negative frame": (pd.DataFrame(NEG), ValueError, "Negative values in data passed to LDA.fit"),
    "negative sparse frame": (pd.DataFrame.sparse.from_spmatrix(sp.csr_matrix(NEG)), ValueError,
                              "Negative values in data passed to LDA.fit"),
    "NaN dense": (NAN, ValueError, "Input X contains NaN"),
    "NaN sparse": (sp.coo_array(NAN), ValueError, "Input X contains NaN"),
    "missing value in a nullable frame": (
        pd.DataFrame({"a": pd.array([1, None], dtype="Int64"), "b": [1, 2]}),
        ValueError, "Input X contains NaN"),
    "inf dense": (INF, ValueError, "Input X contains infinity"),
    "inf sparse": (sp.csr_array(INF), ValueError, "Input X contains infinity"),
    "complex": (NEG.astype(complex), ValueError, "Complex data not supported"),
    "complex sparse": (sp.csr_array(NEG.astype(complex)), ValueError, "Complex data not supported"),
    "1-D": (np.ones(3), ValueError, "Expected 2D array, got 1D array instead"),
    "scalar": (np.float64(3), ValueError, "Expected 2D array, got scalar array instead"),
    "3-D": (np.ones((2, 2, 2)), ValueError, "Found array with dim 3. LDA expected <= 2."),
    "no rows": (np.zeros((0, 3)), ValueError,
                r"Found array with 0 sample\(s\) \(shape=\(0, 3\)\) while a minimum of 1"),
    "no rows sparse": (sp.csr_array((0, 3)), ValueError, r"0 sample\(s\)"),
    "no columns": (np.zeros((3, 0)), ValueError,
                   r"Found array with 0 feature\(s\) \(shape=\(3, 0\)\) while a minimum of 1"),
    "no token": (np.array([[0, 0], [0, 0]]), ValueError, "X holds no tokens"),
    "texts": (["the cat sat", "a dog"], ValueError,
              r"LDA.fit takes word counts .* holds 2 strings. Count the words .*TextVectorizer"),
    "text entries": (np.array([["a", "b"]]), ValueError, "LDA.fit takes word counts"),
    "one text": ("the cat sat", ValueError, "holds a string"),
    "objects": (np.array([[1, {"a": 1}]], dtype=object), TypeError, "must be a string or a"),
    "mixed column names": (pd.DataFrame([[1, 2]], columns=["a", 0]), TypeError,
                           "Feature names are only supported if all input features have string"),
}


@pytest.mark.parametrize("X,exc,message", BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_is_refused(X, exc, message):
    with pytest.raises(exc, match=message):
        korrin.LDA(**FAST, random_state=0).fit(X)


def frequencies(X):
    totals = X.sum(axis=1, keepdims=True)
    return np.divide(X, totals, out=np.zeros(X.shape), where=totals > 0)


HALF = I.astype(np.float64)
HALF[5, 7] = 2.5
# Weights are not counts: each is refused where rounding would have trained
# nonsense (row and column of the first value that is not a whole number).
NOT_COUNTS = {
    "frequencies dense": (lambda: frequencies(I), "row 0, column"),
    "frequencies csr": (lambda: sp.csr_array(frequencies(I)), "row 0, column"),
    "one half among counts": (lambda: HALF, r"1 value\(s\) that are not, such as 2.5 at row 5, column 7"),
    "float32 coo": (lambda: sp.coo_array(HALF.astype(np.float32)), "2.5 at row 5, column 7"),
    "sparse frame": (lambda: pd.DataFrame.sparse.from_spmatrix(sp.csr_matrix(HALF), columns=WORDS),
                     "2.5 at row 5, column 7"),
}


@pytest.mark.parametrize("make,where", NOT_COUNTS.values(), ids=NOT_COUNTS.keys())
def test_weights_that_are_not_counts_are_refused_everywhere(make, where, fitted):
    for call, method in [(korrin.LDA(**FAST, random_state=0).fit, "fit"),
                         (fitted.transform, "transform"), (fitted.score, "score"),
                         (fitted.perplexity, "perplexity")]:
        X = make()
        if method != "fit" and isinstance(X, pd.DataFrame):
            X = sp.csr_array(X.sparse.to_coo())
        with pytest.raises(ValueError, match=rf"LDA.{method} needs word counts \(whole numbers\)"
                                             rf", but X holds .*{where}.*CountVectorizer"):
            call(X)


@pytest.mark.parametrize("X,exc,message", [
    (NEG, ValueError, "Negative values in data passed to LDA.transform"),
    (NAN, ValueError, "Input X contains NaN"),
    (sp.csr_array(INF), ValueError, "Input X contains infinity"),
    (np.ones((2, 4)), ValueError, "X has 4 features, but LDA is expecting 3 features as input."),
    (sp.csr_array((2, 2)), ValueError, "X has 2 features, but LDA is expecting 3 features as input."),
    (np.ones(3), ValueError, "Reshape your data"),
], ids=["negative", "NaN", "inf", "more features", "fewer features sparse", "1-D"])
def test_transform_refusals(X, exc, message):
    lda = korrin.LDA(**FAST, random_state=0).fit(np.array([[1, 0, 2], [0, 3, 1]]))
    with pytest.raises(exc, match=message):
        lda.transform(X)


def test_feature_names_are_checked_as_scikit_learn_checks_them():
    frame = pd.DataFrame(I, columns=WORDS)
    lda = korrin.LDA(**FAST, random_state=0).fit(frame)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lda.transform(frame)
    with pytest.warns(UserWarning, match="X does not have valid feature names, but LDA was"):
        lda.transform(I)
    with pytest.raises(ValueError, match="Feature names must be in the same order"):
        lda.transform(frame[WORDS[::-1]])
    with pytest.raises(ValueError, match="Feature names unseen at fit time:\n- x0\n"):
        lda.transform(frame.rename(columns={"w0": "x0"}))
    plain = korrin.LDA(**FAST, random_state=0).fit(I)
    with pytest.warns(UserWarning, match="X has feature names, but LDA was fitted without"):
        plain.transform(frame)


# (parameter, value, message)
BAD_PARAMS = {
    "n_components 0": ("n_components", 0, r"'n_components' parameter of LDA must be an int in the range \[1, 2147483648\]. Got 0"),
    "n_components float": ("n_components", 2.0, "'n_components' parameter of LDA must be an int"),
    "n_components str": ("n_components", "3", "'n_components' parameter of LDA must be an int"),
    "max_iter negative": ("max_iter", -1, r"'max_iter' parameter of LDA must be an int in the range \[0, 2\*\*64\)"),
    "num_samples 0": ("num_samples", 0, r"'num_samples' parameter of LDA must be an int in the range \[1, 2\*\*64\)"),
    "infer_iter None": ("infer_iter", None, "'infer_iter' parameter of LDA must be an int"),
    "doc_topic_prior 0": ("doc_topic_prior", 0.0, "'doc_topic_prior' parameter of LDA must be a positive finite float"),
    "doc_topic_prior nan": ("doc_topic_prior", float("nan"), "'doc_topic_prior' parameter"),
    "doc_topic_prior sum overflows": ("doc_topic_prior", 1e308, r"'doc_topic_prior' parameter of LDA times n_components must be at most 1e\+300"),
    "topic_word_prior negative": ("topic_word_prior", -0.1, "'topic_word_prior' parameter of LDA must be a positive"),
    "topic_word_prior inf": ("topic_word_prior", float("inf"), "'topic_word_prior' parameter"),
    "random_state negative": ("random_state", -1, r"'random_state' parameter of LDA must be an int in the range \[0, 2\*\*64\)"),
    "random_state 2**64": ("random_state", 2**64, "'random_state' parameter"),
    "random_state str": ("random_state", "0", "'random_state' parameter"),
    "verbose str": ("verbose", "yes", "'verbose' parameter of LDA must be an instance of 'bool' or 'int'"),
    "sampler unknown": ("sampler", "gibbs", "'sampler' parameter of LDA must be a str among"),
    "n_jobs 0": ("n_jobs", 0, "'n_jobs' parameter of LDA must be a non-zero int or None"),
    "n_jobs float": ("n_jobs", 2.0, "'n_jobs' parameter of LDA must be a non-zero int or None"),
    # Past the engine's bounds: refused by fit, naming the parameter the user set.
    "n_components 2**40": ("n_components", 2**40, r"'n_components' parameter of LDA must be an int in the range \[1, 2147483648\]"),
    "max_iter 2**70": ("max_iter", 2**70, r"'max_iter' parameter of LDA must be an int in the range \[0, 2\*\*64\)"),
    "burn_in 2**64": ("burn_in", 2**64, r"'burn_in' parameter of LDA must be an int in the range \[0, 2\*\*64\)"),
    "optimize_interval 2**70": ("optimize_interval", 2**70, "'optimize_interval' parameter of LDA"),
    "num_samples 2**70": ("num_samples", 2**70, "'num_samples' parameter of LDA"),
    "sample_interval 2**70": ("sample_interval", 2**70, "'sample_interval' parameter of LDA"),
    "infer_iter 2**70": ("infer_iter", 2**70, "'infer_iter' parameter of LDA"),
    "doc_topic_prior below floor": ("doc_topic_prior", 1e-320, "'doc_topic_prior' parameter of LDA must be at least 1e-10"),
    "topic_word_prior below floor": ("topic_word_prior", 1e-12, "'topic_word_prior' parameter of LDA must be at least 1e-10"),
    "n_jobs past the thread limit": ("n_jobs", 10**6, "'n_jobs' parameter of LDA must be at most 1024"),
}


@pytest.mark.parametrize("name,value,message", BAD_PARAMS.values(), ids=BAD_PARAMS.keys())
def test_bad_parameters_are_refused_by_fit_not_init(name, value, message):
    lda = korrin.LDA(**{**FAST, name: value})  # stored as given
    assert lda.get_params()[name] is value
    with pytest.raises(ValueError, match=message) as info:
        lda.fit(I)
    assert isinstance(info.value, TypeError)  # the error is both, as scikit-learn's is


def test_parallel_sampler_is_its_engine_and_n_jobs_changes_no_bit():
    settings = dict(num_topics=3, iterations=30, burn_in=5, optimize_interval=5, num_samples=2,
                    sample_interval=3, seed=11)
    rows = I[I.sum(axis=1) > 0]
    want = _korrin._train_parallel(_korrin.Corpus.from_dtm(rows.tolist()), **settings)
    fits = [korrin.LDA(**FAST, random_state=11, sampler="parallel", n_jobs=n_jobs).fit(rows)
            for n_jobs in (None, 1, 2, 3, -1)]
    for lda in fits:
        assert lda.model_._to_bytes() == want._to_bytes()
    X = counts(40, seed=9)
    thetas = [korrin.LDA(**FAST, random_state=11, n_jobs=n_jobs).fit(I).transform(X)
              for n_jobs in (1, 2, -1)]
    assert all(np.array_equal(theta, thetas[0]) for theta in thetas)
    # The sequential sampler stays train's chain whatever n_jobs says.
    sequential = korrin.LDA(**FAST, random_state=11, sampler="sequential", n_jobs=2).fit(rows)
    assert sequential.model_._to_bytes() == \
        reference(rows, random_state=11, sampler="sequential")._to_bytes()


def test_failed_refit_leaves_the_estimator_unfitted():
    lda = korrin.LDA(**FAST, random_state=0).fit(I)
    with pytest.raises(ValueError, match="Negative values"):
        lda.fit(NEG)
    assert not [name for name in vars(lda) if name.endswith("_")]
    with pytest.raises(korrin._compat.NotFittedError):
        lda.transform(I)


def test_random_state_forms():
    seeds = {korrin.LDA(**FAST).fit(I).seed_ for _ in range(3)}
    assert len(seeds) == 3 and all(0 <= s < 2**63 for s in seeds)
    drawn = korrin.LDA(**FAST).fit(I)
    # A fresh seed is a seed like any other: the same model as that int.
    again = korrin.LDA(**FAST, random_state=drawn.seed_).fit(I)
    assert drawn.model_._to_bytes() == again.model_._to_bytes()
    for make in (lambda: np.random.RandomState(5), lambda: np.random.default_rng(5)):
        a = korrin.LDA(**FAST, random_state=make()).fit(I)
        b = korrin.LDA(**FAST, random_state=make()).fit(I)
        assert a.seed_ == b.seed_
        assert a.model_._to_bytes() == b.model_._to_bytes()
    generator = np.random.default_rng(5)
    lda = korrin.LDA(**FAST, random_state=generator)
    assert lda.fit(I).seed_ != lda.fit(I).seed_  # the generator advances, as in scikit-learn
    assert korrin.LDA(**FAST, random_state=np.int64(9)).fit(I).seed_ == 9


def test_verbose_shows_a_plain_line_without_tqdm(monkeypatch, capfd):
    monkeypatch.setattr(_progress, "_import_tqdm", lambda: None)
    quiet = korrin.LDA(**{**FAST, "max_iter": 120}, random_state=2).fit(I)
    assert capfd.readouterr() == ("", "")
    loud = korrin.LDA(**{**FAST, "max_iter": 120}, random_state=2, verbose=True).fit(I)
    out, err = capfd.readouterr()
    assert out == ""
    total = 120 + 2 * 3
    assert err.startswith("\rLDA.fit: sweep") and err.endswith("\n")
    assert f"sweep {total}/{total} (100%)" in err
    assert "log-likelihood/token -" in err  # computed every 50th main sweep
    assert loud.model_._to_bytes() == quiet.model_._to_bytes()


def test_verbose_uses_tqdm_when_installed(capfd):
    pytest.importorskip("tqdm")
    lda = korrin.LDA(**{**FAST, "max_iter": 60}, random_state=2, verbose=True).fit(I)
    err = capfd.readouterr().err
    assert "LDA.fit" in err and "66/66" in err and "log-likelihood/token" in err
    assert lda.model_._to_bytes() == korrin.LDA(**{**FAST, "max_iter": 60}, random_state=2).fit(I).model_._to_bytes()


def test_plain_progress_line_format():
    out = io.StringIO()
    with _progress.SweepProgress("LDA.fit", stream=out, use_tqdm=False) as progress:
        progress(1, 4, None)
        progress(2, 4, -7.25)
        progress(4, 4, None)
    text = out.getvalue()
    assert text.endswith("\rLDA.fit: sweep 4/4 (100%), log-likelihood/token -7.2500\n")
    assert "\rLDA.fit: sweep 2/4 ( 50%), log-likelihood/token -7.2500" in text


def test_interrupt_from_the_progress_hook_leaves_the_estimator_unfitted(monkeypatch):
    lda = korrin.LDA(**{**FAST, "max_iter": 200}, random_state=2, verbose=True).fit(I)
    seen = []

    def interrupt(self, sweep, total, ll):
        seen.append(sweep)
        if sweep == 5:
            raise KeyboardInterrupt

    monkeypatch.setattr(_progress.SweepProgress, "__call__", interrupt)
    with pytest.raises(KeyboardInterrupt):
        lda.fit(I)
    assert seen == [1, 2, 3, 4, 5]
    assert not [name for name in vars(lda) if name.endswith("_")]
    assert "model_" not in vars(lda)


# A fit of about a million sweeps, interrupted by SIGINT from another process
# as a terminal's Ctrl-C is (a thread of the fitting process would wait for
# the interpreter lock).  The fit runs in a child, so that a fit that ignores
# the signal fails the test at the timeout instead of hanging the run, and so
# that the handler is known: Python keeps an inherited SIG_IGN (a run started
# in the background by a shell without job control has one), so the child
# installs the usual handler itself.
CTRL_C_CHILD = textwrap.dedent("""
    import os, signal, subprocess, sys
    import numpy as np
    import _korrin, korrin

    signal.signal(signal.SIGINT, signal.default_int_handler)
    X = np.random.default_rng(0).integers(0, 3, size=(400, 300))
    sampler, entry = sys.argv[2], sys.argv[3]
    lda = korrin.LDA(n_components=50, max_iter=5, random_state=0, sampler=sampler).fit(X[:5])
    lda.set_params(max_iter=10**6)
    killer = subprocess.Popen(["sh", "-c", sys.argv[1], "sh", str(os.getpid())],
                              stdin=subprocess.PIPE)
    train = getattr(_korrin, entry)

    def train_then_ctrl_c(*args, **kwargs):
        killer.stdin.write(b"go\\n")
        killer.stdin.flush()
        return train(*args, **kwargs)

    setattr(_korrin, entry, train_then_ctrl_c)
    try:
        lda.fit(X)
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    finally:
        killer.stdin.close()
        killer.wait()
    print(sorted(name for name in vars(lda) if name.endswith("_")))
""")

# Told on its standard input that training starts, waits until process $1 has
# spent another 0.1 s on the CPU (user time, field 14 of /proc/$1/stat, in
# ticks of 1/100 s), so that the signal comes while sweeps run, however
# loaded the machine is, and sends it SIGINT.  Without the word it exits.
KILL_WHEN_TRAINING = """
read go || exit 0
ticks() { cut -d " " -f 14 "/proc/$1/stat"; }
start=$(ticks "$1")
while [ -e "/proc/$1" ] && [ $(( $(ticks "$1") - start )) -lt 10 ]; do sleep 0.01; done
kill -INT "$1"
"""


@pytest.mark.parametrize("sampler,entry", [("blocked", "_train_blocked"),
                                           ("sequential", "_train"),
                                           ("parallel", "_train_parallel")])
def test_ctrl_c_stops_a_fit(sampler, entry):
    result = subprocess.run([sys.executable, "-c", CTRL_C_CHILD, KILL_WHEN_TRAINING, sampler, entry],
                            capture_output=True, text=True, timeout=300, env=os.environ)
    assert (result.stdout, result.returncode) == ("KeyboardInterrupt\n[]\n", 0), result.stderr


MEMORY_CHILD = textwrap.dedent("""
    import resource, sys
    import numpy as np, scipy.sparse as sp
    import korrin

    def peak_mib():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

    # Refuse to grow past 3 GiB of address space, so that a densifying
    # transform fails fast instead of filling the machine.
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    rng = np.random.default_rng(0)
    n_words = int(sys.argv[1])
    train = (rng.random((300, n_words)) < 0.01) * rng.integers(1, 4, size=(300, n_words))
    lda = korrin.LDA(n_components=2, max_iter=5, burn_in=0, num_samples=1,
                     sample_interval=1, infer_iter=2, random_state=0).fit(train)
    n_rows = int(sys.argv[2])
    cols = rng.integers(0, n_words, size=n_rows)
    X = sp.csr_array((np.ones(n_rows), cols, np.arange(n_rows + 1)), shape=(n_rows, n_words))
    before = peak_mib()
    theta = lda.transform(X)
    after = peak_mib()
    assert theta.shape == (n_rows, 2)
    print(after - before)
""")


def test_transform_memory_follows_the_non_zeros_not_the_shape():
    # 400,000 rows over 2,000 words: dense, X would take 6.4 GB; its CSR
    # arrays take 8 MB and the result 6.4 MB.
    result = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD, "2000", "400000"],
        capture_output=True, text=True, timeout=300, env=os.environ)
    assert result.returncode == 0, result.stderr
    growth_mib = float(result.stdout.strip())
    assert growth_mib < 200, f"transform grew the peak RSS by {growth_mib:.0f} MiB"
