"""korrin.TextVectorizer: the vocabulary and counts equal those of
Corpus.from_strings with the same options; transform, output types, refusals."""

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import korrin
from korrin._compat import NotFittedError

TEXTS = [
    "The cat sat on the mat.",
    "A dog chased the cat!",
    "Dogs and cats are pets; café CAFÉ",
    "Straße STRASSE ΣΟΦΟΣ σοφος",
    "",
    "123 456 ...",
    "the the the",
    "well-known o'clock U.S.A. the cat",
    "dog dog cat mat",
]


@pytest.fixture(scope="module")
def stop_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("stop") / "stop.txt"
    path.write_text("# a stopword file\nthe\nA\n\non\n", encoding="utf-8")
    return path


# TextVectorizer options, and the same options for Corpus.from_strings.
OPTIONS = {
    "defaults": ({}, {}),
    "stop word list": ({"stop_words": ["the", "a", "on"]}, {"stopwords": ["the", "a", "on"]}),
    "stop word file": ({"stop_words": "FILE"}, {"stopwords": "FILE"}),
    "min_df 2": ({"min_df": 2}, {"min_doc_freq": 2}),
    "min_df 0": ({"min_df": 0}, {"min_doc_freq": 0}),
    "max_df 0.3": ({"max_df": 0.3}, {"max_doc_fraction": 0.3}),
    "all pruning": ({"stop_words": ["the"], "min_df": 2, "max_df": 0.6},
                    {"stopwords": ["the"], "min_doc_freq": 2, "max_doc_fraction": 0.6}),
    "pattern \\w+": ({"token_pattern": r"\w+"}, {"token_regex": r"\w+"}),
    "pattern [a-z]+": ({"token_pattern": "[a-z]+"}, {"token_regex": "[a-z]+"}),
}


def resolve(options, stop_file):
    return {k: (korrin.load_stopwords(str(stop_file)) if k == "stopwords" and v == "FILE"
                else stop_file if v == "FILE" else v) for k, v in options.items()}


def corpus_counts(corpus, n_texts, columns):
    """The corpus's counts as dense rows, one per text (documents named doc_<text>)."""
    dense = np.zeros((n_texts, columns), dtype=np.int64)
    rows = [int(name.removeprefix("doc_")) for name in corpus.doc_names]
    dense[rows, :corpus.num_types] = korrin.to_csr(corpus).toarray()
    return dense


@pytest.mark.parametrize("options,corpus_options", OPTIONS.values(), ids=OPTIONS.keys())
def test_vocabulary_and_counts_equal_from_strings(options, corpus_options, stop_file):
    corpus = korrin.Corpus.from_strings(TEXTS, **resolve(corpus_options, stop_file))
    vectorizer = korrin.TextVectorizer(**resolve(options, stop_file))
    if corpus.num_types == 0:
        with pytest.raises(ValueError, match="empty vocabulary"):
            vectorizer.fit(TEXTS)
        return
    X = vectorizer.fit_transform(TEXTS)
    words = vectorizer.get_feature_names_out()
    assert words.dtype == object and words.tolist() == corpus.vocabulary
    assert vectorizer.vocabulary_ == {w: i for i, w in enumerate(corpus.vocabulary)}
    assert X.shape == (len(TEXTS), corpus.num_types) and X.dtype == np.int64
    assert X.has_canonical_format
    assert np.array_equal(X.toarray(), corpus_counts(corpus, len(TEXTS), corpus.num_types))
    refit = korrin.TextVectorizer(**resolve(options, stop_file)).fit(TEXTS)
    assert refit.vocabulary_ == vectorizer.vocabulary_
    again = refit.transform(TEXTS)
    assert type(again) is type(X) and np.array_equal(again.toarray(), X.toarray())


@pytest.mark.parametrize("pattern", [None, r"\w+"], ids=["default pattern", "\\w+"])
def test_transform_counts_known_words_of_new_texts(pattern):
    vectorizer = korrin.TextVectorizer(token_pattern=pattern, stop_words=["the"]).fit(TEXTS)
    new = ["THE CAT and the unknown zebra cat", "", "mat Mat MAT sat", "zebra"]
    X = vectorizer.transform(new)
    # Every token of the new texts, found by the same tokenizer, counted if known.
    expected = np.zeros((len(new), len(vectorizer.vocabulary_)), dtype=np.int64)
    tokens = korrin.Corpus.from_strings(new, token_regex=pattern)
    dense = corpus_counts(tokens, len(new), tokens.num_types)
    for j, word in enumerate(tokens.vocabulary):
        if word in vectorizer.vocabulary_:
            expected[:, vectorizer.vocabulary_[word]] += dense[:, j]
    assert X.shape == expected.shape and np.array_equal(X.toarray(), expected)
    assert expected[0].sum() == 3 and expected[2].sum() == 4  # cat, and, cat / mat x3, sat


def test_texts_from_numpy_and_pandas():
    reference = korrin.TextVectorizer().fit_transform(TEXTS).toarray()
    for texts in (np.array(TEXTS), pd.Series(TEXTS), tuple(TEXTS), iter(TEXTS)):
        assert np.array_equal(korrin.TextVectorizer().fit_transform(texts).toarray(), reference)


def test_output_type_follows_scikit_learn():
    sklearn = pytest.importorskip("sklearn")
    from sklearn.feature_extraction.text import CountVectorizer

    ours = korrin.TextVectorizer().fit_transform(TEXTS)
    theirs = CountVectorizer().fit_transform(TEXTS)
    assert type(ours) is type(theirs) is sp.csr_matrix
    if "sparse_interface" not in sklearn.get_config():
        pytest.skip("this scikit-learn has no sparse_interface setting")
    with sklearn.config_context(sparse_interface="sparray"):
        ours = korrin.TextVectorizer().fit(TEXTS)
        assert type(ours.transform(TEXTS)) is type(CountVectorizer().fit_transform(TEXTS))
        assert type(ours.transform(TEXTS)) is sp.csr_array


REFUSALS = {
    "one string": (lambda v: v.fit("a text"), ValueError,
                   "Iterable over raw text documents expected, string object received."),
    "bytes": (lambda v: v.fit(b"a text"), ValueError, "Iterable over raw text documents"),
    "not a text": (lambda v: v.fit(["ok", 3]), TypeError, "int"),
    "bad pattern": (lambda v: v.set_params(token_pattern="(").fit(TEXTS), ValueError,
                    "unclosed group"),
    "pattern not str": (lambda v: v.set_params(token_pattern=3).fit(TEXTS), TypeError,
                        "'token_pattern' parameter of TextVectorizer must be a str or None"),
    "min_df float": (lambda v: v.set_params(min_df=0.5).fit(TEXTS), ValueError,
                     "'min_df' parameter of TextVectorizer must be an int"),
    "max_df str": (lambda v: v.set_params(max_df="1").fit(TEXTS), ValueError,
                   "'max_df' parameter of TextVectorizer must be a float"),
    "stop words number": (lambda v: v.set_params(stop_words=3).fit(TEXTS), ValueError,
                          "'stop_words' parameter of TextVectorizer must be"),
    "missing stop file": (lambda v: v.set_params(stop_words="/nonexistent/stop.txt").fit(TEXTS),
                          ValueError, "No such file or directory"),
    "only stopwords": (lambda v: v.set_params(stop_words=["a", "b"]).fit(["a b", "b"]),
                       ValueError, "empty vocabulary"),
    "transform before fit": (lambda v: v.transform(TEXTS), NotFittedError, "not fitted yet"),
    "names before fit": (lambda v: v.get_feature_names_out(), NotFittedError, "not fitted yet"),
}


@pytest.mark.parametrize("call,exc,message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals(call, exc, message):
    with pytest.raises(exc, match=message):
        call(korrin.TextVectorizer())
