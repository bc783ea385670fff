"""A model fitted after korrin.TextVectorizer in a Pipeline set to pandas
output knows its words: the vectorizer hands over a DataFrame of sparse
columns named by the words, and top_words, coherence and the report need no
vocabulary. Without that setting, they say how to get the words."""

import numpy as np
import pytest

import korrin
from korrin import metrics, vis

pd = pytest.importorskip("pandas")
sklearn = pytest.importorskip("sklearn")
from sklearn.base import clone  # noqa: E402
from sklearn.model_selection import GridSearchCV  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402

TEXTS = ["apple banana apple cherry", "cherry date cherry egg", "egg apple banana",
         "date cherry egg fig"] * 5


def pipeline():
    return Pipeline([("counts", korrin.TextVectorizer()),
                     ("lda", korrin.LDA(2, max_iter=20, random_state=0))])


def test_pandas_output_is_the_counts_with_the_words_as_columns():
    vectorizer = korrin.TextVectorizer()
    counts = vectorizer.fit_transform(TEXTS)
    frame = korrin.TextVectorizer().set_output(transform="pandas").fit_transform(TEXTS)
    assert list(frame.columns) == vectorizer.get_feature_names_out().tolist()
    assert all(isinstance(dtype, pd.SparseDtype) for dtype in frame.dtypes)
    np.testing.assert_array_equal(frame.sparse.to_dense().to_numpy(), counts.toarray())
    # transform too, and a clone keeps the setting (GridSearchCV clones).
    again = clone(korrin.TextVectorizer().set_output(transform="pandas")).fit(TEXTS)
    assert isinstance(again.transform(TEXTS[:3]), pd.DataFrame)
    assert not isinstance(korrin.TextVectorizer().fit(TEXTS).transform(TEXTS), pd.DataFrame)


# Each consumer of a model's words, called without them.
CONSUMERS = {
    "top_words": lambda lda, tmp: lda.top_words(3),
    "coherence": lambda lda, tmp: metrics.coherence(lda, TEXTS, measure="u_mass", top_n=3),
    "report": lambda lda, tmp: vis.report(lda, TEXTS, tmp / "r.html"),
}


@pytest.mark.parametrize("use", CONSUMERS.values(), ids=CONSUMERS.keys())
def test_a_pipeline_model_knows_its_words(use, tmp_path):
    named = pipeline().set_output(transform="pandas").fit(TEXTS)
    plain = pipeline().fit(TEXTS)
    lda = named[-1]
    words = plain[0].get_feature_names_out()
    np.testing.assert_array_equal(lda.feature_names_in_, words)
    # The same model as the one fitted on the sparse matrix, now with words.
    np.testing.assert_array_equal(lda.components_, plain[-1].components_)
    assert lda.top_words(3) == plain[-1].top_words(3, feature_names=words)
    assert use(lda, tmp_path) is not None
    if use is CONSUMERS["top_words"]:  # without words: feature indices, as documented
        assert all(w.isdigit() for topic in use(plain[-1], tmp_path) for w in topic)
    else:
        with pytest.raises(ValueError, match=r"set_output\(transform='pandas'\)"):
            use(plain[-1], tmp_path)


def test_grid_search_over_a_pandas_pipeline_keeps_the_words():
    search = GridSearchCV(pipeline().set_output(transform="pandas"),
                          {"lda__n_components": [2, 3]}, cv=2).fit(TEXTS)
    best = search.best_estimator_[-1]
    assert set(best.feature_names_in_) == {"apple", "banana", "cherry", "date", "egg", "fig"}
    assert len(best.top_words(2)) == best.n_components


def test_global_pandas_output_and_refusals():
    with sklearn.config_context(transform_output="pandas"):
        assert isinstance(korrin.TextVectorizer().fit_transform(TEXTS), pd.DataFrame)
    with pytest.raises(ValueError, match="transform must be 'default' or 'pandas'"):
        korrin.TextVectorizer().set_output(transform="polars")
