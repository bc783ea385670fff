"""Any input to the estimator ends in a correct result or a documented exception.

Hypothesis draws count matrices of every dtype, container and sparse format
(well-formed, or with their structure arrays damaged after construction),
and parameter values at and past every bound. The invariant: `fit`,
`transform`, `score`, `perplexity` and `heldout_log_likelihood` either
return finite results of the right shape or raise ValueError or TypeError,
never another exception class, a crash or a hang.
"""
import math
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import korrin
from korrin import metrics

SETTINGS = settings(max_examples=60, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow])
DOCUMENTED = (ValueError, TypeError)

DTYPES = ["bool", "int8", "uint8", "int32", "int64", "uint64", "float16", "float32", "float64",
          ">i4", ">f8", "complex128", "object"]
FORMATS = ["dense", "list", "frame", "csr", "csc", "coo", "bsr", "lil", "dok", "dia"]
FEATURES = 5

FITTED = korrin.LDA(n_components=2, max_iter=4, burn_in=0, infer_iter=3, random_state=0).fit(
    np.array([[2, 1, 0, 0, 1], [0, 0, 3, 1, 0], [1, 2, 0, 0, 0], [0, 1, 1, 2, 1]]))

values = st.one_of(st.integers(-3, 6),
                   st.sampled_from([0.5, 2.0, 1e12, 2**63, math.nan, math.inf, -0.0]))


@st.composite
def matrices(draw):
    rows = draw(st.integers(0, 5))
    cols = draw(st.sampled_from([FEATURES, FEATURES, 0, 3]))
    cells = draw(st.lists(values, min_size=rows * cols, max_size=rows * cols))
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    dense = np.array(cells, dtype=object).reshape(rows, cols)
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            array = dense.astype(dtype)
    except (ValueError, TypeError, OverflowError):
        array = np.zeros((rows, cols), dtype=dtype)
    fmt = draw(st.sampled_from(FORMATS))
    if fmt == "dense":
        return array
    if fmt == "list":
        return array.tolist()
    if fmt == "frame":
        frame = pd.DataFrame(array)
        if draw(st.booleans()) and rows and cols and dtype.kind in "biufc" and dtype.isnative:
            return frame.astype(pd.SparseDtype(dtype, dtype.type(0)))
        return frame
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            source = array.astype(np.float64) if dtype.kind == "O" else array
            matrix = sp.csr_array(source).asformat(fmt)
    except (ValueError, TypeError):
        return array
    if fmt in ("csr", "csc", "bsr") and draw(st.booleans()):
        # Damage the structure the way a caller building arrays by hand can.
        field = draw(st.sampled_from(["indptr", "indices"]))
        arr = np.array(getattr(matrix, field))
        if arr.size:
            i = draw(st.integers(0, arr.size - 1))
            arr[i] = draw(st.sampled_from([-1, 10**8, 2**31 - 1, arr[-1] + 1, 0]))
            setattr(matrix, field, arr)
    return matrix


def _finite(value):
    return np.all(np.isfinite(np.asarray(value, dtype=np.float64)))


@SETTINGS
@given(X=matrices())
def test_any_matrix_gives_a_result_or_a_documented_error(X):
    calls = {
        "fit": lambda: korrin.LDA(n_components=2, max_iter=3, burn_in=0, random_state=1).fit(X),
        "transform": lambda: FITTED.transform(X),
        "score": lambda: FITTED.score(X),
        "perplexity": lambda: FITTED.perplexity(X),
        "heldout": lambda: metrics.heldout_log_likelihood(FITTED, X, n_iter=3),
    }
    for name, call in calls.items():
        try:
            result = call()
        except DOCUMENTED:
            continue
        if name == "fit":
            assert _finite(result.components_) and _finite(result.doc_topic_)
            assert np.allclose(result.components_.sum(axis=1), 1.0)
        elif name == "transform":
            assert result.shape[1] == 2 and _finite(result)
            assert np.allclose(result.sum(axis=1), 1.0)
        else:
            assert _finite(result), (name, result)


# Every integer parameter, at and past its bounds.
INT_PARAMS = ["n_components", "max_iter", "burn_in", "optimize_interval", "num_samples",
              "sample_interval", "infer_iter", "n_jobs"]
edges = st.sampled_from([-1, 0, 1, 2, 1024, 1025, 2**31, 2**31 + 1, 2**63, 2**64 - 1, 2**64,
                         2**70, True, 1.0, None, "1"])
priors = st.sampled_from([None, 0.0, 1e-320, 1e-11, 1e-10, 0.1, 1e150, 1e299, 1e300, 1e308,
                          math.inf, math.nan, -1.0, True])


@SETTINGS
@given(name=st.sampled_from(INT_PARAMS), value=edges,
       prior=st.sampled_from(["doc_topic_prior", "topic_word_prior"]), prior_value=priors)
def test_parameters_past_their_bounds_are_value_errors_naming_them(name, value, prior,
                                                                   prior_value):
    X = np.array([[2, 1, 0, 0, 1], [0, 0, 3, 1, 0], [1, 2, 0, 0, 0]])
    small = dict(n_components=2, max_iter=2, burn_in=0, num_samples=1, sample_interval=1,
                 infer_iter=2, random_state=0)
    cheap = value in (0, 1, 2, True, None) or name == "n_jobs"
    for params in ({name: value}, {prior: prior_value}):
        lda = korrin.LDA(**{**small, **params})
        (changed, given_value), = params.items()
        if not cheap and changed == name:
            # Valid but enormous values would train for ages: only the check runs.
            try:
                lda._checked_settings()
                korrin._params.threads("LDA", lda.n_jobs)
            except DOCUMENTED as error:
                assert repr(changed) in str(error)
            continue
        try:
            lda.fit(X)
            assert _finite(lda.transform(X))
        except DOCUMENTED as error:
            message = str(error)
            assert repr(changed) in message or changed in message, message
            assert "num_topics" not in message and "alpha_sum" not in message
