"""korrin.TextVectorizer: the vocabulary and counts equal those of
Corpus.from_strings with the same options; transform, output types, refusals."""

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import _korrin
import korrin
import korrin.stopwords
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
    "stop words and min_df": ({"stop_words": ["the"], "min_df": 2},
                              {"stopwords": ["the"], "min_doc_freq": 2}),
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
    "not a text": (lambda v: v.fit(["ok", 3]), TypeError,
                   r"^TextVectorizer takes texts \(str\), but text 1 is int 3; convert"),
    "missing text": (lambda v: v.fit(["ok", "fine", None]), TypeError,
                     r"text 2 is NoneType None \(a missing text\? fill missing texts with"),
    "missing text in transform": (lambda v: v.fit(["ok"]).transform(pd.Series(["ok", np.nan])),
                                  TypeError, r"text 1 is float nan \(a missing text"),
    "bad pattern": (lambda v: v.set_params(token_pattern="(").fit(TEXTS), ValueError,
                    "unclosed group"),
    "pattern not str": (lambda v: v.set_params(token_pattern=3).fit(TEXTS), TypeError,
                        "'token_pattern' parameter of TextVectorizer must be a str or None"),
    "min_df 0": (lambda v: v.set_params(min_df=0).fit(TEXTS), ValueError,
                 r"'min_df' parameter of TextVectorizer must be a float in the range "
                 r"\[0.0, 1.0\] or an int in the range \[1, inf\). Got 0 instead."),
    "max_df 1.5": (lambda v: v.set_params(max_df=1.5).fit(TEXTS), ValueError,
                   "'max_df' parameter of TextVectorizer must be a float in the range"),
    "max_df str": (lambda v: v.set_params(max_df="1").fit(TEXTS), ValueError,
                   "'max_df' parameter of TextVectorizer must be a float in the range"),
    "min_df bool": (lambda v: v.set_params(min_df=True).fit(TEXTS), ValueError, "'min_df'"),
    # Once an OverflowError from the native conversion.
    "min_df negative": (lambda v: v.set_params(min_df=-1).fit(TEXTS), ValueError,
                        r"'min_df' parameter of TextVectorizer .* Got -1 instead."),
    "max_df below min_df": (lambda v: v.set_params(min_df=3, max_df=2).fit(TEXTS), ValueError,
                            "max_df corresponds to < documents than min_df"),
    "pruned to nothing": (lambda v: v.set_params(min_df=1.0).fit(TEXTS), ValueError,
                          "after pruning, no terms remain. Try a lower min_df or a higher max_df"),
    "stop words number": (lambda v: v.set_params(stop_words=3).fit(TEXTS), ValueError,
                          "'stop_words' parameter of TextVectorizer must be"),
    "missing stop file": (lambda v: v.set_params(stop_words="/nonexistent/stop.txt").fit(TEXTS),
                          ValueError, "^/nonexistent/stop.txt: No such file or directory"),
    "stop file a folder": (lambda v: v.set_params(stop_words="/").fit(TEXTS),
                           ValueError, "^/: Is a directory"),
    "only stopwords": (lambda v: v.set_params(stop_words=["a", "b"]).fit(["a b", "b"]),
                       ValueError, "empty vocabulary"),
    "transform before fit": (lambda v: v.transform(TEXTS), NotFittedError, "not fitted yet"),
    "names before fit": (lambda v: v.get_feature_names_out(), NotFittedError, "not fitted yet"),
}


@pytest.mark.parametrize("call,exc,message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals(call, exc, message):
    with pytest.raises(exc, match=message):
        call(korrin.TextVectorizer())


# Texts on which korrin's and scikit-learn's default tokenizers agree (lower-case
# ASCII words of two letters or more): document frequencies from 1 to 40 of 44.
_rng = np.random.default_rng(3)
_WORDS = [f"w{chr(97 + i // 26)}{chr(97 + i % 26)}".replace("w", "") + "x" for i in range(30)]
DF_TEXTS = [" ".join(_rng.choice(_WORDS[: 1 + (d * 7) % 30], size=1 + d % 9)) for d in range(40)]
DF_TEXTS += ["", "ab", "aa ab ac", "ac ac ac"]

DF_SETTINGS = {
    "defaults": {},
    "min_df 2": {"min_df": 2},
    "min_df 7": {"min_df": 7},
    "min_df 0.0": {"min_df": 0.0},
    "min_df 0.1": {"min_df": 0.1},
    "min_df 0.25 (a whole number of texts)": {"min_df": 0.25},
    "max_df 2": {"max_df": 2},
    "max_df 1 (int: one text)": {"max_df": 1},
    "max_df 1.0 (float: all texts)": {"max_df": 1.0},
    "max_df 0.5": {"max_df": 0.5},
    "max_df 0.25 (a whole number of texts)": {"max_df": 0.25},
    "max_df 11": {"max_df": 11},
    "both": {"min_df": 3, "max_df": 0.6},
    "both as proportions": {"min_df": 0.05, "max_df": 0.3},
    "max_df 0.0": {"max_df": 0.0},
    "max_df below min_df": {"min_df": 5, "max_df": 4},
    "nothing left": {"min_df": 0.99},
}


@pytest.mark.parametrize("settings", DF_SETTINGS.values(), ids=DF_SETTINGS.keys())
def test_document_limits_equal_count_vectorizer(settings):
    pytest.importorskip("sklearn")
    from sklearn.feature_extraction.text import CountVectorizer

    theirs = CountVectorizer(**settings)
    try:
        expected = theirs.fit_transform(DF_TEXTS)
    except ValueError:
        with pytest.raises(ValueError, match="max_df corresponds|no terms remain"):
            korrin.TextVectorizer(**settings).fit(DF_TEXTS)
        return
    ours = korrin.TextVectorizer(**settings)
    X = ours.fit_transform(DF_TEXTS)
    words = ours.get_feature_names_out().tolist()
    assert sorted(words) == theirs.get_feature_names_out().tolist()
    # The same counts, once the columns are put in scikit-learn's (sorted) order.
    order = np.argsort(words, kind="stable")
    assert np.array_equal(X.toarray()[:, order], expected.toarray())
    assert np.array_equal(ours.transform(DF_TEXTS).toarray(), X.toarray())
    assert X.has_canonical_format and X.dtype == np.int64


def test_english_stop_words():
    words = korrin.stopwords.english()
    assert len(words) == len(set(words)) > 200
    assert {"the", "and", "of", "don't", "don\u2019t", "yourselves"} <= set(words)
    assert not {"cat", "market", "model", "data"} & set(words)
    X = korrin.TextVectorizer(stop_words="english").fit(TEXTS)
    assert "the" not in X.vocabulary_ and "cat" in X.vocabulary_
    assert X.vocabulary_ == korrin.TextVectorizer(stop_words=words).fit(TEXTS).vocabulary_
    # The data file ships in the package and is read by load_stopwords.
    assert set(korrin.load_stopwords(korrin.stopwords.ENGLISH_FILE)) == {
        w for w in words if "\u2019" not in w}


def test_stopword_file_errors_name_the_file(tmp_path):
    bad = tmp_path / "latin1.txt"
    bad.write_bytes(b"caf\xe9\n")
    cases = [(tmp_path / "missing.txt", "No such file or directory (os error 2)"),
             (tmp_path, "Is a directory (os error 21)"),
             (bad, "stream did not contain valid UTF-8")]
    for path, native in cases:
        for call in (korrin.load_stopwords, lambda p: korrin.TextVectorizer(stop_words=p).fit(TEXTS)):
            with pytest.raises(ValueError) as caught:
                call(path)
            assert str(caught.value) == f"{path}: {native}"
    good = tmp_path / "stop.txt"
    good.write_text("The\n# comment\nand\n", encoding="utf-8")
    assert korrin.load_stopwords(good) == _korrin.load_stopwords(str(good))
    assert sorted(korrin.load_stopwords(good)) == ["and", "the"]
