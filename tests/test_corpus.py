"""Corpus.from_strings and the Corpus class: tokenising, numbering, pruning."""
import pytest

from _korrin import Corpus

fs = Corpus.from_strings


def unique(tokens):
    return list(dict.fromkeys(tokens))


# (text, tokens) under the default pattern
TOKENS = [
    ("well-", ["well"]),
    ("U.S.A.", ["u.s.a"]),
    ("rock--n--roll", ["rock--n--roll"]),
    ("don't", ["don't"]),
    ("l\u2019homme", ["l\u2019homme"]),
    ("e-mail", ["e-mail"]),
    ("abc123def", ["abc", "def"]),
    ("3rd", ["rd"]),
    ("I saw a cat", ["saw", "cat"]),
    ("cafe\u0301", ["cafe"]),
    ("\u039f\u0394\u039f\u03a3", ["\u03bf\u03b4\u03bf\u03c2"]),
    ("\u039f\u03a3\u039f", ["\u03bf\u03c3\u03bf"]),
    ("mid\u00b7dot a\u00b7 snake_case", ["mid\u00b7dot", "snake", "case"]),
    ("\u0130stanbul", ["i\u0307stanbul"]),
    ("Stra\u00dfe STRASSE", ["stra\u00dfe", "strasse"]),
    ("the The THE", ["the", "the", "the"]),
]


@pytest.mark.parametrize("text,tokens", TOKENS, ids=[t for t, _ in TOKENS])
def test_default_tokenising(text, tokens):
    corpus = fs([text])
    assert corpus.vocabulary == unique(tokens)
    assert corpus.total_tokens == len(tokens)


# (id, kwargs, vocabulary, doc_names, total_tokens)
EXAMPLES = [
    ("basic", dict(docs=["The cat sat.", "A cat!"]),
     ["the", "cat", "sat"], ["doc_0", "doc_1"], 4),
    ("token-free-docs-dropped", dict(docs=["1 2 3", "x y", "hello"]),
     ["hello"], ["doc_2"], 1),
    ("short-doc-ids", dict(docs=["aa", "bb", "cc"], doc_ids=["a"]),
     ["aa", "bb", "cc"], ["a", "doc_1", "doc_2"], 3),
    ("extra-doc-ids-ignored", dict(docs=["aa"], doc_ids=["x", "y"]),
     ["aa"], ["x"], 1),
    ("stopwords-lowercased", dict(docs=["the The THE cat"], stopwords=["THE"]),
     ["cat"], ["doc_0"], 1),
    ("stopwords-not-trimmed", dict(docs=["the cat"], stopwords=[" the"]),
     ["the", "cat"], ["doc_0"], 2),
    ("max-fraction-rounds-up", dict(docs=["apple banana", "apple cherry", "apple banana"],
                                     max_doc_fraction=0.5),
     ["banana", "cherry"], ["doc_0", "doc_1", "doc_2"], 3),
    ("min-doc-freq", dict(docs=["apple banana", "apple cherry", "apple banana"], min_doc_freq=2),
     ["apple", "banana"], ["doc_0", "doc_1", "doc_2"], 5),
    ("pruning-empties-a-doc", dict(docs=["apple", "banana banana", "apple"], min_doc_freq=2),
     ["apple"], ["doc_0", "doc_2"], 2),
    ("fraction-zero", dict(docs=["apple", "banana"], max_doc_fraction=0.0), [], [], 0),
    ("fraction-negative", dict(docs=["apple", "banana"], max_doc_fraction=-1.0), [], [], 0),
    ("fraction-nan", dict(docs=["apple", "banana"], max_doc_fraction=float("nan")), [], [], 0),
    ("fraction-inf", dict(docs=["apple", "apple"], max_doc_fraction=float("inf")),
     ["apple"], ["doc_0", "doc_1"], 2),
    ("min-zero-same-as-one", dict(docs=["apple", "banana"], min_doc_freq=0),
     ["apple", "banana"], ["doc_0", "doc_1"], 2),
    ("empty", dict(docs=[]), [], [], 0),
    ("custom-pattern-before-lowercasing", dict(docs=["Hello World"], token_regex="[a-z]+"),
     ["ello", "orld"], ["doc_0"], 2),
    ("empty-pattern", dict(docs=["ab"], token_regex=""), [""], ["doc_0"], 3),
    ("empty-match-rule", dict(docs=["xax"], token_regex="a*"), ["", "a"], ["doc_0"], 3),
]


@pytest.mark.parametrize("kwargs,vocab,names,tokens", [e[1:] for e in EXAMPLES],
                         ids=[e[0] for e in EXAMPLES])
def test_building(kwargs, vocab, names, tokens):
    corpus = fs(**kwargs)
    assert corpus.vocabulary == vocab
    assert corpus.num_types == len(vocab)
    assert corpus.doc_names == names
    assert corpus.doc_labels == [""] * len(names)
    assert corpus.num_docs == len(names)
    assert corpus.total_tokens == tokens


def test_upper_limit_uses_double_precision_ceiling():
    # 0.07 * 100 is 7.000000000000001 in doubles, so the limit is 8, not 7.
    docs = ["common"] * 8 + ["filler"] * 92
    assert "common" in fs(docs, max_doc_fraction=0.07).vocabulary
    assert "common" not in fs(["common"] * 9 + ["filler"] * 91, max_doc_fraction=0.07).vocabulary


# Rejected patterns, message by message, are in test_binding.py.
def test_oversized_pattern_reports_the_size_limit():
    with pytest.raises(ValueError, match=r"^Compiled regex exceeds size limit of \d+ bytes\.$"):
        fs(["text"], token_regex=r"\p{L}{1000}")


def test_repr_and_fresh_lists(corpus3):
    assert repr(corpus3) == "Corpus(num_docs=3, num_types=6, total_tokens=7)"
    assert str(corpus3) == repr(corpus3)
    for prop in ["vocabulary", "doc_names", "doc_labels"]:
        first = getattr(corpus3, prop)
        first.append("zzz")
        assert getattr(corpus3, prop) is not getattr(corpus3, prop)
        assert "zzz" not in getattr(corpus3, prop)
    assert corpus3.vocabulary == ["the", "cat", "sat", "dogs", "and", "cats"]
    assert corpus3.num_types == 6
