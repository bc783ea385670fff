"""Co-occurrence counts and the coherence measures over them.

`score_word_lists` scores lists of topic words in reference documents with
one of the measures of ``korrin.metrics.coherence`` (see its documentation
for the formulas); the counts come from native code. `reference_documents`
checks raw texts or token lists. ``korrin.metrics`` and ``korrin.vis`` (the
report's coherence column) share them.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Final, cast

import numpy as np
import numpy.typing as npt

import _korrin
from _korrin import Corpus

if TYPE_CHECKING:
    from typing_extensions import Buffer

#: Added to joint probabilities before taking logarithms.
EPSILON: Final = 1e-12

FloatArray = npt.NDArray[np.float64]


def score_word_lists(
    word_lists: list[list[str]], documents: Any, measure: str, window: int, *,
    absent_is_nan: bool = False,
) -> FloatArray:
    """Scores of word lists; a topic with a word absent from the documents raises, or is NaN."""
    words, topic_ids = _index_words(word_lists)
    pairs = _topic_pairs(topic_ids, len(words))
    num_windows, word_counts, pair_counts = _count(documents, words, pairs, window,
                                                   absent_is_nan=absent_is_nan)
    absent = word_counts == 0
    if absent.any() and not absent_is_nan:
        raise _absent_error([words[i] for i in np.flatnonzero(absent)])
    scores = np.full(len(topic_ids), np.nan, dtype=np.float64)
    # Topics of one length are scored together, as (topics, n, n) arrays.
    lengths = np.asarray([len(ids) for ids in topic_ids])
    complete = np.asarray([not absent[ids].any() for ids in topic_ids], dtype=bool)
    for n in np.unique(lengths[complete]):
        members = np.flatnonzero((lengths == n) & complete)
        ids = np.asarray([topic_ids[t] for t in members], dtype=np.int64)
        joint = _joint_counts(ids, word_counts, pairs, pair_counts, len(words))
        single = word_counts[ids].astype(np.float64)
        scores[members] = _SCORERS[measure](joint, single, float(num_windows))
    return scores


def _absent_error(absent: list[str]) -> ValueError:
    shown = ", ".join(map(repr, absent[:5])) + (", ..." if len(absent) > 5 else "")
    plural = len(absent) > 1
    return ValueError(
        f"{len(absent)} topic word{'s' if plural else ''} never occur{'' if plural else 's'} "
        f"in the reference documents: {shown}"
    )


def _index_words(word_lists: list[list[str]]) -> tuple[list[str], list[list[int]]]:
    """The distinct words in first-seen order, and each topic as their indices."""
    index: dict[str, int] = {}
    topic_ids = []
    for t, words in enumerate(word_lists):
        if len(words) < 2:
            raise ValueError(f"topic {t} has {len(words)} word{'s' * (len(words) != 1)}; "
                             "coherence needs at least 2")
        if len(set(words)) != len(words):
            twice = next(w for w in words if words.count(w) > 1)
            raise ValueError(f"topic {t} lists {twice!r} twice")
        topic_ids.append([index.setdefault(w, len(index)) for w in words])
    return list(index), topic_ids


def _topic_pairs(topic_ids: list[list[int]], num_words: int) -> npt.NDArray[np.int64]:
    """Every unordered pair of two words of one topic, once, as sorted codes a * R + b (a < b)."""
    codes = []
    for ids in topic_ids:
        a = np.asarray(ids, dtype=np.int64)
        first, second = np.triu_indices(len(a), 1)
        low, high = np.minimum(a[first], a[second]), np.maximum(a[first], a[second])
        codes.append(low * num_words + high)
    return np.unique(np.concatenate(codes))


# ----------------------------------------------------------------------
# Counting


def _count(
    documents: Any, words: list[str], pair_codes: npt.NDArray[np.int64], window: int, *,
    absent_is_nan: bool = False,
) -> tuple[int, npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """(windows, windows per word, windows per pair) over the reference documents."""
    num_words = len(words)
    pairs = np.empty(2 * len(pair_codes), dtype=np.int64)
    pairs[0::2] = pair_codes // num_words
    pairs[1::2] = pair_codes % num_words
    if type(documents) is Corpus:
        column = {word: j for j, word in enumerate(documents.vocabulary)}
        unknown = [w for w in words if w not in column]
        if unknown and not absent_is_nan:
            raise _absent_error(unknown)
        if unknown:
            # Words outside the corpus are counted as texts would count them:
            # over the corpus's tokens, where they never occur.
            offsets, ids = (np.asarray(a) for a in _korrin._corpus_token_arrays(documents))
            vocabulary = documents.vocabulary
            token_lists = [[vocabulary[i] for i in ids[offsets[d] : offsets[d + 1]]]
                           for d in range(len(offsets) - 1)]
            result = _korrin._cooccurrence_counts_tokens(
                token_lists, words, _buffer(pairs), window)
        else:
            ids = np.asarray([column[w] for w in words], dtype=np.int64)
            result = _korrin._cooccurrence_counts(documents, _buffer(ids), _buffer(pairs), window)
    else:
        docs = reference_documents(documents)
        if isinstance(docs[0], str):
            result = _korrin._cooccurrence_counts_texts(docs, words, _buffer(pairs), window)
        else:
            result = _korrin._cooccurrence_counts_tokens(docs, words, _buffer(pairs), window)
    num_windows, word_counts, pair_counts = result
    return num_windows, np.asarray(word_counts), np.asarray(pair_counts)


def _buffer(array: npt.NDArray[Any]) -> Buffer:
    # NumPy arrays export the buffer protocol; NumPy's stubs declare it from
    # Python 3.12 only.
    return cast("Buffer", array)


def reference_documents(documents: Any) -> list[Any]:
    """Raw texts or token lists as a list, checked to be one kind or the other."""
    if isinstance(documents, (str, bytes)):
        raise TypeError(
            "the reference documents must be a korrin.Corpus or a sequence of texts or of "
            f"token lists, not a single {type(documents).__name__}"
        )
    try:
        docs = list(documents)
    except TypeError:
        raise TypeError(
            "the reference documents must be a korrin.Corpus or a sequence of texts or of "
            f"token lists, not {type(documents).__name__}"
        ) from None
    if not docs:
        raise ValueError("no reference documents given")
    if isinstance(docs[0], str):
        return docs  # the native call checks that every item is a str
    for d, doc in enumerate(docs):
        if isinstance(doc, (str, bytes)) or not isinstance(doc, Sequence | np.ndarray):
            raise TypeError(
                f"document {d} is a {type(doc).__name__}; give all documents as texts (str) "
                "or all as token lists"
            )
    return docs


def _joint_counts(
    ids: npt.NDArray[np.int64],
    word_counts: npt.NDArray[np.int64],
    pair_codes: npt.NDArray[np.int64],
    pair_counts: npt.NDArray[np.int64],
    num_words: int,
) -> FloatArray:
    """(topics, n, n) windows holding words i and j of each topic; i with itself: the word's."""
    low = np.minimum(ids[:, :, None], ids[:, None, :])
    high = np.maximum(ids[:, :, None], ids[:, None, :])
    slots = np.searchsorted(pair_codes, low * num_words + high)
    diagonal = low == high
    slots[diagonal] = 0
    joint = pair_counts[slots].astype(np.float64)
    joint[diagonal] = word_counts[low[diagonal]]
    return joint


# ----------------------------------------------------------------------
# The measures, on (topics, n, n) joint counts, (topics, n) word counts and
# the number of windows N.  Each returns one score per topic.


def _u_mass(joint: FloatArray, single: FloatArray, n: float) -> FloatArray:
    # Word i (ranked lower) given each word j ranked above it.
    i, j = np.tril_indices(joint.shape[1], -1)
    values = np.log(((joint[:, i, j] / n) + EPSILON) / (single[:, j] / n))
    return np.asarray(values.mean(axis=1), dtype=np.float64)


def _pmi(joint: FloatArray, single: FloatArray, n: float) -> tuple[FloatArray, FloatArray]:
    """PMI of every pair of a topic's words, and log(P(i, j) + eps)."""
    numerator = (joint / n) + EPSILON
    denominator = (single[:, :, None] / n) * (single[:, None, :] / n)
    return np.log(numerator / denominator), np.log(numerator)


def _off_diagonal_mean(values: FloatArray) -> FloatArray:
    i, j = np.nonzero(~np.eye(values.shape[1], dtype=bool))
    return np.asarray(values[:, i, j].mean(axis=1), dtype=np.float64)


def _c_uci(joint: FloatArray, single: FloatArray, n: float) -> FloatArray:
    return _off_diagonal_mean(_pmi(joint, single, n)[0])


def _npmi(joint: FloatArray, single: FloatArray, n: float) -> FloatArray:
    pmi, log_joint = _pmi(joint, single, n)
    return pmi / -log_joint


def _c_npmi(joint: FloatArray, single: FloatArray, n: float) -> FloatArray:
    return _off_diagonal_mean(_npmi(joint, single, n))


def _c_v(joint: FloatArray, single: FloatArray, n: float) -> FloatArray:
    # Word i's context vector is its NPMI with every word of the topic
    # (itself included); the topic's is the sum of them all.
    vectors = _npmi(joint, single, n)
    topic = vectors.sum(axis=1)
    dots = np.einsum("tij,tj->ti", vectors, topic)
    norms = np.sqrt(np.einsum("tij,tij->ti", vectors, vectors)) * np.sqrt(
        np.einsum("tj,tj->t", topic, topic)
    )[:, None]
    return np.asarray((dots / norms).mean(axis=1), dtype=np.float64)


_SCORERS = {"u_mass": _u_mass, "c_uci": _c_uci, "c_npmi": _c_npmi, "c_v": _c_v}
