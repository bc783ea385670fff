"""Looking at topics: a self-contained HTML report, and pyLDAvis's inputs.

``report`` writes one HTML file that opens in any browser without network
access (inline SVG, CSS and script): the topics' prevalence, an intertopic
distance map, each topic's words ranked by relevance with a slider for
lambda, its coherence, and the documents that use it most.

Relevance (Sievert and Shirley 2014) ranks a topic's words between their
probability in the topic and their lift::

    relevance(w | k) = lambda * log p(w | k) + (1 - lambda) * log(p(w | k) / p(w))

with p(w) a word's share of the reference documents' tokens: lambda = 1 ranks
by probability, lambda = 0 by how much more likely the word is in the topic
than overall. The distance map places the topics by classical
multidimensional scaling of the Jensen-Shannon divergences between their
word distributions; circle areas follow prevalence.

``pyldavis_data`` gives the arguments of ``pyLDAvis.prepare`` as NumPy arrays.
"""

from __future__ import annotations

import html
import itertools
import json
import os
import re
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import Any, Final

import numpy as np
import numpy.typing as npt

import _korrin
from _korrin import Corpus, TopicModel, _write_file

from ._topics import topic_words

__all__ = ["pyldavis_data", "report"]

FloatArray = npt.NDArray[np.float64]

#: Words shown per topic in the report.
REPORT_WORDS: Final = 30
#: Example documents shown per topic.
REPORT_DOCUMENTS: Final = 3
# Lambda values over which a topic's candidate words are collected: every
# word that is among the REPORT_WORDS most relevant for one of them.
_LAMBDAS = np.linspace(0.0, 1.0, 101)
# Sweeps per document when a TopicModel infers the reference documents.
_INFER_ITER = 50
# Characters of a document shown as its example text.
_SNIPPET = 320


@dataclass
class _Reference:
    """Reference documents as counts over a model's vocabulary."""

    indptr: npt.NDArray[np.int64]
    indices: npt.NDArray[np.int64]
    data: npt.NDArray[np.int64]
    n_features: int
    text_of: Callable[[int], str] | None  # what an example shows of a document


@dataclass
class _Model:
    """What the report needs of an estimator or model."""

    phi: FloatArray  # (K, V) topic-word probabilities
    vocabulary: list[str]
    infer: Any  # (indptr, indices, data) -> (D, K) topic mixtures


def pyldavis_data(model: Any, corpus: Any, *, vocabulary: Sequence[str] | None = None) -> dict[str, Any]:
    """The arguments of ``pyLDAvis.prepare`` for a model and its documents.

    ``pyLDAvis.prepare(**korrin.vis.pyldavis_data(lda, texts))`` shows the
    model in pyLDAvis.

    Parameters
    ----------
    model : korrin.LDA or korrin.TopicModel
        A fitted estimator or model.
    corpus : korrin.Corpus, sequence of str, sequence of sequences of str, or count matrix
        The documents: a ``Corpus`` (matched to the model's vocabulary word by
        word), raw texts (tokenised with the default pattern and counted
        over the model's vocabulary), token lists, or a count matrix over the
        model's features (sparse or dense). Words the model does not know
        are left out.
    vocabulary : sequence of str, optional
        The model's words, for an ``LDA`` fitted on a matrix without feature
        names (``vectorizer.get_feature_names_out()``).

    Returns
    -------
    data : dict
        ``topic_term_dists`` (K, V) float64, rows sum to 1;
        ``doc_topic_dists`` (D, K) float64, the documents' topic mixtures
        (inferred with the model's own inference; a document without known
        words gets the prior mean); ``doc_lengths`` (D,) int64, the
        documents' tokens over the model's vocabulary; ``vocab`` (V,) object
        array of str; ``term_frequency`` (V,) int64, each word's count in the
        documents.
    """
    fitted = _model(model, vocabulary)
    reference = _reference(corpus, fitted.vocabulary, allow_matrix=True)
    theta = fitted.infer(reference.indptr, reference.indices, reference.data)
    return {
        "topic_term_dists": np.ascontiguousarray(fitted.phi, dtype=np.float64),
        "doc_topic_dists": np.ascontiguousarray(theta, dtype=np.float64),
        "doc_lengths": _row_sums(reference),
        "vocab": np.asarray(fitted.vocabulary, dtype=object),
        "term_frequency": np.bincount(
            reference.indices, weights=reference.data, minlength=reference.n_features
        ).astype(np.int64),
    }


def report(
    model: Any,
    texts_or_corpus: Any,
    path: str | os.PathLike[str],
    *,
    vocabulary: Sequence[str] | None = None,
    title: str = "Topics",
    labels: int = 3,
) -> Path:
    """Write a self-contained HTML report of a topic model.

    The page needs no network access: the charts are inline SVG, styled and
    driven by inline CSS and script. It shows

    - the topics in a table: prevalence (share of the documents' tokens),
      ``c_v`` coherence, labels (see `korrin.label_topics`) and the top words;
    - an intertopic distance map: the topics placed by classical
      multidimensional scaling of the Jensen-Shannon divergences between
      their word distributions, circle areas following prevalence;
    - for the selected topic, its 30 most relevant words for a lambda set
      with a slider, each with its estimated count in the topic beside its
      count in all documents, and the documents that use the topic most.

    Click a topic (circle or row) to select it. The address may carry the
    selection: ``report.html#topic=3&lambda=0.6``.

    Parameters
    ----------
    model : korrin.LDA or korrin.TopicModel
        A fitted estimator or model.
    texts_or_corpus : korrin.Corpus, sequence of str or sequence of sequences of str
        The reference documents: for prevalence, word frequencies, coherence
        and the examples (see `korrin.metrics.coherence` for the forms).
    path : str or os.PathLike
        The file to write (replaced if it exists).
    vocabulary : sequence of str, optional
        The model's words, for an ``LDA`` fitted on a matrix without feature
        names.
    title : str, default="Topics"
        The page's title.
    labels : int >= 0, default=3
        Labels shown beside each topic, phrases of the documents found by
        ``korrin.label_topics`` with its defaults; 0 for none.

    Returns
    -------
    path : pathlib.Path
        The file written.
    """
    from ._coherence import reference_documents, score_word_lists

    fitted = _model(model, vocabulary)
    documents = texts_or_corpus
    if type(documents) is not Corpus and not _is_matrix(documents):
        documents = reference_documents(documents)  # read once: it may be an iterator
    reference = _reference(documents, fitted.vocabulary, allow_matrix=False)
    theta = fitted.infer(reference.indptr, reference.indices, reference.data)
    doc_lengths = _row_sums(reference)
    term_frequency = np.bincount(
        reference.indices, weights=reference.data, minlength=reference.n_features
    ).astype(np.float64)
    top_words = [[fitted.vocabulary[j] for j in row] for row in _top(fitted.phi, 10)]
    # A topic whose top words do not all occur in the documents has no score.
    scores = score_word_lists(top_words, documents, "c_v", 110, absent_is_nan=True)
    data = _report_data(fitted, theta, doc_lengths, term_frequency, scores, reference.text_of)
    data["title"] = title
    if not isinstance(labels, int) or isinstance(labels, bool) or labels < 0:
        raise ValueError(f"labels must be an int >= 0, got {labels!r}")
    if labels:
        from ._labels import label_topics

        found = label_topics(model, documents, labels, vocabulary=fitted.vocabulary)
        for topic, topic_labels in zip(data["topics"], found):
            topic["labels"] = [label for label, _ in topic_labels]
    page = _render(data)
    target = Path(path)
    # The core's atomic writer: a failed write (a full disk, Ctrl-C) leaves
    # an existing report as it was.
    _write_file(target, [page.encode("utf-8")])
    return target


# ----------------------------------------------------------------------
# Models and documents


def _model(model: Any, vocabulary: Sequence[str] | None) -> _Model:
    from ._lda import LDA

    phi, words = topic_words(model, vocabulary)
    if isinstance(model, LDA):
        lda = model

        def infer_lda(indptr: Any, indices: Any, data: Any) -> FloatArray:
            # transform's own sampler and seed, on counts already matched to
            # the estimator's columns.
            counts = _as_counts(indptr, indices, data, lda.n_features_in_)
            return np.asarray(lda._infer(counts))

        return _Model(phi, words, infer_lda)
    topic_model = model

    def infer_model(indptr: Any, indices: Any, data: Any) -> FloatArray:
        return np.asarray(topic_model._infer_csr_fast(indptr, indices, data, _INFER_ITER, 0))

    return _Model(phi, words, infer_model)


def _as_counts(indptr: Any, indices: Any, data: Any, n_features: int) -> Any:
    from ._counts import CsrCounts

    return CsrCounts(indptr, indices, data, len(indptr) - 1, n_features, None)


def _reference(documents: Any, vocabulary: list[str], *, allow_matrix: bool) -> _Reference:
    """Documents as CSR counts over the vocabulary, with their example texts."""
    v = len(vocabulary)
    if type(documents) is Corpus:
        from ._counts import to_csr

        matrix = to_csr(documents)
        column = {word: j for j, word in enumerate(vocabulary)}
        target = np.asarray([column.get(w, -1) for w in documents.vocabulary], dtype=np.int64)
        offsets, ids = (np.asarray(a) for a in _korrin._corpus_token_arrays(documents))
        names = documents.doc_names
        words = documents.vocabulary

        def corpus_text(d: int) -> str:
            tokens = ids[offsets[d] : min(offsets[d + 1], offsets[d] + 80)]
            return f"{names[d]}: " + " ".join(words[i] for i in tokens)

        return _csr_of(matrix.indptr, target[matrix.indices], matrix.data, v, corpus_text)
    from ._coherence import reference_documents

    if _is_matrix(documents):
        if not allow_matrix:
            raise TypeError(
                "the report needs the documents' text (a Corpus, texts or token lists) for "
                "coherence and examples, not a count matrix"
            )
        from ._counts import check_counts, integer_counts

        counts = check_counts(documents, caller="pyldavis_data", estimator="pyldavis_data")
        if counts.n_features != v:
            raise ValueError(
                f"the count matrix has {counts.n_features} columns, but the model has {v} words"
            )
        indptr, indices, data = integer_counts(counts)
        return _Reference(
            np.asarray(indptr, dtype=np.int64), np.asarray(indices, dtype=np.int64),
            np.asarray(data, dtype=np.int64), v, None,
        )
    docs = reference_documents(documents)
    if isinstance(docs[0], str):
        indptr, indices, data = (np.asarray(a) for a in _korrin._count_texts(docs, vocabulary))
        return _Reference(
            indptr.astype(np.int64), indices.astype(np.int64), data.astype(np.int64), v,
            lambda d: str(docs[d]),
        )
    column = {word: j for j, word in enumerate(vocabulary)}
    lengths = np.asarray([len(d) for d in docs], dtype=np.int64)
    cols = np.asarray([column.get(t, -1) for t in itertools.chain.from_iterable(docs)],
                      dtype=np.int64)
    indptr = np.zeros(len(docs) + 1, dtype=np.int64)
    np.cumsum(lengths, out=indptr[1:])
    return _csr_of(indptr, cols, np.ones(len(cols), dtype=np.int64), v,
                   lambda d: " ".join(map(str, docs[d][:80])))


def _csr_of(
    indptr: Any, cols: npt.NDArray[np.int64], data: Any, v: int, text_of: Callable[[int], str]
) -> _Reference:
    """Canonical CSR from rows given by indptr and (maybe unsorted, repeated, -1) columns."""
    import scipy.sparse as sp  # type: ignore[import-untyped, unused-ignore]

    indptr = np.asarray(indptr, dtype=np.int64)
    rows = np.repeat(np.arange(len(indptr) - 1, dtype=np.int64), np.diff(indptr))
    keep = cols >= 0
    matrix = sp.csr_array(
        (np.asarray(data, dtype=np.int64)[keep], (rows[keep], cols[keep])),
        shape=(len(indptr) - 1, v),
    )
    matrix.sum_duplicates()
    return _Reference(
        np.asarray(matrix.indptr, dtype=np.int64), np.asarray(matrix.indices, dtype=np.int64),
        np.asarray(matrix.data, dtype=np.int64), v, text_of,
    )


def _is_matrix(documents: Any) -> bool:
    import scipy.sparse as sp  # type: ignore[import-untyped, unused-ignore]

    if sp.issparse(documents):
        return True
    if isinstance(documents, np.ndarray):
        return documents.ndim == 2 and documents.dtype.kind in "biuf"
    return type(documents).__name__ == "DataFrame"


def _row_sums(reference: _Reference) -> npt.NDArray[np.int64]:
    rows = np.repeat(np.arange(len(reference.indptr) - 1), np.diff(reference.indptr))
    return np.bincount(rows, weights=reference.data, minlength=len(reference.indptr) - 1).astype(
        np.int64
    )


def _top(matrix: FloatArray, n: int) -> npt.NDArray[Any]:
    """Column indices of each row's n largest entries, largest first, ties by column."""
    return np.argsort(-matrix, axis=1, kind="stable")[:, :n]


# ----------------------------------------------------------------------
# The report's numbers


def _jensen_shannon(p: FloatArray) -> FloatArray:
    """Jensen-Shannon divergences (natural log) between the rows of p."""
    k = p.shape[0]
    out = np.zeros((k, k))
    with np.errstate(divide="ignore", invalid="ignore"):
        log_p = np.where(p > 0, np.log(p), 0.0)
        for a in range(k):
            m = 0.5 * (p[a] + p)
            log_m = np.where(m > 0, np.log(m), 0.0)
            kl_a = np.sum(np.where(p[a] > 0, p[a] * (log_p[a] - log_m), 0.0), axis=1)
            kl_b = np.sum(np.where(p > 0, p * (log_p - log_m), 0.0), axis=1)
            out[a] = 0.5 * (kl_a + kl_b)
    return np.maximum(out, out.T)


def _classical_mds(distances: FloatArray, dimensions: int = 2) -> FloatArray:
    """Points whose Euclidean distances best match a distance matrix (Torgerson's scaling).

    Double-centres the squared distances and takes the top eigenvectors,
    scaled by the square roots of their eigenvalues (negative ones count as
    zero). Each axis's sign is fixed so that its largest coordinate in
    magnitude is positive.
    """
    k = distances.shape[0]
    centring = np.eye(k) - np.full((k, k), 1.0 / k)
    b = -0.5 * centring @ (distances**2) @ centring
    values, vectors = np.linalg.eigh(b)
    order = np.argsort(values)[::-1][:dimensions]
    points = vectors[:, order] * np.sqrt(np.maximum(values[order], 0.0))
    if points.shape[1] < dimensions:
        points = np.hstack([points, np.zeros((k, dimensions - points.shape[1]))])
    for axis in range(dimensions):
        column = points[:, axis]
        if column[np.argmax(np.abs(column))] < 0:
            points[:, axis] = -column
    return np.asarray(points, dtype=np.float64)


def _report_data(
    fitted: _Model,
    theta: FloatArray,
    doc_lengths: npt.NDArray[np.int64],
    term_frequency: FloatArray,
    scores: FloatArray,
    text_of: Callable[[int], str] | None,
) -> dict[str, Any]:
    phi = fitted.phi
    k = phi.shape[0]
    topic_tokens = theta.T @ doc_lengths.astype(np.float64)
    total_tokens = float(doc_lengths.sum())
    prevalence = topic_tokens / total_tokens if total_tokens > 0 else np.full(k, 1.0 / k)
    p_word = term_frequency / max(float(term_frequency.sum()), 1.0)
    seen = p_word > 0
    with np.errstate(divide="ignore"):
        log_phi = np.log(phi)
        log_lift = np.where(seen, log_phi - np.log(np.where(seen, p_word, 1.0)), -np.inf)
    points = _classical_mds(_jensen_shannon(phi))
    candidates = [_candidates(log_phi[t], log_lift[t], seen) for t in range(k)]
    # The page's word list, in vocabulary order: ties in relevance fall to
    # the earlier word, as they do here.
    listed = np.unique(np.concatenate(candidates))
    topics = []
    for t in range(k):
        words = candidates[t]
        order = np.argsort(-theta[:, t], kind="stable")
        examples = [int(d) for d in order[doc_lengths[order] > 0][:REPORT_DOCUMENTS]]
        topics.append({
            "prevalence": float(prevalence[t]),
            "coherence": None if np.isnan(scores[t]) else float(scores[t]),
            "x": float(points[t, 0]),
            "y": float(points[t, 1]),
            "top": [fitted.vocabulary[j] for j in _top(phi[t : t + 1], 10)[0]],
            "words": np.searchsorted(listed, words).tolist(),
            "logphi": log_phi[t, words].tolist(),
            "lift": log_lift[t, words].tolist(),
            "count": np.round(phi[t, words] * topic_tokens[t], 2).tolist(),
            "docs": [
                {
                    "share": round(float(theta[d, t]), 4),
                    "text": _snippet(text_of(d)) if text_of is not None else f"document {d}",
                }
                for d in examples
            ],
        })
    return {
        "topics": topics,
        "vocab": [fitted.vocabulary[j] for j in listed],
        "frequency": [int(term_frequency[j]) for j in listed],
        "tokens": int(total_tokens),
        "documents": len(doc_lengths),
        "mean_coherence": None if np.isnan(scores).all() else float(np.nanmean(scores)),
    }


def _candidates(
    log_phi: FloatArray, log_lift: FloatArray, seen: npt.NDArray[np.bool_]
) -> npt.NDArray[np.int64]:
    """Words among a topic's REPORT_WORDS most relevant for some lambda in [0, 1]."""
    words = np.flatnonzero(seen).astype(np.int64)
    if len(words) <= REPORT_WORDS:
        return words
    chosen = np.zeros(len(words), dtype=bool)
    for lam in _LAMBDAS:
        relevance = lam * log_phi[words] + (1.0 - lam) * log_lift[words]
        # Every word at least as relevant as the REPORT_WORDS-th, ties included.
        threshold = np.partition(relevance, len(words) - REPORT_WORDS)[len(words) - REPORT_WORDS]
        chosen |= relevance >= threshold
    return words[chosen]


def _snippet(text: str) -> str:
    text = " ".join(text.split())
    return text if len(text) <= _SNIPPET else text[: _SNIPPET - 1].rstrip() + "\u2026"


_PLACEHOLDER = re.compile(r"\{\{(title|data)\}\}")


def _render(data: dict[str, Any]) -> str:
    template = resources.files("korrin").joinpath("_report.html").read_text(encoding="utf-8")
    # Inside <script>, "</" could end the element: JSON allows escaping "<".
    payload = json.dumps(data, ensure_ascii=False, separators=(",", ":")).replace("<", "\\u003c")
    # One pass over the template: text put in for one placeholder is never
    # searched for another (a title of "{{data}}" stays that text).
    fills = {"title": html.escape(str(data["title"])), "data": payload}
    return _PLACEHOLDER.sub(lambda match: fills[match.group(1)], template)
