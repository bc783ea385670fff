"""``korrin.label_topics``: phrases of the documents ranked as labels of each topic."""

from __future__ import annotations

import numbers
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import _korrin
from _korrin import Corpus

from ._params import InvalidParameterError
from ._topics import topic_words
from .stopwords import resolve as resolve_stop_words

__all__ = ["label_topics"]


def label_topics(
    model: Any,
    texts_or_corpus: Any,
    top_n: int = 3,
    *,
    vocabulary: Sequence[str] | None = None,
    n_words: int = 30,
    ngram_range: tuple[int, int] = (2, 3),
    min_df: int = 2,
    max_candidates: int = 1000,
    mu: float = 0.7,
    stop_words: Any = "english",
    token_pattern: str | None = None,
    delimiter: str | None = None,
) -> list[list[tuple[str, float]]]:
    """Label each topic with the phrases of the documents that fit it best.

    Candidate labels are the n-grams of the documents (adjacent tokens; a
    stopword may stand inside one but not at its ends), those found in at
    least `min_df` documents, at most `max_candidates` of them, the most
    frequent first. Each is scored for each topic by first-order relevance
    (Mei, Shen and Zhai, 2007): the expected pointwise mutual information,
    over the documents, between the label and the topic's words,

        score(l, t) = sum over the topic's n_words top words w of
                      p(w | t) * log((n(w, l) + 1) * N / ((n(w) + 1) * (n(l) + 1)))

    with N the number of documents and n(.) the number holding a word, a
    label, or both (add-one smoothed; a word no document holds adds
    nothing), less the discrimination term against the other topics,

        relevance(l, t) = score(l, t) - mu / (K - 1) * sum over topics u != t of score(l, u).

    Counting runs in native code.

    Parameters
    ----------
    model : korrin.LDA or korrin.TopicModel
        A fitted estimator or model.
    texts_or_corpus : korrin.Corpus, sequence of str or sequence of sequences of str
        The documents the labels come from: raw texts (split and lower-cased
        as ``Corpus.from_strings`` does, with `token_pattern`), token lists,
        or a corpus (its documents without the words it dropped). For a model
        trained on phrases, give the token lists with the phrases joined.
    top_n : int >= 1, default=3
        Labels per topic.
    vocabulary : sequence of str, optional
        The model's words, for an ``LDA`` fitted on a matrix without feature
        names.
    n_words : int >= 1, default=30
        A topic's most probable words the score sums over.
    ngram_range : (int, int), default=(2, 3)
        The fewest and most tokens of a label.
    min_df : int >= 1, default=2
        The fewest documents a label must occur in.
    max_candidates : int >= 1, default=1000
        The most candidate labels scored.
    mu : float, default=0.7
        Weight of the discrimination term; 0 scores each topic alone.
    stop_words : {"english"}, list of str, str, os.PathLike or None, default="english"
        Words a label may not start or end with (as for ``TextVectorizer``).
    token_pattern : str or None, default=None
        The token pattern for raw texts (RE2 syntax; None: korrin's default).
    delimiter : str or None, default=None
        The delimiter that joins the words of phrase tokens in the documents
        (that of the ``korrin.Phrases`` that joined them): in a label, such
        a token's words are shown apart, so "new_york city" reads "new york
        city".

    Returns
    -------
    labels : list of lists of (str, float)
        For each topic, its `top_n` labels (the tokens joined by a space)
        and their relevance, best first; fewer when there are fewer
        candidates.

    Examples
    --------
    >>> import korrin
    >>> texts = ["clone the git repository", "a new branch in the git repository",
    ...          "merge the branch and commit", "heat the olive oil", "garlic in olive oil",
    ...          "the sauce with garlic and pasta"] * 5
    >>> vectorizer = korrin.TextVectorizer()
    >>> X = vectorizer.fit_transform(texts)
    >>> lda = korrin.LDA(n_components=2, random_state=1).fit(X)
    >>> labels = korrin.label_topics(lda, texts, top_n=1,
    ...                              vocabulary=vectorizer.get_feature_names_out())
    >>> sorted(topic[0][0] for topic in labels)
    ['git repository', 'olive oil']
    """
    phi, model_words = topic_words(model, vocabulary)
    top_n = _positive_int("top_n", top_n)
    n_words = _positive_int("n_words", n_words)
    min_df = _positive_int("min_df", min_df)
    max_candidates = _positive_int("max_candidates", max_candidates)
    low, high = _ngram_range(ngram_range)
    if not isinstance(mu, numbers.Real) or isinstance(mu, bool) or not np.isfinite(mu):
        raise InvalidParameterError(f"mu must be a finite float, got {mu!r}")
    stops = [w.lower() for w in resolve_stop_words(stop_words, "label_topics") or ()]
    docs = _token_lists(texts_or_corpus, token_pattern)

    phi = phi / phi.sum(axis=1, keepdims=True)
    k = phi.shape[0]
    top = np.argsort(-phi, axis=1, kind="stable")[:, :n_words]
    words = np.unique(top)
    n_docs, labels, label_docs, word_docs, pair_docs = _korrin._label_counts(
        docs, [model_words[w] for w in words], stops, low, high, min_df, max_candidates
    )
    if not labels:
        return [[] for _ in range(k)]
    scores = relevance_scores(
        phi, top, words, n_docs, np.asarray(label_docs), np.asarray(word_docs),
        np.asarray(pair_docs).reshape(len(words), len(labels)), mu,
    )
    if delimiter:
        labels = [tuple(" ".join(part.split(delimiter)) for part in parts) for parts in labels]
    names = [" ".join(parts) for parts in labels]
    result = []
    for t in range(k):
        # Best first; ties by the candidates' order (most frequent first).
        order = np.argsort(-scores[t], kind="stable")[:top_n]
        result.append([(names[i], float(scores[t, i])) for i in order])
    return result


def relevance_scores(
    phi: npt.NDArray[np.float64],
    top: npt.NDArray[np.int64],
    words: npt.NDArray[np.int64],
    n_docs: int,
    label_docs: npt.NDArray[np.int64],
    word_docs: npt.NDArray[np.int64],
    pair_docs: npt.NDArray[np.int64],
    mu: float,
) -> npt.NDArray[np.float64]:
    """(topics, labels) first-order relevance from the document counts."""
    pmi = np.log(
        (pair_docs + 1.0) * float(n_docs)
        / ((word_docs[:, None] + 1.0) * (label_docs[None, :] + 1.0))
    )
    pmi[word_docs == 0, :] = 0.0
    k = phi.shape[0]
    weights = np.zeros((k, len(words)))
    for t in range(k):
        slots = np.searchsorted(words, top[t])
        weights[t, slots] = phi[t, top[t]]
    score: npt.NDArray[np.float64] = weights @ pmi
    if k > 1:
        score = score - mu / (k - 1) * (score.sum(axis=0, keepdims=True) - score)
    return score


def _positive_int(name: str, value: Any) -> int:
    if not isinstance(value, numbers.Integral) or isinstance(value, bool) or value < 1:
        raise InvalidParameterError(f"{name} must be an int >= 1, got {value!r}")
    return int(value)


def _ngram_range(value: Any) -> tuple[int, int]:
    try:
        low, high = value
    except (TypeError, ValueError):
        low = high = None
    if not all(isinstance(v, numbers.Integral) and not isinstance(v, bool)
               for v in (low, high)) or not 1 <= low <= high:
        raise InvalidParameterError(
            f"ngram_range must be two ints (min, max) with 1 <= min <= max, got {value!r}"
        )
    return int(low), int(high)


def _token_lists(documents: Any, token_pattern: str | None) -> Sequence[Sequence[str]]:
    from ._coherence import reference_documents

    if type(documents) is Corpus:
        offsets, ids = (np.asarray(a) for a in _korrin._corpus_token_arrays(documents))
        vocabulary = np.asarray(documents.vocabulary, dtype=object)
        return [vocabulary[ids[offsets[d]: offsets[d + 1]]].tolist()
                for d in range(len(offsets) - 1)]
    docs = reference_documents(documents)
    if isinstance(docs[0], str):
        tokens: list[list[str]] = _korrin._tokenize_texts(docs, token_pattern)
        return tokens
    return [list(doc) for doc in docs]
