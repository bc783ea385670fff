"""korrin.scoring: the scorers give the metrics' values on the validation rows
(through a pipeline too), pick the generating K in a grid search where the
fitted score need not, and refuse what they cannot score."""

import numpy as np
import pytest

import korrin
from korrin import metrics
from korrin.scoring import coherence_scorer, heldout_likelihood_scorer

pytest.importorskip("sklearn")
from sklearn.model_selection import GridSearchCV  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402


def three_topics():
    rng = np.random.default_rng(0)
    topics = rng.dirichlet(np.full(80, 0.05), 3)
    X = np.zeros((150, 80), dtype=np.int64)
    for row in X:
        np.add.at(row, rng.choice(80, size=60, p=rng.dirichlet(np.full(3, 0.2)) @ topics), 1)
    return X


X = three_topics()
FAST = dict(max_iter=100, num_samples=2, sample_interval=5, random_state=0)
WORDS = ["river", "bank", "water", "boat", "money", "loan", "stock", "market", "goal", "team"]
TEXTS = [" ".join(np.random.default_rng(i).choice(WORDS[(i % 3) * 3:(i % 3) * 3 + 4], 12))
         for i in range(60)]


@pytest.fixture(scope="module")
def lda():
    return korrin.LDA(n_components=3, **FAST).fit(X[:100])


@pytest.fixture(scope="module")
def pipe():
    return make_pipeline(korrin.TextVectorizer(), korrin.LDA(n_components=3, **FAST)).fit(TEXTS)


def test_heldout_scorer_is_the_metric(lda, pipe):
    scorer = heldout_likelihood_scorer(n_iter=30, seed=4)
    assert scorer(lda, X[100:]) == metrics.heldout_log_likelihood(lda, X[100:], n_iter=30, seed=4)
    counts = pipe[0].transform(TEXTS[:20])
    assert scorer(pipe, TEXTS[:20]) == metrics.heldout_log_likelihood(
        pipe[-1], counts, n_iter=30, seed=4)


def test_coherence_scorer_on_each_reference(lda, pipe):
    words = lda.top_words(5)
    rows = [[str(j) for j in np.flatnonzero(r)] for r in X[100:]]
    # The count matrix's rows, plus one document of the topic words.
    expected = metrics.coherence(words, rows + [sum(words, [])], measure="u_mass", top_n=5).mean()
    assert coherence_scorer(top_n=5)(lda, X[100:]) == pytest.approx(expected, rel=1e-12)
    # A pipeline fed texts: the texts, for a window measure too.
    names = pipe[0].get_feature_names_out()
    top = pipe[-1].top_words(4, feature_names=names)
    texts = TEXTS[:30] + [" ".join(sum(top, []))]
    got = coherence_scorer(measure="c_npmi", top_n=4)(pipe, TEXTS[:30])
    assert got == pytest.approx(metrics.coherence(top, texts, measure="c_npmi", top_n=4).mean())
    # A reference given is used as it is.
    got = coherence_scorer(measure="c_v", top_n=4, reference=TEXTS)(pipe, TEXTS[:5])
    assert got == pytest.approx(metrics.coherence(top, TEXTS, measure="c_v", top_n=4).mean())


def test_grid_search_finds_the_generating_number_of_topics():
    grid = {"n_components": [2, 3, 6, 12]}
    scoring = {"heldout": heldout_likelihood_scorer(), "coherence": coherence_scorer()}
    search = GridSearchCV(korrin.LDA(**FAST), grid, cv=3, scoring=scoring,
                          refit="heldout").fit(X)
    assert search.best_params_ == {"n_components": 3}
    assert np.all(np.isfinite(search.cv_results_["mean_test_coherence"]))
    assert np.argmax(search.cv_results_["mean_test_coherence"]) < 3  # not the largest K


@pytest.mark.parametrize("make, call, error, message", [
    (lambda: coherence_scorer(measure="c_v"), lambda s, lda: s(lda, X[100:]), ValueError,
     "c_v counts words in sliding windows of the texts"),
    (lambda: coherence_scorer(measure="nope"), None, ValueError, "measure must be one of"),
    (lambda: heldout_likelihood_scorer(n_iter=-1), None, ValueError, "n_iter must be >= 0"),
    (heldout_likelihood_scorer, lambda s, lda: s(object(), X), TypeError,
     "takes a fitted korrin.LDA or a Pipeline ending in one; got object"),
])
def test_refusals(lda, make, call, error, message):
    with pytest.raises(error, match=message):
        scorer = make()
        call(scorer, lda)
