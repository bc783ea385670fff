"""The input of a fit on the cluster, as partitions built on the workers.

A Dask array or bag of count rows, or a `DistributedCorpus`, becomes one
`Source` per partition, built where the partition is computed; `layout`
puts the partitions' rows back together (the input rows, the empty ones,
the documents' names).
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from _korrin import Corpus

from .._counts import check_counts
from ._cluster import num_docs
from ._corpus import DistributedCorpus


class Source(NamedTuple):
    """A partition of the input as built on its worker."""

    corpus: Corpus | None  # None for a partition without rows
    n_rows: int  # input rows (count rows) or documents (corpus parts)
    kept_rows: npt.NDArray[np.int64]  # the rows that became documents, local
    doc_names: list[str] | None  # a corpus part's own names, else None
    doc_labels: list[str] | None


def _rows_source(block: Any, n_features: int) -> Source:
    """A block of count rows (NumPy, SciPy sparse) as a partition."""
    n_rows = int(block.shape[0])
    empty = np.zeros(0, dtype=np.int64)
    if n_rows == 0:
        return Source(None, 0, empty, None, None)
    counts = check_counts(block, caller="LDA.fit", estimator="LDA")
    if counts.n_features != n_features:
        raise ValueError(
            f"a partition has {counts.n_features} features, expected {n_features}"
        )
    corpus, kept = Corpus._from_csr(*counts.buffers(), n_features, None)
    return Source(corpus, n_rows, np.asarray(kept, dtype=np.int64), None, None)


def _bag_rows_source(rows: Sequence[Any], n_features: int) -> Source:
    """A bag partition of count rows (1-D arrays or 1-row sparse matrices)."""
    block = bag_rows_block(list(rows))
    if block is None:
        return Source(None, 0, np.zeros(0, dtype=np.int64), None, None)
    return _rows_source(block, n_features)


def _corpus_source(corpus: Corpus) -> Source:
    kept = np.arange(corpus.num_docs, dtype=np.int64)
    return Source(corpus, corpus.num_docs, kept, corpus.doc_names, corpus.doc_labels)


def source_info(source: Source) -> tuple[int, int, Any, Any, Any]:
    return (num_docs(source.corpus), source.n_rows, source.kept_rows, source.doc_names,
            source.doc_labels)


def bag_rows_block(rows: list[Any]) -> Any:
    """Count rows of a bag (1-D arrays or 1-row sparse matrices) as one block; None for none."""
    import scipy.sparse as sp  # type: ignore[import-untyped, unused-ignore]
    if not rows:
        return None
    if any(sp.issparse(row) for row in rows):
        return sp.vstack([sp.csr_array(row).reshape(1, -1) for row in rows], format="csr")
    return np.vstack([np.asarray(row).reshape(1, -1) for row in rows])



def collection_kind(X: Any) -> str | None:
    """"array", "bag", "frame", "corpus" for what the cluster takes, else None."""
    if isinstance(X, DistributedCorpus):
        return "corpus"
    module = type(X).__module__ or ""
    if not module.startswith("dask"):
        return None
    import dask.array as da  # type: ignore[import-untyped, unused-ignore]
    import dask.bag as db  # type: ignore[import-untyped, unused-ignore]
    if isinstance(X, da.Array):
        return "array"
    if isinstance(X, db.Bag):
        return "bag"
    if hasattr(X, "map_partitions") and hasattr(X, "columns"):
        return "frame"
    return None


def sources_of(client: Any, X: Any, kind: str) -> tuple[list[Any], int, list[str], bool]:
    """(source futures in order, number of features, vocabulary, named)."""
    from dask import delayed  # type: ignore[import-untyped, unused-ignore, attr-defined]
    if kind == "corpus":
        sources = [client.submit(_corpus_source, p, pure=False) for p in X.parts]
        return sources, X.num_types, list(X.vocabulary), True
    if kind == "array":
        if X.ndim != 2:
            raise ValueError(f"Expected a 2-D dask array, got {X.ndim} dimensions")
        n_features = int(X.shape[1])
        blocks = X.rechunk({1: -1}).to_delayed().ravel().tolist()
        build = [delayed(_rows_source)(b, n_features) for b in blocks]
    elif kind == "bag":
        partitions = X.to_delayed()  # type: ignore[no-untyped-call, unused-ignore]
        first = X.take(1, npartitions=-1, compute=True, warn=False)
        if not first:
            raise ValueError("X holds no rows")
        row = first[0]
        if isinstance(row, (str, bytes)) or np.ndim(row) not in (1, 2):
            raise TypeError(
                "LDA.fit on a cluster takes a bag of count rows (1-D arrays or one-row "
                f"sparse matrices), but the bag holds {type(row).__name__} items; count "
                "the words of texts first with korrin.dask.from_texts"
            )
        n_features = int(np.shape(row)[-1])
        build = [delayed(_bag_rows_source)(p, n_features) for p in partitions]
    else:
        raise TypeError(
            "LDA.fit on a cluster takes a dask array or bag of count rows or a "
            f"DistributedCorpus, got {type(X).__name__}"
        )
    sources = client.compute(build, optimize_graph=False)
    vocabulary = [str(j) for j in range(n_features)]
    return list(sources), n_features, vocabulary, False


def layout(
    infos: list[tuple[int, int, Any, Any, Any]], kind: str
) -> tuple[int, npt.NDArray[np.int64], list[str], list[str]]:
    """(rows, empty rows, document names, labels) of the whole input."""
    n_rows = 0
    empty: list[npt.NDArray[np.int64]] = []
    names: list[str] = []
    labels: list[str] = []
    for part_docs, rows, kept, part_names, part_labels in infos:
        kept = np.asarray(kept, dtype=np.int64)
        if kind == "corpus":
            names.extend(part_names)
            labels.extend(part_labels)
        else:
            missing = np.setdiff1d(np.arange(rows, dtype=np.int64), kept, assume_unique=True)
            empty.append(missing + n_rows)
            names.extend(f"doc_{n_rows + r}" for r in kept.tolist())
            labels.extend([""] * part_docs)
        n_rows += rows
    empty_rows = np.concatenate(empty) if empty else np.zeros(0, dtype=np.int64)
    return n_rows, empty_rows, names, labels
