"""korrin.LDA under scikit-learn: every check of check_estimator passes with
no expected failure, plus the checks scikit-learn runs on its own
transformers (feature names, set_output), clone, Pipeline and GridSearchCV.

scikit-learn's checks feed uniform random floats, which LDA refuses as not
being counts (test_lda.py tests that refusal). Here that one check is lifted,
so the values are rounded to counts by the core and every other behaviour the
checks look at (shapes, dtypes, names, cloning, pickling, ...) is exercised.
"""

import os
import subprocess
import sys

import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from sklearn.base import clone  # noqa: E402
from sklearn.model_selection import GridSearchCV  # noqa: E402
from sklearn.pipeline import Pipeline, make_pipeline  # noqa: E402
from sklearn.utils import estimator_checks  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import korrin  # noqa: E402

# The check of whole numbers, lifted for scikit-learn's random floats (see above).
LIFT_WHOLE_NUMBER_CHECK = "import korrin._counts\nkorrin._counts._check_whole = lambda *a: None\n"


@pytest.fixture(autouse=True)
def _accept_random_floats(monkeypatch):
    import korrin._counts
    monkeypatch.setattr(korrin._counts, "_check_whole", lambda *a: None)


# Small runs keep the whole check suite within seconds.
QUICK = dict(n_components=3, max_iter=15, burn_in=3, optimize_interval=3, num_samples=2,
             sample_interval=2, infer_iter=10)


@parametrize_with_checks([korrin.LDA(**QUICK), korrin.LDA(**QUICK, sampler="parallel", n_jobs=2),
                          korrin.LDA(**QUICK, sampler="blocked", n_jobs=2)],
                         expected_failed_checks=lambda e: {},
                         xfail_strict=True)
def test_check_estimator(estimator, check):
    check(estimator)


@pytest.mark.filterwarnings("ignore:Skipping check check_array_api_input")
def test_check_estimator_runs_every_check_in_one_call():
    # The same checks through the one-call API, with no expected failure.
    results = estimator_checks.check_estimator(korrin.LDA(**QUICK), on_fail=None)
    assert len(results) > 40
    not_passed = {r["check_name"]: r["exception"] for r in results if r["status"] != "passed"}
    # The array API check skips itself unless SCIPY_ARRAY_API was set before
    # SciPy was imported; the next test runs it that way.
    assert set(not_passed) <= {"check_array_api_input"}, not_passed


def test_array_api_check_with_scipy_array_api_set():
    code = (
        LIFT_WHOLE_NUMBER_CHECK +
        "from sklearn.utils.estimator_checks import check_array_api_input\n"
        "import korrin\n"
        f"check_array_api_input('LDA', korrin.LDA(**{QUICK!r}), array_namespace='numpy',\n"
        "                      expect_only_array_outputs=False)\n"
        "print('passed')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=120, env={**os.environ, "SCIPY_ARRAY_API": "1"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "passed"


EXTRA_CHECKS = [
    "check_dataframe_column_names_consistency",
    "check_transformer_get_feature_names_out",
    "check_transformer_get_feature_names_out_pandas",
    "check_set_output_transform",
    "check_set_output_transform_pandas",
    "check_global_output_transform_pandas",
]


# The set_output checks fit on a DataFrame and transform an array (and the
# other way round) on purpose; the feature-name warnings are expected there.
@pytest.mark.filterwarnings("ignore:X (does not have valid|has) feature names:UserWarning")
@pytest.mark.parametrize("check_name", EXTRA_CHECKS)
def test_checks_scikit_learn_runs_on_its_own_transformers(check_name):
    getattr(estimator_checks, check_name)("LDA", korrin.LDA(**QUICK, random_state=0))


def test_order_and_subset_invariance_hold_exactly_with_several_topics():
    # scikit-learn's own invariance checks run with n_components=1, where
    # any answer passes; here every row, in any batch, keeps its bits.
    rng = np.random.RandomState(0)
    X = rng.randint(0, 4, size=(30, 8))
    lda = korrin.LDA(**{**QUICK, "n_components": 4}, random_state=1).fit(X)
    full = lda.transform(X)
    idx = rng.permutation(30)[:17]
    assert np.array_equal(lda.transform(X[idx]), full[idx])
    for chunk in np.array_split(np.arange(30), 4):
        assert np.array_equal(lda.transform(X[chunk]), full[chunk])
    # The score's sum runs in another order, so it may differ in the last bits.
    np.testing.assert_allclose(lda.score(X[rng.permutation(30)]), lda.score(X), rtol=1e-13)


def test_clone_gives_an_unfitted_copy_with_the_same_parameters():
    lda = korrin.LDA(**QUICK, random_state=3, doc_topic_prior=0.5).fit(np.eye(4) * 3)
    twin = clone(lda)
    assert twin.get_params() == lda.get_params()
    assert not hasattr(twin, "model_")
    assert twin.fit(np.eye(4) * 3).model_._to_bytes() == lda.model_._to_bytes()


TEXTS = [
    "stocks fell as markets closed lower", "markets rallied and stocks rose",
    "investors sold stocks and bonds", "bond yields rose as markets fell",
    "the cat sat on the mat", "a dog chased the cat", "dogs and cats are pets",
    "the dog slept on the mat", "cats chase mice", "investors bought bonds",
] * 3


def test_pipeline_of_vectorizer_and_lda():
    pipe = make_pipeline(korrin.TextVectorizer(stop_words=["the", "a", "and", "as", "on"]),
                         korrin.LDA(**QUICK, random_state=2))
    theta = pipe.fit_transform(TEXTS)
    assert theta.shape == (30, 3)
    np.testing.assert_allclose(theta.sum(axis=1), 1.0, rtol=1e-12)
    vectorizer, lda = pipe[0], pipe[1]
    counts = vectorizer.transform(TEXTS)
    assert np.array_equal(pipe.transform(TEXTS), lda.transform(counts))
    assert pipe.score(TEXTS) == lda.score(counts)
    # The pipeline trains the same model as training on the counts directly.
    direct = korrin.LDA(**QUICK, random_state=2).fit(counts)
    assert direct.model_._to_bytes() == lda.model_._to_bytes()


def test_grid_search_over_n_components():
    pipe = Pipeline([("counts", korrin.TextVectorizer()), ("lda", korrin.LDA(**QUICK, random_state=0))])
    search = GridSearchCV(pipe, {"lda__n_components": [2, 3, 4]}, cv=3)
    search.fit(TEXTS)
    assert search.best_params_["lda__n_components"] in (2, 3, 4)
    scores = search.cv_results_["mean_test_score"]
    assert np.all(np.isfinite(scores)) and np.all(scores < 0)
    assert search.best_estimator_["lda"].n_components == search.best_params_["lda__n_components"]
    # Same seed, same grid: the search is reproducible.
    again = GridSearchCV(pipe, {"lda__n_components": [2, 3, 4]}, cv=3).fit(TEXTS)
    assert np.array_equal(again.cv_results_["mean_test_score"], scores)


def test_set_output_pandas():
    frame = pd.DataFrame(np.random.RandomState(0).randint(0, 3, size=(6, 4)),
                         columns=["a", "b", "c", "d"], index=list("uvwxyz"))
    lda = korrin.LDA(**QUICK, random_state=0).set_output(transform="pandas")
    out = lda.fit_transform(frame)
    assert isinstance(out, pd.DataFrame)
    assert out.columns.tolist() == ["lda0", "lda1", "lda2"]
    assert out.index.tolist() == list("uvwxyz")
    assert np.array_equal(out.to_numpy(), lda.set_output(transform="default").transform(frame))
