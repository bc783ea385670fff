"""Corpus.from_dtm: counts to tokens and the refusals (its messages are in
test_binding.py)."""
import math

import pytest

from _korrin import Corpus


def test_example():
    c = Corpus.from_dtm([[1, 0], [0, 2]])
    assert (c.num_docs, c.num_types, c.total_tokens) == (2, 2, 3)
    assert c.vocabulary == ["0", "1"] and c.doc_names == ["doc_0", "doc_1"]
    assert c.doc_labels == ["", ""]
    assert repr(c) == "Corpus(num_docs=2, num_types=2, total_tokens=3)"


@pytest.mark.parametrize("entry,tokens", [
    (0.4, 0), (0.49, 0), (0.5, 1), (1.5, 2), (2.5, 3), (-3, 0), (-0.5, 0), (math.nan, 0),
    (True, 1), (7, 7),
])
def test_rounding(entry, tokens):
    c = Corpus.from_dtm([[entry, 1]])
    assert c.total_tokens == tokens + 1


def test_rows_without_tokens_are_dropped_but_counted():
    c = Corpus.from_dtm([[0, 0], [0.6, 0.4]], vocabulary=["a", "a"])
    assert c.doc_names == ["doc_1"] and c.vocabulary == ["a", "a"] and c.total_tokens == 1
    empty = Corpus.from_dtm([[0, 0, 0]])
    assert (empty.num_docs, empty.num_types) == (0, 3)
    none = Corpus.from_dtm([[]])
    assert (none.num_docs, none.num_types) == (0, 0)


@pytest.mark.parametrize("x", [[[1e300]], [[math.inf]], [[2**32 - 1, 0], [1, 0]],
                               [[4e9, 4e9, 4e9]]],
                         ids=["1e300", "inf", "column-total", "too-many-tokens"])
def test_counts_too_large_are_refused(x):
    with pytest.raises(ValueError):
        Corpus.from_dtm(x)
