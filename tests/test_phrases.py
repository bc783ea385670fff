"""korrin.Phrases: the same phrases, scores and joined token lists as gensim's
Phrases on the same token lists; phrases never span documents or breaks, never
start or end with a connector; longer phrases; refusals; pickling."""

import collections.abc
import pickle
import random

import pytest

import _korrin
import korrin
from korrin._compat import NotFittedError

CONNECTORS = ["of", "the", "and"]


def planted_corpus(seed, num_docs=300):
    """Token lists of Zipf-like filler with planted multi-word terms, some
    with connector words inside, some starting or ending next to one."""
    rng = random.Random(seed)
    filler = [f"w{i}" for i in range(40)]
    weights = [1.0 / (i + 1) for i in range(len(filler))]
    planted = [["new", "york"], ["machine", "learning"], ["bank", "of", "america"],
               ["state", "of", "the", "art"], ["of", "course"], ["salt", "and", "pepper"]]
    docs = []
    for _ in range(num_docs):
        doc = []
        for _ in range(rng.randint(0, 25)):
            r = rng.random()
            if r < 0.12:
                doc.extend(rng.choice(planted))
            elif r < 0.22:
                doc.append(rng.choice(CONNECTORS))
            else:
                doc.append(rng.choices(filler, weights)[0])
        docs.append(doc)
    return docs


def gensim_phrases(docs, **params):
    phrases = pytest.importorskip("gensim.models.phrases")
    return phrases.Phrases(docs, **params)


@pytest.mark.parametrize(
    "scoring, threshold, min_count, connectors",
    [
        ("default", 10.0, 5, ()),
        ("default", 2.0, 1, ()),
        ("default", 5.0, 3, CONNECTORS),
        ("npmi", 0.3, 5, ()),
        ("npmi", 0.1, 2, CONNECTORS),
        ("npmi", -0.5, 1, CONNECTORS),
    ],
)
def test_same_phrases_scores_and_output_as_gensim(scoring, threshold, min_count, connectors):
    docs = planted_corpus(seed=int(threshold * 10) + min_count)
    fresh = planted_corpus(seed=99, num_docs=60)
    ours = korrin.Phrases(min_count=min_count, threshold=threshold, scoring=scoring,
                          connector_words=connectors)
    joined = ours.fit_transform(docs)
    theirs = gensim_phrases(docs, min_count=min_count, threshold=threshold, scoring=scoring,
                            connector_words=frozenset(connectors))
    # The same phrases with scores equal to the last bit.
    assert ours.phrases_ == theirs.export_phrases()
    assert len(ours.phrases_) >= 2
    assert joined == [theirs[doc] for doc in docs]
    assert ours.transform(fresh) == [theirs[doc] for doc in fresh]


def fitted(docs, **params):
    params = {"min_count": 1, "threshold": 0.0, **params}
    return korrin.Phrases(**params).fit(docs)


# Each row: training token lists, parameters, token list to join, expected.
EDGE_CASES = {
    "joined within a document": (
        [["new", "york"]] * 3, {}, ["in", "new", "york"], ["in", "new_york"]),
    "never across documents": (
        [["new"], ["york"]] * 5, {}, ["new", "york"], ["new", "york"]),
    "connector inside": (
        [["bank", "of", "america"]] * 3, {"connector_words": ["of"]},
        ["bank", "of", "america"], ["bank_of_america"]),
    "connector never at the start": (
        [["of", "course"]] * 3, {"connector_words": ["of"]},
        ["of", "course", "of", "course"], ["of", "course", "of", "course"]),
    "connector never at the end": (
        [["made", "of"]] * 3, {"connector_words": ["of"]}, ["made", "of"], ["made", "of"]),
    "only connectors between two words": (
        [["x", "of", "the", "y"]] * 3, {"connector_words": ["of", "the"]},
        ["x", "of", "the", "y", "of"], ["x_of_the_y", "of"]),
    "three connectors inside": (
        [["x", "of", "the", "and", "y"]] * 3, {"connector_words": ["of", "the", "and"]},
        ["x", "of", "the", "and", "y", "x", "of", "the", "y"], ["x_of_the_and_y", "x", "of",
                                                                "the", "y"]),
    "greedy from the left": (
        [["a", "b"], ["b", "c"]] * 3, {}, ["a", "b", "c"], ["a_b", "c"]),
    "a phrase's last word starts no other": (
        [["a", "b", "c"]] * 3, {}, ["a", "b", "c", "d"], ["a_b", "c", "d"]),
    "pair below min_count scores below 0": (
        [["new", "york"]] * 2, {"min_count": 3}, ["new", "york"], ["new", "york"]),
    "pair below min_count never an npmi phrase": (
        [["new", "york"], ["new", "york", "z"]], {"min_count": 3, "scoring": "npmi",
                                                 "threshold": -1.0},
        ["new", "york"], ["new", "york"]),
    "pair at min_count is an npmi phrase": (
        [["new", "york"], ["new", "york", "z"]], {"min_count": 2, "scoring": "npmi",
                                                 "threshold": -1.0},
        ["new", "york"], ["new_york"]),
    "unseen pair of known words": (
        [["a", "b"], ["b", "a"]] * 3, {}, ["b", "b"], ["b", "b"]),
    "empty documents": ([[], ["a", "b"], []] * 3, {}, [], []),
    "three words in two passes": (
        [["new", "york", "city"]] * 4, {"max_length": 3},
        ["new", "york", "city", "hall"], ["new_york_city", "hall"]),
    "max_length caps a phrase's words": (
        [["new", "york", "city", "hall"]] * 4, {"max_length": 3},
        ["new", "york", "city", "hall"], ["new_york", "city_hall"]),
    "words of the delimiter": (
        [["new_york", "city"]] * 3, {"delimiter": "+"}, ["new_york", "city"],
        ["new_york+city"]),
}


@pytest.mark.parametrize("train, params, doc, expected", EDGE_CASES.values(), ids=EDGE_CASES)
def test_edge_cases(train, params, doc, expected):
    assert fitted(train, **params).transform([doc]) == [expected]


def test_breaks_end_candidates_and_are_not_counted():
    # "x" is a break: no phrase spans it, and it is kept where it stands.
    docs = [["new", "x", "york"]] * 4 + [["new", "york"]]
    passes = _korrin._learn_phrases(docs, [], "_", "default", -1e9, 0, 2, breaks=["x"])
    assert [[("new", "york")]] == [[parts for parts, _ in p] for p in passes]
    out = _korrin._apply_phrases([["a", "new", "x", "york", "new", "york"]], passes, [], "_",
                                 breaks=["x"])
    assert out == [["a", "new", "x", "york", "new_york"]]
    # Breaks are no unigrams: (1 - 0) / (5 * 5) * (2 words + 1 pair).
    (((_, score),),) = passes
    assert score == 1 / 25 * 3


def test_result_independent_of_document_order():
    docs = planted_corpus(seed=5)
    shuffled = docs[:]
    random.Random(1).shuffle(shuffled)
    params = {"min_count": 2, "threshold": 0.2, "scoring": "npmi",
              "connector_words": "english", "max_length": 4}
    a, b = fitted(docs, **params), fitted(shuffled, **params)
    assert list(a.phrases_.items()) == list(b.phrases_.items())
    assert a.transform(docs) == b.transform(docs)
    assert any(len(p.split("_")) >= 3 for p in a.phrases_)


def test_pickled_phrases_join_the_same():
    docs = planted_corpus(seed=7)
    phrases = fitted(docs, min_count=3, threshold=5.0, connector_words="english", max_length=3)
    clone = pickle.loads(pickle.dumps(phrases))
    assert clone.phrases_ == phrases.phrases_
    assert clone.transform(docs) == phrases.transform(docs)


class FreshTokens(collections.abc.Sequence):
    """A token list that makes a new str object each time a token is read,
    dropped by the reader right after: its address is soon another token's."""

    def __init__(self, tokens):
        self.tokens = tokens

    def __len__(self):
        return len(self.tokens)

    def __getitem__(self, i):
        return "".join(list(self.tokens[i]))


class Token(str):
    pass


def test_joined_lists_hold_the_right_str_whatever_objects_come_in():
    docs = planted_corpus(seed=3, num_docs=120)
    phrases = fitted(docs, min_count=3, threshold=5.0, connector_words=CONNECTORS)
    given = [list(doc) for doc in docs]
    expected = phrases.transform(given)
    assert sum(map(len, expected)) < sum(map(len, docs))  # some phrases joined
    # A str made anew for each read, str subclasses, equal str of other
    # objects: the same tokens, and always exact str.
    for other in ([FreshTokens(doc) for doc in docs],
                  [[Token(t) for t in doc] for doc in docs],
                  [["".join(list(t)) for t in doc] for doc in docs]):
        out = phrases.transform(other)
        assert out == expected
        assert {type(t) for doc in out for t in doc} == {str}
    # The output shares str objects with the input, never a list: changing
    # the input afterwards leaves it as it was.
    for doc in given:
        doc[:] = ["changed"] * len(doc)
    assert expected == phrases.transform(docs)


def test_inputs_are_not_changed_and_any_sequences_work():
    docs = [("new", "york"), ["new", "york"], ("new", "york")]
    phrases = fitted(docs)
    assert phrases.transform(iter(docs)) == [["new_york"]] * 3
    assert docs[1] == ["new", "york"]


@pytest.mark.parametrize(
    "params, message",
    [
        ({"min_count": -1}, "'min_count' parameter"),
        ({"min_count": 1.5}, "'min_count' parameter"),
        ({"scoring": "pmi"}, "'scoring' parameter"),
        ({"scoring": "npmi", "threshold": 2.0}, r"range \[-1, 1\]"),
        ({"threshold": float("nan")}, "'threshold' parameter"),
        ({"delimiter": ""}, "'delimiter' parameter"),
        ({"max_length": 1}, "'max_length' parameter"),
        ({"connector_words": "of"}, "'connector_words' parameter"),
    ],
)
def test_bad_parameters_are_refused_at_fit(params, message):
    with pytest.raises(ValueError, match=message):
        korrin.Phrases(**params).fit([["a", "b"]])


@pytest.mark.parametrize(
    "docs, error, message",
    [
        ("new york", ValueError, "not a single string"),
        (["new york"], TypeError, "document 0 is a str"),
        ([["a", 1]], TypeError, "token 1 of document 0 is not a str"),
        ([["a"], 5], TypeError, "document 1 is not a sequence of str"),
    ],
)
def test_bad_documents_are_refused(docs, error, message):
    with pytest.raises(error, match=message):
        korrin.Phrases().fit(docs)


def test_transform_before_fit():
    with pytest.raises(NotFittedError):
        korrin.Phrases().transform([["a"]])


# TextVectorizer(phrases=...)

VECTOR_TEXTS = [
    "I moved to New York last year.",
    "New York is big; the Bank of America is there.",
    "The bank of America, new york, and New-York.",
    "A new idea: york from the bank.",
    "",
    "new\nyork",
]


def vectorizer(**params):
    phrases = korrin.Phrases(min_count=1, threshold=1.0, connector_words="english")
    return korrin.TextVectorizer(stop_words="english", phrases=phrases, **params)


def test_vectorizer_counts_the_phrased_tokens_without_stopwords():
    v = vectorizer()
    X = v.fit_transform(VECTOR_TEXTS).toarray()
    # By hand: the phrases, the breaks they may not span, what is left.
    assert v.phrases_.phrases_.keys() == {"new_york", "bank_of_america"}
    words = list(v.get_feature_names_out())
    rows = [dict(zip(words, row)) for row in X]
    assert {w: c for w, c in rows[2].items() if c} == {"bank_of_america": 1, "new_york": 1,
                                                       "new-york": 1}
    # "york from the bank": "from" is a stopword and no connector: no phrase spans it.
    assert {w: c for w, c in rows[3].items() if c} == {"new": 1, "idea": 1, "york": 1, "bank": 1}
    assert not any(rows[4].values())
    assert rows[5]["new_york"] == 1
    assert (v.transform(VECTOR_TEXTS).toarray() == X).all()


def test_vectorizer_with_phrases_pickles_and_clones():
    sklearn_base = pytest.importorskip("sklearn.base")
    v = vectorizer(min_df=2)
    X = v.fit_transform(VECTOR_TEXTS)
    restored = pickle.loads(pickle.dumps(v))
    assert (restored.transform(VECTOR_TEXTS) != X).nnz == 0
    assert list(restored.get_feature_names_out()) == list(v.get_feature_names_out())
    clone = sklearn_base.clone(v)
    assert "phrases_" not in clone.__dict__ and clone.phrases.threshold == 1.0
    # The given Phrases is left unfitted; the vectorizer fits its own copy.
    assert "phrases_" not in v.phrases.__dict__
    # Refitting without phrases forgets them.
    v.set_params(phrases=None).fit(VECTOR_TEXTS)
    assert "new_york" not in v.vocabulary_ and "phrases_" not in v.__dict__


def test_vectorizer_refuses_other_phrases():
    with pytest.raises(ValueError, match="'phrases' parameter of TextVectorizer"):
        korrin.TextVectorizer(phrases={"new", "york"}).fit(["new york"])
