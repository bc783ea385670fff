"""Judging topics: coherence of the top words, and held-out likelihood.

``coherence`` scores each topic's most probable words by how they occur
together in reference documents, with the four measures topic-model users
know (Mimno et al. 2011; Newman et al. 2010; Bouma 2009; Röder, Both and
Hinneburg 2015):

- ``u_mass``: document co-occurrence; each word paired with every word ranked
  above it, ``log((P(a, b) + eps) / P(b))`` for b ranked above a; the mean.
- ``c_uci``: sliding windows of 10 tokens; all pairs; the mean PMI.
- ``c_npmi``: sliding windows of 10 tokens; all pairs; the mean NPMI.
- ``c_v``: sliding windows of 110 tokens; each word's vector of NPMI with
  every word of the topic (itself included) against the sum of those
  vectors; the mean cosine.

with ``PMI(a, b) = log((P(a, b) + eps) / (P(a) P(b)))``,
``NPMI(a, b) = PMI(a, b) / -log(P(a, b) + eps)`` and ``eps = 1e-12``. P(a) is
the share of windows (documents for ``u_mass``) that contain a, P(a, b) the
share that contain both. A document of n tokens has the n - s + 1 windows of
s consecutive tokens, or one window, itself, when n <= s; every window
counts, also one without any topic word, and a word counts once in each
window it occurs in. The counts are exact and computed in native code.

``heldout_log_likelihood`` measures how well a model predicts documents it
was not trained on, by document completion (Wallach et al. 2009): the topic
mixture of each document is inferred from half of its tokens, and the other
half is scored.
"""

from __future__ import annotations

import numbers
import operator
import os
from collections.abc import Sequence
from typing import Any, Final

import numpy as np
import numpy.typing as npt

from _korrin import Corpus, TopicModel

from ._coherence import EPSILON, score_word_lists

__all__ = ["EPSILON", "MEASURES", "coherence", "heldout_log_likelihood"]

#: The measures and their default window size (None: whole documents).
MEASURES: Final[dict[str, int | None]] = {"u_mass": None, "c_uci": 10, "c_npmi": 10, "c_v": 110}

FloatArray = npt.NDArray[np.float64]


def coherence(
    topics: Any,
    texts_or_corpus: Any,
    *,
    measure: str = "c_v",
    top_n: int = 10,
    window_size: int | None = None,
) -> FloatArray:
    """Coherence of each topic's top words in reference documents.

    Parameters
    ----------
    topics : korrin.LDA, korrin.TopicModel or sequence of sequences of str
        A fitted estimator or model (its `top_n` most probable words per
        topic, most probable first), or the topics' words, best first; each
        list is cut to its first `top_n` words. Words are compared with the
        reference tokens exactly (the tokens of raw texts are lower-cased).
    texts_or_corpus : korrin.Corpus, sequence of str or sequence of sequences of str
        The reference documents: a ``Corpus`` (its documents as built, after
        stopwords and pruning), raw texts (tokenised and lower-cased with the
        default pattern, as ``Corpus.from_strings`` does, with nothing
        removed), or documents already split into tokens.
    measure : {"c_v", "u_mass", "c_uci", "c_npmi"}, default="c_v"
        The coherence measure (see the module documentation).
    top_n : int, default=10
        Words per topic.
    window_size : int or None, default=None
        Tokens per sliding window: None for the measure's own (110 for
        ``c_v``, 10 for ``c_uci`` and ``c_npmi``). ``u_mass`` counts whole
        documents and takes no window size.

    Returns
    -------
    scores : ndarray of shape (n_topics,), float64
        One score per topic; their mean is the model's score. Higher is
        more coherent (``u_mass`` and ``c_uci`` are unbounded, ``c_npmi`` lies
        in [-1, 1], ``c_v`` is usually in [0, 1]).

    Raises
    ------
    ValueError
        For an unknown measure, a bad `top_n` or `window_size`, a topic with
        fewer than two words or a word listed twice, no reference documents,
        or a topic word that occurs in none of them.
    TypeError
        For topics or documents of the wrong type.

    Examples
    --------
    Words that always occur together score 0 with ``u_mass``; words that
    never do, log(eps / P(b)):

    >>> from korrin import metrics
    >>> texts = ["cats chase mice", "dogs chase cats", "stocks fell", "stocks and bonds fell"]
    >>> topics = [["cats", "chase"], ["stocks", "fell"], ["cats", "stocks"]]
    >>> metrics.coherence(topics, texts, measure="u_mass").round(3)
    array([  0.   ,   0.   , -26.938])
    """
    if measure not in MEASURES:
        raise ValueError(f"measure must be one of {', '.join(map(repr, MEASURES))}; got {measure!r}")
    count = _check_top_n(top_n)
    window = _window(measure, window_size)
    return score_word_lists(_topic_words(topics, count), texts_or_corpus, measure, window)


# ----------------------------------------------------------------------
# Topic words


def _check_top_n(top_n: Any) -> int:
    if not isinstance(top_n, numbers.Integral) or isinstance(top_n, bool):
        raise TypeError(f"top_n must be an int, not {type(top_n).__name__}")
    if top_n < 2:
        raise ValueError(f"top_n must be at least 2, got {top_n}")
    return int(top_n)


def _window(measure: str, window_size: Any) -> int:
    """The window size for the core: 0 means whole documents."""
    default = MEASURES[measure]
    if default is None:
        if window_size is not None:
            raise ValueError(
                f"{measure} counts whole documents; window_size must be None, got {window_size!r}"
            )
        return 0
    if window_size is None:
        return default
    if not isinstance(window_size, numbers.Integral) or isinstance(window_size, bool):
        raise TypeError(f"window_size must be an int or None, not {type(window_size).__name__}")
    if not 1 <= int(window_size) < 2**64:
        raise ValueError(f"window_size must be in [1, 2**64), got {window_size}")
    return int(window_size)


def _topic_words(topics: Any, top_n: int) -> list[list[str]]:
    from ._lda import LDA

    if isinstance(topics, LDA):
        if getattr(topics, "vocabulary_", None) is None:
            if not topics.__sklearn_is_fitted__():
                raise ValueError("the LDA estimator is not fitted")
            raise ValueError(
                "the LDA estimator has no vocabulary (it was fitted on a matrix without "
                "feature names); pass its words instead, for instance "
                "lda.top_words(10, feature_names=vectorizer.get_feature_names_out()), or fit it "
                "after a TextVectorizer set to pandas output "
                "(pipeline.set_output(transform='pandas')) so that it keeps them"
            )
        return topics.top_words(top_n)
    if type(topics) is TopicModel:
        return topics.top_words(top_n)
    if isinstance(topics, (str, bytes)) or not isinstance(topics, Sequence | np.ndarray):
        raise TypeError(
            "topics must be a fitted korrin.LDA, a korrin.TopicModel or a sequence of word "
            f"lists, not {type(topics).__name__}"
        )
    lists: list[list[str]] = []
    for t, topic in enumerate(topics):
        if isinstance(topic, (str, bytes)) or not isinstance(topic, Sequence | np.ndarray):
            raise TypeError(f"topic {t} must be a sequence of str, not {type(topic).__name__}")
        words = list(topic)[:top_n]
        for word in words:
            if not isinstance(word, str):
                raise TypeError(f"topic {t} holds a {type(word).__name__}, not a str: {word!r}")
        lists.append(words)
    if not lists:
        raise ValueError("no topics given")
    return lists




# ----------------------------------------------------------------------
# Held-out likelihood


def heldout_log_likelihood(
    model: Any, X: Any, *, n_iter: int = 100, seed: int = 0
) -> float:
    """Held-out log-likelihood per token by document completion.

    Each document's tokens are put in a random order (from `seed`); the
    first half (rounded down) is used to infer the document's topic mixture
    theta with the topic-word probabilities phi held fixed, and the second
    half is scored: the result is the mean over the scored tokens of
    ``log(sum_k theta[k] * phi[k, w])``. Theta is the fixed point of `n_iter`
    EM steps from the uniform mixture under a symmetric Dirichlet prior whose
    weights total 1: ``theta <- theta * (r @ phi.T) + 1 / K``, normalised,
    with ``r`` the fold-in counts divided by the current mixture's
    probabilities. Documents with fewer than two tokens are skipped.

    Unlike ``LDA.score``, which scores the same tokens its mixtures were
    inferred from, no scored token informs the mixture it is scored with, so
    models of different sizes compare fairly: higher is better, and
    ``exp(-value)`` is the held-out perplexity.

    Parameters
    ----------
    model : korrin.LDA, korrin.TopicModel or array of shape (n_topics, n_features)
        A fitted estimator or model, or a topic-word matrix (rows are
        clipped at 1e-300 and renormalised), for instance another library's.
    X : {sparse matrix, array-like, DataFrame, korrin.Corpus} of shape (n_docs, n_features)
        Held-out word counts over the model's features (a ``Corpus`` is
        matched to a model's vocabulary word by word; unknown words are
        dropped). Counts are whole numbers, as for ``LDA.fit``.
    n_iter : int, default=100
        EM steps of the fold-in.
    seed : int, default=0
        Seed of the split of each document into its two halves.

    Returns
    -------
    log_likelihood : float
        Nats per scored token.

    Raises
    ------
    ValueError
        If X does not match the model's features, or no document has two
        tokens.
    """
    from ._counts import check_counts, corpus_counts, integer_counts
    from ._lda import LDA

    steps = operator.index(n_iter)
    if steps < 0:
        raise ValueError(f"n_iter must be >= 0, got {steps}")
    caller = "heldout_log_likelihood"
    if isinstance(model, LDA):
        counts = model._counts_of(X, caller)
        phi = np.asarray(model.components_, dtype=np.float64)
    elif type(model) is TopicModel:
        phi = np.asarray(model._word_topic_view()).T
        if type(X) is Corpus:
            counts = corpus_counts(X, model)
        else:
            counts = check_counts(X, caller=caller, estimator=caller)
    else:
        phi = np.asarray(model, dtype=np.float64)
        if phi.ndim != 2 or phi.shape[0] < 1 or phi.shape[1] < 1:
            raise ValueError(
                f"model must be a fitted LDA, a TopicModel or a 2-D topic-word matrix; got an "
                f"array of shape {phi.shape}"
            )
        counts = check_counts(X, caller=caller, estimator=caller)
    if counts.n_features != phi.shape[1]:
        raise ValueError(
            f"X has {counts.n_features} features, but the model has {phi.shape[1]} words"
        )
    # One array element per token below: bounded by the core's token limits,
    # then by what the split's arrays need.
    indptr, indices, data = integer_counts(counts, bounded=True)
    tokens = int(np.asarray(data).sum(dtype=np.uint64))
    if tokens * _BYTES_PER_TOKEN > _memory_budget():
        raise ValueError(
            f"X holds {tokens} tokens, more than the {_memory_budget() // _BYTES_PER_TOKEN} "
            "whose document completion fits in memory"
        )
    fold, score = _split_halves(np.asarray(indptr), np.asarray(indices), np.asarray(data), seed)
    if len(score[1]) == 0:
        raise ValueError("X holds no document with at least two tokens to complete")
    return _completion(phi, fold, score, steps)


_Tokens = tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]  # (document of token, word)

# Bytes per token of _split_halves at its peak: document, word, random key
# and order (8 bytes each), position and masks, with their copies.
_BYTES_PER_TOKEN = 64


def _memory_budget() -> int:
    """Half the machine's physical memory, as the core budgets it."""
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2
    except (ValueError, OSError, AttributeError):
        return 2**34


def _split_halves(
    indptr: npt.NDArray[Any], indices: npt.NDArray[Any], data: npt.NDArray[Any], seed: int
) -> tuple[_Tokens, _Tokens]:
    """Each document's tokens in a random order, cut into its two halves."""
    rows = np.repeat(np.arange(len(indptr) - 1, dtype=np.int64), np.diff(indptr))
    doc = np.repeat(rows, data)
    word = np.repeat(np.asarray(indices, dtype=np.int64), data)
    keys = np.random.default_rng(seed).random(len(word))
    order = np.lexsort((keys, doc))
    doc, word = doc[order], word[order]
    lengths = np.bincount(doc, minlength=len(indptr) - 1)
    starts = np.concatenate(([0], np.cumsum(lengths)[:-1]))
    position = np.arange(len(doc)) - starts[doc]
    usable = lengths[doc] >= 2
    first = usable & (position < lengths[doc] // 2)
    second = usable & ~first
    return (doc[first], word[first]), (doc[second], word[second])


def _completion(phi: FloatArray, fold: _Tokens, score: _Tokens, n_iter: int) -> float:
    import scipy.sparse as sp  # type: ignore[import-untyped, unused-ignore]

    k, v = phi.shape
    phi = np.maximum(phi, 1e-300)
    phi = phi / phi.sum(axis=1, keepdims=True)
    phi_t = np.ascontiguousarray(phi.T)
    # Documents renumbered 0..D-1 among those scored.
    docs, doc_index = np.unique(score[0], return_inverse=True)
    fold_doc = np.searchsorted(docs, fold[0])
    x = sp.csr_array(
        (np.ones(len(fold_doc)), (fold_doc, fold[1])), shape=(len(docs), v)
    )
    x.sum_duplicates()
    rows = np.repeat(np.arange(len(docs)), np.diff(x.indptr))
    prior = 1.0 / k
    theta = np.full((len(docs), k), 1.0 / k)
    for _ in range(n_iter):
        mix = _mixture(theta, phi_t, rows, x.indices)
        r = sp.csr_array((x.data / mix, x.indices, x.indptr), shape=x.shape)
        theta = theta * (r @ phi_t) + prior
        theta /= theta.sum(axis=1, keepdims=True)
    mix = _mixture(theta, phi_t, doc_index.ravel(), score[1])
    return float(np.log(mix).sum() / len(mix))


# (non-zeros x K) scratch values per chunk of _mixture.
_CHUNK = 1 << 22


def _mixture(
    theta: FloatArray, phi_t: FloatArray, rows: npt.NDArray[Any], cols: npt.NDArray[Any]
) -> FloatArray:
    """sum_k theta[rows, k] * phi[k, cols] for every (row, col), in bounded chunks."""
    out = np.empty(len(rows))
    step = max(1, _CHUNK // theta.shape[1])
    for s in range(0, len(rows), step):
        r, c = rows[s : s + step], cols[s : s + step]
        out[s : s + step] = np.einsum("ij,ij->i", theta[r], phi_t[c])
    return out
