"""A corpus held in parts on the workers: `from_texts` and `DistributedCorpus`."""

from __future__ import annotations

import copy
import re
from collections import Counter
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt

import _korrin
from _korrin import Corpus

from ._cluster import current_client, num_docs

if TYPE_CHECKING:
    from typing_extensions import Buffer

    from .._phrases import Phrases

# Texts with phrases joined are tokens separated by NUL (as TextVectorizer
# counts them).
_JOINER = "\x00"
_JOINED_TOKEN = "[^\\x00]+"


class DistributedCorpus:
    """A corpus held in parts on the workers of a Dask cluster.

    Made by `from_texts`; `LDA.fit` trains on it where the parts are.
    Part ``i`` is a ``korrin.Corpus`` over the whole vocabulary holding the
    documents that came from partition ``i`` of the texts.

    Attributes
    ----------
    vocabulary : list of str
        The corpus's words, in order of first occurrence.
    num_docs : int
        Number of documents (texts with at least one token left).
    num_types : int
        Number of words.
    parts : list of distributed.Future
        The parts, in document order.
    phrases_ : korrin.Phrases or None
        The fitted phrases, when `from_texts` was given phrases.
    """

    phrases_: Phrases | None = None

    def __init__(self, parts: list[Any], vocabulary: list[str], part_sizes: list[int]) -> None:
        self.parts = parts
        self.vocabulary = vocabulary
        self.part_sizes = part_sizes

    @property
    def num_docs(self) -> int:
        return int(sum(self.part_sizes))

    @property
    def num_types(self) -> int:
        return len(self.vocabulary)

    def gather(self) -> Corpus:
        """The whole corpus in this process: equal to ``Corpus.from_strings``'s.

        Returns
        -------
        corpus : korrin.Corpus
        """
        client = current_client()
        pieces = client.gather([client.submit(_tokens_of, p, pure=False) for p in self.parts])
        return _join_parts(pieces, self.vocabulary)

    def __repr__(self) -> str:
        return (
            f"DistributedCorpus(num_docs={self.num_docs}, num_types={self.num_types}, "
            f"parts={len(self.parts)})"
        )


def _tokens_of(corpus: Corpus) -> tuple[Any, Any, list[str], list[str]]:
    offsets, ids = (np.asarray(v) for v in _korrin._corpus_token_arrays(corpus))
    return offsets, ids, corpus.doc_names, corpus.doc_labels


def _join_parts(pieces: list[Any], vocabulary: list[str]) -> Corpus:
    offsets: list[Any] = [np.zeros(1, dtype=np.int64)]
    ids: list[Any] = []
    names: list[str] = []
    labels: list[str] = []
    base = 0
    for part_offsets, part_ids, part_names, part_labels in pieces:
        offsets.append(np.asarray(part_offsets[1:], dtype=np.int64) + base)
        base += int(part_offsets[-1])
        ids.append(np.asarray(part_ids, dtype=np.int32))
        names.extend(part_names)
        labels.extend(part_labels)
    all_ids = np.concatenate(ids) if ids else np.zeros(0, dtype=np.int32)
    return _korrin._corpus_from_token_arrays(
        _buffer(np.concatenate(offsets)), _buffer(all_ids), vocabulary, names, labels
    )


def _buffer(array: npt.NDArray[Any]) -> Buffer:
    """A NumPy array where a buffer is expected (NumPy's stubs declare it from 3.12)."""
    return cast("Buffer", np.ascontiguousarray(array))


_DOC_NAME = re.compile(r"doc_(\d+)\Z")


def _local_corpus(
    texts: Sequence[str], options: dict[str, Any]
) -> tuple[Corpus, int]:
    """A partition's texts tokenised with no document-frequency pruning."""
    # As they are: Corpus.from_strings refuses what is not a str (None, NaN,
    # pd.NA) with a TypeError, where str() would make words of them.
    texts = list(texts)
    corpus = Corpus.from_strings(
        texts,
        stopwords=options.get("stopwords"),
        min_doc_freq=1,
        max_doc_fraction=1.0,
        token_regex=options.get("token_regex"),
    )
    return corpus, len(texts)


def _local_words(local: tuple[Corpus, int]) -> tuple[list[str], Any, int, int]:
    corpus, n_texts = local
    _, _, _, _, doc_freqs = corpus._to_csr()
    return corpus.vocabulary, np.asarray(doc_freqs, dtype=np.int64), corpus.num_docs, n_texts


def _global_part(
    local: tuple[Corpus, int], new_ids: Any, vocabulary: list[str], text_offset: int
) -> Corpus:
    """A partition's documents with the merged vocabulary's ids and global names."""
    corpus, _ = local
    offsets, ids = (np.asarray(v) for v in _korrin._corpus_token_arrays(corpus))
    mapped = np.asarray(new_ids, dtype=np.int64)[ids.astype(np.int64)]
    keep = mapped >= 0
    running = np.concatenate([[0], np.cumsum(keep, dtype=np.int64)])
    lengths = running[offsets[1:]] - running[offsets[:-1]]
    kept_docs = np.flatnonzero(lengths > 0)
    new_offsets = np.concatenate([[0], np.cumsum(lengths[kept_docs])]).astype(np.int64)
    names = []
    for d in kept_docs.tolist():
        match = _DOC_NAME.match(corpus.doc_names[d])
        names.append(f"doc_{int(match.group(1)) + text_offset}" if match else corpus.doc_names[d])
    labels = [corpus.doc_labels[d] for d in kept_docs.tolist()]
    return _korrin._corpus_from_token_arrays(
        _buffer(new_offsets), _buffer(mapped[keep].astype(np.int32)), vocabulary, names, labels
    )


def from_texts(
    texts: Any,
    *,
    stopwords: Sequence[str] | None = None,
    min_doc_freq: int = 1,
    max_doc_fraction: float = 1.0,
    token_regex: str | None = None,
    phrases: Phrases | None = None,
) -> DistributedCorpus:
    """Build a corpus from a Dask collection of texts, tokenised on the workers.

    Each partition is tokenised where it lives; the vocabularies and
    document frequencies are merged on the client, which prunes words as
    ``Corpus.from_strings`` does, and each partition then renumbers its
    words. The result equals ``Corpus.from_strings`` of the texts
    concatenated in partition order with the same options: the same
    vocabulary in the same order and the same documents, named
    ``doc_<index of the text>``.

    Parameters
    ----------
    texts : dask.bag.Bag, dask.dataframe.Series or dask.dataframe.DataFrame
        The texts; a DataFrame must have exactly one column.
    stopwords, min_doc_freq, max_doc_fraction, token_regex
        As for ``Corpus.from_strings``.
    phrases : korrin.Phrases, optional
        Multi-word terms: phrases are learned from the texts' tokens as
        ``TextVectorizer(phrases=...)`` learns them (stopwords break phrases
        unless they are connector words) and joined before the words are
        counted. Each partition counts its tokens and pairs, the client adds
        the counts up, so the phrases are those of the texts taken whole,
        for any partitioning. The fitted copy is the corpus's ``phrases_``.

    Returns
    -------
    corpus : DistributedCorpus
    """
    client = current_client()  # first: without Dask, its message names the extra
    from dask import delayed  # type: ignore[import-untyped, unused-ignore, attr-defined]
    options = {"stopwords": None if stopwords is None else list(stopwords),
               "token_regex": token_regex}
    if not isinstance(min_doc_freq, int) or isinstance(min_doc_freq, bool) or min_doc_freq < 0:
        raise ValueError(f"min_doc_freq must be a non-negative int, got {min_doc_freq!r}")
    partitions = _text_partitions(texts)
    fitted_phrases = None
    if phrases is None:
        locals_ = [
            client.compute(delayed(_local_corpus)(p, options), optimize_graph=False)
            for p in partitions
        ]
    else:
        joined, fitted_phrases = _learn_phrases(client, partitions, phrases, options)
        options = {"stopwords": options["stopwords"], "token_regex": _JOINED_TOKEN}
        locals_ = [client.submit(_local_corpus, j, options, pure=False) for j in joined]
    words = client.gather([client.submit(_local_words, f, pure=False) for f in locals_])
    # The merged vocabulary in first-occurrence order, and the frequencies.
    index: dict[str, int] = {}
    for vocabulary, _, _, _ in words:
        for word in vocabulary:
            if word not in index:
                index[word] = len(index)
    doc_freqs = np.zeros(len(index), dtype=np.int64)
    total_docs = 0
    for vocabulary, freqs, docs, _ in words:
        ids = np.fromiter((index[w] for w in vocabulary), dtype=np.int64, count=len(vocabulary))
        np.add.at(doc_freqs, ids, freqs)
        total_docs += docs
    # The ceiling of the core's pipeline, so that pruning the merged counts
    # keeps exactly the words Corpus.from_strings keeps.
    upper = _korrin._doc_freq_upper_limit(float(max_doc_fraction), total_docs)
    survives = (doc_freqs >= min_doc_freq) & (doc_freqs <= upper)
    new_id = np.full(len(index), -1, dtype=np.int64)
    new_id[survives] = np.arange(int(survives.sum()), dtype=np.int64)
    merged = [w for w, keep in zip(index, survives.tolist()) if keep]
    # A list is scattered element by element: wrap it to send it whole.
    (merged_future,) = client.scatter([merged], broadcast=True, hash=False)
    parts = []
    text_offset = 0
    for f, (vocabulary, _, _, n_texts) in zip(locals_, words):
        ids = new_id[[index[w] for w in vocabulary]] if vocabulary else np.zeros(0, np.int64)
        parts.append(
            client.submit(_global_part, f, ids, merged_future, text_offset, pure=False)
        )
        text_offset += n_texts
    sizes = client.gather([client.submit(num_docs, p, pure=False) for p in parts])
    corpus = DistributedCorpus(parts, merged, [int(s) for s in sizes])
    if fitted_phrases is not None:
        corpus.phrases_ = fitted_phrases
    return corpus


def _learn_phrases(
    client: Any, partitions: list[Any], phrases: Phrases, options: dict[str, Any]
) -> tuple[list[Any], Phrases]:
    """Futures of each partition's texts with phrases joined, and the fitted phrases."""
    from dask import delayed  # type: ignore[import-untyped, unused-ignore, attr-defined]

    from .._phrases import Phrases

    if not isinstance(phrases, Phrases):
        raise TypeError(f"phrases must be a korrin.Phrases or None, not {type(phrases).__name__}")
    checked = phrases._checked()
    breaks = [w.lower() for w in options["stopwords"] or ()]
    connectors, delimiter = checked["connector_words"], checked["delimiter"]
    tokens = [
        client.compute(delayed(_part_tokens)(p, options["token_regex"]), optimize_graph=False)
        for p in partitions
    ]
    passes: list[Any] = []
    for _ in range(checked["max_length"] - 1):
        total = 0
        words: Counter[str] = Counter()
        candidates: Counter[tuple[str, ...]] = Counter()
        for part_total, part_words, word_counts, part_candidates, candidate_counts in (
            client.gather([
                client.submit(_korrin._phrase_counts, t, passes, connectors, delimiter, breaks,
                              pure=False)
                for t in tokens
            ])
        ):
            total += part_total
            words.update(dict(zip(part_words, word_counts)))
            candidates.update(dict(zip(part_candidates, candidate_counts)))
        found = _korrin._select_phrases(
            total, list(words), list(words.values()), list(candidates),
            list(candidates.values()), passes, connectors, delimiter, checked["scoring"],
            checked["threshold"], checked["min_count"], checked["max_length"],
        )
        if not found:
            break
        passes.append(found)
    fitted = copy.deepcopy(phrases)
    fitted._set_fitted(passes, checked)
    joined = [client.submit(_part_joined, t, passes, connectors, delimiter, breaks, pure=False)
              for t in tokens]
    return joined, fitted


def _part_tokens(texts: Sequence[str], token_regex: str | None) -> list[list[str]]:
    tokens: list[list[str]] = _korrin._tokenize_texts([str(t) for t in texts], token_regex)
    return tokens


def _part_joined(tokens: list[list[str]], passes: Any, connectors: list[str], delimiter: str,
                 breaks: list[str]) -> list[str]:
    joined = _korrin._apply_phrases(tokens, passes, connectors, delimiter, breaks=breaks)
    return [_JOINER.join(doc) for doc in joined]


def _text_partitions(texts: Any) -> list[Any]:
    """The delayed partitions of a bag, Series or one-column DataFrame of texts."""
    import dask.bag as db  # type: ignore[import-untyped, unused-ignore]
    if isinstance(texts, db.Bag):
        return list(texts.to_delayed())  # type: ignore[no-untyped-call, unused-ignore]
    columns = getattr(texts, "columns", None)
    if columns is not None and getattr(texts, "ndim", 1) == 2:
        if len(columns) != 1:
            raise ValueError(
                f"from_texts needs a Series or a one-column DataFrame, got {len(columns)} columns"
            )
        texts = texts[columns[0]]
    if hasattr(texts, "to_delayed") and hasattr(texts, "map_partitions"):
        return [_series_values(p) for p in texts.to_delayed()]
    raise TypeError(
        f"from_texts expects a dask bag, Series or DataFrame of strings, got "
        f"{type(texts).__name__}"
    )


def _series_values(partition: Any) -> Any:
    from dask import delayed  # type: ignore[import-untyped, unused-ignore, attr-defined]
    return delayed(lambda s: list(s))(partition)
