"""Scorers for model selection: pass them to ``GridSearchCV(scoring=...)``.

``LDA.score`` is the log-likelihood of the rows it is given with mixtures
inferred from the same tokens; over a grid of topic counts it keeps rising
with K, so a search with it picks the largest K tried. The scorers here
judge each candidate on what it did not see:

- `heldout_likelihood_scorer`: held-out log-likelihood per token by document
  completion (``korrin.metrics.heldout_log_likelihood``) on the validation
  rows: half of each document's tokens infer its mixture, the other half is
  scored. Higher is better.
- `coherence_scorer`: the mean coherence of the topics' top words
  (``korrin.metrics.coherence``) in a reference corpus: the one given, else
  the validation texts when the estimator is a pipeline fed texts, else the
  validation count matrix itself for ``u_mass`` (it counts documents, which
  a count matrix has; the window measures need the texts' word order).

A scorer takes ``(estimator, X, y)`` as scikit-learn calls it, where the
estimator is a fitted ``korrin.LDA`` or a fitted ``Pipeline`` ending in one
(X then goes through the steps before it). Both are deterministic: the same
fitted model and rows give the same score.
"""

from __future__ import annotations

import operator
from collections.abc import Callable
from typing import Any

import numpy as np

__all__ = ["coherence_scorer", "heldout_likelihood_scorer"]

Scorer = Callable[..., float]


def heldout_likelihood_scorer(*, n_iter: int = 100, seed: int = 0) -> Scorer:
    """A scorer: held-out log-likelihood per token by document completion.

    Parameters
    ----------
    n_iter : int, default=100
        EM steps that infer each validation document's mixture from its
        first half.
    seed : int, default=0
        Seed of the split of each document into its two halves.

    Returns
    -------
    scorer : callable
        ``scorer(estimator, X, y=None)``: nats per scored token of X, higher
        is better (``exp(-score)`` is the held-out perplexity).

    Examples
    --------
    >>> import numpy as np, korrin
    >>> from korrin.scoring import heldout_likelihood_scorer
    >>> X = np.array([[3, 0, 1, 0], [0, 2, 0, 3], [2, 0, 2, 0], [0, 3, 0, 1]])
    >>> lda = korrin.LDA(n_components=2, max_iter=50, random_state=0).fit(X)
    >>> bool(heldout_likelihood_scorer()(lda, X) < 0)
    True
    """
    steps = _check_count("n_iter", n_iter)
    split_seed = _check_count("seed", seed)

    def heldout_likelihood(estimator: Any, X: Any, y: object = None) -> float:
        from .metrics import heldout_log_likelihood

        lda, _, counts = _parts(estimator, X)
        return heldout_log_likelihood(lda, counts, n_iter=steps, seed=split_seed)

    return heldout_likelihood


def coherence_scorer(
    *,
    measure: str = "u_mass",
    top_n: int = 10,
    window_size: int | None = None,
    reference: Any = None,
) -> Scorer:
    """A scorer: the mean coherence of the topics' top words.

    Parameters
    ----------
    measure : {"u_mass", "c_v", "c_uci", "c_npmi"}, default="u_mass"
        The coherence measure (see ``korrin.metrics``).
    top_n : int, default=10
        Words per topic.
    window_size : int or None, default=None
        Tokens per sliding window for the window measures (None: the
        measure's own).
    reference : korrin.Corpus, sequence of str or of token lists, optional
        The reference documents, for instance the whole corpus. None: the
        validation rows themselves, as texts when a pipeline is fed texts,
        or as the count matrix's documents for ``u_mass``, plus one document
        made of all the topics' top words: a word that a small validation
        fold lacks then scores low and finite (as with the ``+ 1`` of the
        original ``u_mass``) instead of failing the fold.

    Returns
    -------
    scorer : callable
        ``scorer(estimator, X, y=None)``: the mean over the topics, higher
        is more coherent.

    Raises
    ------
    ValueError
        From the scorer, when it must count windows in a count matrix (pass
        `reference` or use ``u_mass``), or for what ``metrics.coherence``
        refuses (a top word that occurs in no reference document: a
        validation fold too small to hold it, for which pass `reference`).
    """
    from .metrics import MEASURES

    if measure not in MEASURES:
        raise ValueError(f"measure must be one of {', '.join(map(repr, MEASURES))}; got {measure!r}")

    def coherence(estimator: Any, X: Any, y: object = None) -> float:
        from .metrics import coherence as topic_coherence

        lda, names, counts = _parts(estimator, X)
        words = lda.top_words(top_n, feature_names=names)
        documents = reference
        if documents is None:
            every_word = [w for topic in words for w in topic]
            if counts is not X and _are_texts(X):
                documents = list(X) + [" ".join(every_word)]
            elif measure == "u_mass":
                documents = _count_documents(lda, counts, names) + [every_word]
            else:
                raise ValueError(
                    f"coherence_scorer: {measure} counts words in sliding windows of the texts, "
                    "and a count matrix has no word order: pass reference=texts (or a Corpus), "
                    "fit a pipeline on the texts, or use measure='u_mass'"
                )
        scores = topic_coherence(
            words, documents, measure=measure, top_n=top_n, window_size=window_size
        )
        return float(np.mean(scores))

    return coherence


def _parts(estimator: Any, X: Any) -> tuple[Any, Any, Any]:
    """The LDA that ends `estimator`, its words when some step knows them, and
    X as that LDA's input."""
    from ._lda import LDA

    if isinstance(estimator, LDA):
        return estimator, None, X
    steps = getattr(estimator, "steps", None)
    if isinstance(steps, list) and steps and isinstance(steps[-1][1], LDA):
        head = estimator[:-1]
        lda = steps[-1][1]
        names = None
        if getattr(lda, "vocabulary_", None) is None and hasattr(head, "get_feature_names_out"):
            names = head.get_feature_names_out()
        return lda, names, head.transform(X)
    raise TypeError(
        "a korrin scorer takes a fitted korrin.LDA or a Pipeline ending in one; got "
        f"{type(estimator).__name__}"
    )


def _are_texts(X: Any) -> bool:
    if isinstance(X, (str, bytes)):
        return False
    try:
        first = next(iter(X))
    except (TypeError, StopIteration):
        return False
    return isinstance(first, str)


def _count_documents(lda: Any, counts: Any, names: Any) -> list[list[str]]:
    """Each row of a count matrix as the list of the words it holds (in the
    words top_words gives: the model's vocabulary, `names`, or the feature
    indices as strings)."""
    if names is not None:
        words = [str(w) for w in names]
    elif lda.vocabulary_ is not None:
        words = list(lda.vocabulary_)
    else:
        words = [str(i) for i in range(lda.n_features_in_)]
    csr = lda._counts_of(counts, "coherence_scorer")
    indptr = np.asarray(csr.indptr)
    indices = np.asarray(csr.indices)
    present = np.asarray(csr.data) > 0
    return [
        [words[i] for i in indices[indptr[r] : indptr[r + 1]][present[indptr[r] : indptr[r + 1]]]]
        for r in range(csr.n_rows)
    ]


def _check_count(name: str, value: Any) -> int:
    number = operator.index(value)
    if number < 0:
        raise ValueError(f"{name} must be >= 0, got {number}")
    return number
