"""korrin on a Dask cluster: corpus building, training and inference.

Needs ``dask[distributed]`` (``pip install 'korrin[dask]'``) and a running
``distributed.Client``; the functions here use the current client.

- `from_texts`: a Dask bag, Series or one-column DataFrame of strings to a
  `DistributedCorpus`, tokenised on the workers; it equals
  ``korrin.Corpus.from_strings`` of the concatenated texts (the same
  vocabulary in the same order, the same documents).
- `LDA`: ``korrin.LDA`` with the parallel sampler, fitted on a cluster. Its
  model equals, bit for bit, ``korrin.LDA(sampler="parallel")`` fitted in one
  process on the same rows with the same settings and seed, whatever the
  number of workers and partitions.
- ``LDA.transform`` of a Dask array, bag or DataFrame maps its partitions
  with the model sent once to every worker; the rows equal the one-machine
  ``transform``'s.

How a fit runs. The parallel chain samples every document of a sweep
against the counts as they stood at the start of the sweep (the snapshot)
plus the document's own changes, and the next snapshot is the integer sum
of the counts of all new assignments. So each partition of the corpus
lives on a worker with its own assignments, and a sweep is: the client
sends the snapshot to every worker once, each partition sweeps its
documents there (native code, GIL released) and returns the counts of its
new assignments, and the client adds them up (integers: any order gives the
same sum), re-estimates the priors and makes the next snapshot. Every
floating-point step that spans partitions (re-estimation, the
log-likelihood, the topic-word average) runs on the client in the order of
the one-process engine; the document-topic average is summed per
partition and gathered in document order.

Each sweep's task takes a partition's state (its documents and
assignments) and returns a new one, never changing its input. A lost worker
therefore costs recomputation, not a different model: every few sweeps the
states are copied to a second worker (a checkpoint), and when a sweep
cannot complete because a worker is gone, every partition is rebuilt from
the checkpoint by sweeping again with the snapshots sent since, which gives
the same bits. If a checkpoint itself is lost, or the cluster keeps losing
workers, the fit stops with a `ChainLostError` instead of returning a
different model.
"""

from __future__ import annotations

import math
import operator
import re
import threading
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple, cast

import numpy as np
import numpy.typing as npt

import _korrin
from _korrin import Corpus, TopicModel

from ._counts import check_counts
from ._lda import LDA as _LocalLDA
from ._lda import InvalidParameterError, _model_arrays, _seed_from, _threads
from ._progress import SweepProgress

if TYPE_CHECKING:
    from typing_extensions import Buffer

__all__ = ["ChainLostError", "DistributedCorpus", "LDA", "from_texts"]

# States are copied to a second worker after this many sweeps.
_CHECKPOINT_EVERY = 10

# Attempts at rebuilding the partitions from a checkpoint before giving up.
_MAX_RECOVERIES = 3

# Seconds a recovery waits for a partition's checkpoint to be available.
_RECOVERY_WAIT = 30


class ChainLostError(RuntimeError):
    """Workers were lost and the fit could not be recomputed exactly.

    Raised instead of returning a model that would differ from the
    one-process fit: the partitions' checkpoint was lost as well, or
    workers kept failing while the fit was being rebuilt.
    """


def _distributed() -> Any:
    try:
        import distributed  # type: ignore[import-untyped, unused-ignore]
    except ImportError as exc:  # pragma: no cover - depends on the installation
        raise ImportError(
            "korrin.dask needs dask[distributed]; install it with "
            "pip install 'korrin[dask]'"
        ) from exc
    return distributed


def _client() -> Any:
    return _distributed().get_client()


def _loss_errors() -> tuple[type[BaseException], ...]:
    """The exceptions by which Dask reports data or workers lost."""
    import asyncio
    import concurrent.futures

    import importlib

    errors: list[type[BaseException]] = [asyncio.CancelledError, concurrent.futures.CancelledError]
    for module_name, name in (
        ("distributed", "KilledWorker"),
        ("distributed.scheduler", "KilledWorker"),
        ("distributed.client", "FutureCancelledError"),
        ("distributed.comm.core", "CommClosedError"),
    ):
        try:
            error = getattr(importlib.import_module(module_name), name, None)
        except ImportError:
            continue
        if isinstance(error, type) and issubclass(error, BaseException):
            errors.append(error)
    return tuple(errors)


# ----------------------------------------------------------------------
# Partitions on the workers


class _Part:
    """One partition of a fit: its documents, first global document and sizes.

    The native sampler (word index and scratch) is derived from the
    documents alone; it is built on first use in the worker that holds the
    part and never pickled, so a part moved or recomputed elsewhere builds
    its own.
    """

    def __init__(
        self, corpus: Corpus | None, first_doc: int, num_topics: int, num_types: int, threads: int
    ) -> None:
        self.corpus = corpus
        self.first_doc = first_doc
        self.num_topics = num_topics
        self.num_types = num_types
        self.threads = threads
        self._sampler: Any = None
        self._lock = threading.Lock()

    def sampler(self) -> Any:
        with self._lock:
            if self._sampler is None:
                self._sampler = _korrin._PartitionSampler.create(
                    self.corpus, self.first_doc, self.num_topics, self.num_types, self.threads
                )
            return self._sampler

    def __getstate__(self) -> tuple[Any, ...]:
        return (self.corpus, self.first_doc, self.num_topics, self.num_types, self.threads)

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        self.corpus, self.first_doc, self.num_topics, self.num_types, self.threads = state
        self._sampler = None
        self._lock = threading.Lock()


class _State(NamedTuple):
    """A partition's state between sweeps: a value, never changed in place."""

    part: _Part
    assignments: bytes  # one native-order uint32 topic per token
    doc_topic: bytes | None  # float64 sums of the samples taken so far


def _setup_task(part: _Part) -> bytes:
    sampler = part.sampler()
    with part._lock:
        return bytes(sampler.setup())


def _init_task(part: _Part, seed: int) -> tuple[_State, bytes]:
    sampler = part.sampler()
    with part._lock:
        assignments, counts = sampler.initialize(seed)
    return _State(part, assignments, None), counts


def _sweep_task(
    state: _State, snapshot: bytes, seed: int, sweep: int, statistics: bool
) -> tuple[_State, bytes]:
    sampler = state.part.sampler()
    with state.part._lock:
        assignments, counts = sampler.sweep(snapshot, state.assignments, seed, sweep, statistics)
    return _State(state.part, assignments, state.doc_topic), counts


def _accumulate_task(state: _State, snapshot: bytes) -> _State:
    sampler = state.part.sampler()
    with state.part._lock:
        sums = sampler.accumulate_doc_topic(snapshot, state.assignments, state.doc_topic)
    return _State(state.part, state.assignments, sums)


def _log_likelihood_task(state: _State, snapshot: bytes, total: float) -> float:
    sampler = state.part.sampler()
    with state.part._lock:
        return float(sampler.add_log_likelihood(snapshot, state.assignments, total))


def _copy_state(state: _State) -> _State:
    """The state as a new object (on the worker the copy is made on)."""
    return _State(state.part, state.assignments, state.doc_topic)


def _assignments_of(state: _State) -> bytes:
    return state.assignments


def _doc_topic_of(state: _State) -> bytes:
    if state.doc_topic is None:
        return bytes(8 * state.part.num_topics * _num_docs(state.part.corpus))
    return state.doc_topic


def _num_docs(corpus: Corpus | None) -> int:
    return 0 if corpus is None else corpus.num_docs


class _Source(NamedTuple):
    """A partition of the input as built on its worker."""

    corpus: Corpus | None  # None for a partition without rows
    n_rows: int  # input rows (count rows) or documents (corpus parts)
    kept_rows: npt.NDArray[np.int64]  # the rows that became documents, local
    doc_names: list[str] | None  # a corpus part's own names, else None
    doc_labels: list[str] | None


def _rows_source(block: Any, n_features: int) -> _Source:
    """A block of count rows (NumPy, SciPy sparse) as a partition."""
    n_rows = int(block.shape[0])
    empty = np.zeros(0, dtype=np.int64)
    if n_rows == 0:
        return _Source(None, 0, empty, None, None)
    counts = check_counts(block, caller="LDA.fit", estimator="LDA")
    if counts.n_features != n_features:
        raise ValueError(
            f"a partition has {counts.n_features} features, expected {n_features}"
        )
    corpus, kept = Corpus._from_csr(*counts.buffers(), n_features, None)
    return _Source(corpus, n_rows, np.asarray(kept, dtype=np.int64), None, None)


def _bag_rows_source(rows: Sequence[Any], n_features: int) -> _Source:
    """A bag partition of count rows (1-D arrays or 1-row sparse matrices)."""
    import scipy.sparse as sp  # type: ignore[import-untyped, unused-ignore]

    rows = list(rows)
    if not rows:
        return _Source(None, 0, np.zeros(0, dtype=np.int64), None, None)
    if any(sp.issparse(row) for row in rows):
        block = sp.vstack([sp.csr_array(row).reshape(1, -1) for row in rows], format="csr")
    else:
        block = np.vstack([np.asarray(row).reshape(1, -1) for row in rows])
    return _rows_source(block, n_features)


def _corpus_source(corpus: Corpus) -> _Source:
    kept = np.arange(corpus.num_docs, dtype=np.int64)
    return _Source(corpus, corpus.num_docs, kept, corpus.doc_names, corpus.doc_labels)


def _source_info(source: _Source) -> tuple[int, int, Any, Any, Any]:
    return (_num_docs(source.corpus), source.n_rows, source.kept_rows, source.doc_names,
            source.doc_labels)


def _make_part(
    source: _Source, first_doc: int, num_topics: int, num_types: int, threads: int
) -> _Part:
    return _Part(source.corpus, first_doc, num_topics, num_types, threads)


# ----------------------------------------------------------------------
# The chain, driven from the client


class _Chain:
    """The partitions' states as futures, with a checkpoint to rebuild them.

    Every change of the states goes through `_advance`, which records it
    (with the snapshot it read) after the last checkpoint; when a step fails
    because a worker was lost, `_recover` starts again from the checkpoint
    and replays the record.
    """

    def __init__(self, client: Any, states: list[Any]) -> None:
        self.client = client
        self.states = states
        # Per partition, the futures that hold its state at the checkpoint:
        # the state itself and its copy on another worker.
        self.checkpoint: list[tuple[Any, ...]] = [(s,) for s in states]
        self.since: list[tuple[str, bytes, tuple[Any, ...]]] = []
        self.steps = 0
        # The last snapshot sent, with its future on every worker.
        self._sent: tuple[bytes, Any] | None = None
        self._save_checkpoint()

    def scatter(self, snapshot: bytes) -> Any:
        """The snapshot sent to the cluster once per snapshot object.

        It goes to one worker; the others fetch it from whichever worker
        already has it when their first task needs it, so the copies spread
        worker to worker. (A broadcast from the client would wait on a
        worker that has just died.)
        """
        if self._sent is None or self._sent[0] is not snapshot:
            future = self.client.scatter(snapshot, hash=False)
            self._sent = (snapshot, future)
        return self._sent[1]

    def sweep(self, snapshot: bytes, seed: int, number: int, statistics: bool) -> list[bytes]:
        """Sweep `number` on every partition; the counts messages in order."""
        return self._run("sweep", snapshot, (seed, number, statistics))

    def accumulate(self, snapshot: bytes) -> None:
        self._run("accumulate", snapshot, ())

    def log_likelihood(self, snapshot: bytes) -> float:
        """The document part of the log-likelihood, summed in document order."""
        for attempt in range(_MAX_RECOVERIES + 1):
            try:
                shared = self.scatter(snapshot)
                total: Any = 0.0
                for state in self.states:
                    total = self.client.submit(
                        _log_likelihood_task, state, shared, total, pure=False
                    )
                return float(total.result())
            except _loss_errors() as exc:
                self._recover(attempt, exc)
        raise AssertionError("unreachable")

    def gather(self, function: Callable[[_State], Any]) -> list[Any]:
        for attempt in range(_MAX_RECOVERIES + 1):
            try:
                futures = [self.client.submit(function, s, pure=False) for s in self.states]
                return list(self.client.gather(futures))
            except _loss_errors() as exc:
                self._recover(attempt, exc)
        raise AssertionError("unreachable")

    def cancel(self) -> None:
        futures = list(self.states) + [f for held in self.checkpoint for f in held]
        if self._sent is not None:
            futures.append(self._sent[1])
        self.client.cancel(futures)

    def _run(self, kind: str, snapshot: bytes, args: tuple[Any, ...]) -> list[bytes]:
        for attempt in range(_MAX_RECOVERIES + 1):
            try:
                reports = self._advance(kind, snapshot, args)
                result = list(self.client.gather(reports)) if reports else []
                break
            except _loss_errors() as exc:
                self._recover(attempt, exc)
        self.since.append((kind, snapshot, args))
        self.steps += 1
        if self.steps % _CHECKPOINT_EVERY == 0:
            try:
                self._save_checkpoint()
            except Exception:
                # The previous checkpoint and the record since it still
                # rebuild every state: a failed copy costs only replay time.
                pass
        return result

    def _advance(self, kind: str, snapshot: bytes, args: tuple[Any, ...]) -> list[Any]:
        shared = self.scatter(snapshot)
        submit = self.client.submit
        if kind == "accumulate":
            self.states = [
                submit(_accumulate_task, s, shared, pure=False) for s in self.states
            ]
            return []
        outs = [submit(_sweep_task, s, shared, *args, pure=False) for s in self.states]
        self.states = [submit(operator.getitem, o, 0, pure=False) for o in outs]
        return [submit(operator.getitem, o, 1, pure=False) for o in outs]

    def _save_checkpoint(self) -> None:
        """Copy every state to a worker other than the one that holds it."""
        distributed = _distributed()
        distributed.wait(self.states)
        workers = sorted(self.client.scheduler_info().get("workers", {}))
        if len(workers) < 2:
            self.checkpoint = [(s,) for s in self.states]
            self.since = []
            return
        holders = self.client.who_has(self.states)
        copies = []
        for i, state in enumerate(self.states):
            held = set(holders.get(state.key, ()))
            others = [w for w in workers if w not in held] or workers
            copies.append(
                self.client.submit(
                    _copy_state, state, workers=[others[i % len(others)]],
                    allow_other_workers=True, pure=False,
                )
            )
        distributed.wait(copies)
        self.checkpoint = list(zip(self.states, copies))
        self.since = []

    def _recover(self, attempt: int, cause: BaseException) -> None:
        """Rebuild the states from the checkpoint and replay the record."""
        if attempt >= _MAX_RECOVERIES:
            raise ChainLostError(
                f"workers were lost {attempt + 1} times in a row; the fit was stopped "
                "rather than continued from a state that could not be rebuilt"
            ) from cause
        distributed = _distributed()
        states = []
        for held in self.checkpoint:
            # Right after a loss a copy may show as lost while the scheduler
            # recomputes it from its own inputs (the same bits: the tasks are
            # pure); wait a little for one of the two to be there.
            try:
                distributed.wait(list(held), timeout=_RECOVERY_WAIT, return_when="FIRST_COMPLETED")
            except Exception:
                pass
            alive = [f for f in held if f.status == "finished"]
            if not alive:
                raise ChainLostError(
                    "a worker holding a partition's checkpoint was lost with its copy; the "
                    "fit cannot be recomputed exactly and was stopped"
                ) from cause
            states.append(alive[0])
        self._sent = None
        self.states = states
        try:
            for kind, snapshot, args in self.since:
                self._advance(kind, snapshot, args)
        except _loss_errors() as exc:
            self._recover(attempt + 1, exc)


def _run_fit(
    client: Any,
    sources: list[Any],
    *,
    num_topics: int,
    num_types: int,
    vocabulary: list[str],
    settings: dict[str, Any],
    seed: int,
    threads: int,
    kind: str,
    progress: Callable[[int, int, float | None], None] | None,
    empty_message: str,
) -> tuple[TopicModel, int, npt.NDArray[np.int64]]:
    """Train on the partitions whose sources are given (futures, in order).

    Returns the model, the number of input rows and the rows that held no
    token.
    """
    infos = client.gather([client.submit(_source_info, s, pure=False) for s in sources])
    if sum(info[0] for info in infos) == 0:
        raise ValueError(empty_message)
    firsts = np.concatenate([[0], np.cumsum([info[0] for info in infos])]).tolist()
    # The parts spread over the workers in turn (a collection's blocks are
    # often all computed where its data was loaded); later tasks follow the
    # parts' states.
    workers = sorted(client.scheduler_info().get("workers", {}))
    parts = [
        client.submit(
            _make_part, s, int(first), num_topics, num_types, threads, pure=False,
            workers=[workers[i % len(workers)]] if workers else None,
            allow_other_workers=True,
        )
        for i, (s, first) in enumerate(zip(sources, firsts))
    ]
    setups = client.gather([client.submit(_setup_task, p, pure=False) for p in parts])
    merger = _korrin._ChainMerger.create(
        list(setups), num_types, vocabulary, num_topics, settings["num_samples"],
        settings["alpha_sum"], settings["beta"],
    )
    outs = [client.submit(_init_task, p, seed, pure=False) for p in parts]
    states = [client.submit(operator.getitem, o, 0, pure=False) for o in outs]
    reports = [client.submit(operator.getitem, o, 1, pure=False) for o in outs]
    merger.merge(list(client.gather(reports)))
    del outs, parts, reports
    chain = _Chain(client, states)
    try:
        assignments, doc_topic = _sweeps(chain, merger, settings, seed, progress)
    except BaseException:
        chain.cancel()
        raise
    n_rows, empty_rows, names, labels = _layout(infos, kind)
    model = merger.finish(
        assignments, doc_topic, settings["num_samples"], vocabulary, names, labels
    )
    return model, n_rows, empty_rows


def _sweeps(
    chain: _Chain,
    merger: Any,
    settings: dict[str, Any],
    seed: int,
    progress: Callable[[int, int, float | None], None] | None,
) -> tuple[bytes, bytes]:
    """The engine's training schedule over the partitions.

    The steps come from the core, as the in-process engines take them.
    Returns the final assignments and document-topic sums of all
    partitions, in document order.
    """
    steps = _korrin._ScheduleSteps.create(
        settings["iterations"], settings["burn_in"], settings["optimize_interval"],
        settings["num_samples"], settings["sample_interval"],
    )
    snapshot = bytes(merger.snapshot())
    for sweep, reestimate, log_likelihood, accumulate in steps:
        if sweep:
            merger.merge(chain.sweep(snapshot, seed, sweep, reestimate))
            if reestimate:
                merger.optimize()
            snapshot = bytes(merger.snapshot())
            if progress is not None:
                ll_per_token = None
                if log_likelihood:
                    ll = merger.log_likelihood(chain.log_likelihood(snapshot))
                    ll_per_token = ll / float(merger.total_tokens)
                progress(sweep, steps.total_sweeps, ll_per_token)
        if accumulate:
            merger.accumulate_word_topic()
            chain.accumulate(snapshot)
    assignments = b"".join(chain.gather(_assignments_of))
    doc_topic = b"".join(chain.gather(_doc_topic_of))
    return assignments, doc_topic


# ----------------------------------------------------------------------
# Corpus building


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
    """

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
        client = _client()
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
    texts = [str(t) for t in texts]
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


def _doc_freq_upper_limit(max_doc_fraction: float, num_docs: int) -> int:
    """ceil(max_doc_fraction * num_docs) in double precision, saturated to 32 bits."""
    value = float(max_doc_fraction) * float(num_docs)
    if math.isnan(value) or value < 0:
        return 0
    if value > 4294967295:
        return 4294967295
    return int(math.ceil(value))


def from_texts(
    texts: Any,
    *,
    stopwords: Sequence[str] | None = None,
    min_doc_freq: int = 1,
    max_doc_fraction: float = 1.0,
    token_regex: str | None = None,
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

    Returns
    -------
    corpus : DistributedCorpus
    """
    from dask import delayed  # type: ignore[import-untyped, unused-ignore, attr-defined]
    client = _client()
    options = {"stopwords": None if stopwords is None else list(stopwords),
               "token_regex": token_regex}
    if not isinstance(min_doc_freq, int) or isinstance(min_doc_freq, bool) or min_doc_freq < 0:
        raise ValueError(f"min_doc_freq must be a non-negative int, got {min_doc_freq!r}")
    partitions = _text_partitions(texts)
    locals_ = [
        client.compute(delayed(_local_corpus)(p, options), optimize_graph=False)
        for p in partitions
    ]
    words = client.gather([client.submit(_local_words, f, pure=False) for f in locals_])
    # The merged vocabulary in first-occurrence order, and the frequencies.
    index: dict[str, int] = {}
    for vocabulary, _, _, _ in words:
        for word in vocabulary:
            if word not in index:
                index[word] = len(index)
    doc_freqs = np.zeros(len(index), dtype=np.int64)
    num_docs = 0
    for vocabulary, freqs, docs, _ in words:
        ids = np.fromiter((index[w] for w in vocabulary), dtype=np.int64, count=len(vocabulary))
        np.add.at(doc_freqs, ids, freqs)
        num_docs += docs
    upper = _doc_freq_upper_limit(max_doc_fraction, num_docs)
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
    sizes = client.gather([client.submit(_num_docs, p, pure=False) for p in parts])
    return DistributedCorpus(parts, merged, [int(s) for s in sizes])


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


# ----------------------------------------------------------------------
# The estimator


class LDA(_LocalLDA):
    """``korrin.LDA`` with the parallel sampler, fitted on a Dask cluster.

    The parameters, attributes and methods are those of ``korrin.LDA``;
    `sampler` must be ``"parallel"`` (the chain whose result does not depend
    on how documents are split) and `n_jobs` is the number of threads each
    partition's sweep uses on its worker. `fit` takes a Dask array or bag of
    count rows or a `DistributedCorpus` (or anything ``korrin.LDA.fit``
    takes, fitted in this process). The fitted model equals, bit for bit,
    ``korrin.LDA(sampler="parallel")``'s on the same rows with the same
    settings and seed, whatever the cluster and the partitioning.

    `transform` of a Dask array, bag or DataFrame returns the same kind of
    collection, one row per input row, equal to ``korrin.LDA.transform``'s
    rows; other input is transformed in this process.

    The fit uses the current ``distributed`` client. With ``verbose``, a
    progress bar counts the sweeps; Ctrl-C cancels the cluster's work.
    """

    def __init__(
        self,
        n_components: int = 10,
        *,
        doc_topic_prior: float | None = None,
        topic_word_prior: float = 0.01,
        max_iter: int = 1000,
        burn_in: int = 200,
        optimize_interval: int = 50,
        num_samples: int = 5,
        sample_interval: int = 25,
        infer_iter: int = 50,
        random_state: Any = None,
        sampler: str = "parallel",
        n_jobs: int | None = None,
        verbose: bool | int = False,
    ) -> None:
        super().__init__(
            n_components,
            doc_topic_prior=doc_topic_prior,
            topic_word_prior=topic_word_prior,
            max_iter=max_iter,
            burn_in=burn_in,
            optimize_interval=optimize_interval,
            num_samples=num_samples,
            sample_interval=sample_interval,
            infer_iter=infer_iter,
            random_state=random_state,
            sampler=sampler,
            n_jobs=n_jobs,
            verbose=verbose,
        )

    def _fit(self, X: Any) -> dict[str, Any]:
        kind = _collection_kind(X)
        if self.sampler != "parallel":
            raise InvalidParameterError(
                f"The 'sampler' parameter of {type(self).__name__} must be 'parallel' "
                f"(the chain that runs on a cluster). Got {self.sampler!r} instead."
            )
        if kind is None:
            return super()._fit(X)
        k, settings = self._checked_settings()
        threads = _threads(type(self).__name__, self.n_jobs)
        seed = _seed_from(self.random_state)
        client = _client()
        sources, num_types, vocabulary, named = _sources_of(client, X, kind)
        empty_message = (
            "corpus contains no documents"
            if kind == "corpus"
            else "X holds no tokens: every row is empty once counts are rounded "
            "(LDA.fit needs at least one count of 1 or more)"
        )
        run: dict[str, Any] = dict(
            num_topics=k, num_types=num_types, vocabulary=vocabulary, settings=settings,
            seed=seed, threads=threads, kind=kind, empty_message=empty_message,
        )
        if self.verbose:
            with SweepProgress(f"{type(self).__name__}.fit") as progress:
                model, n_rows, empty_rows = _run_fit(client, sources, progress=progress, **run)
        else:
            model, n_rows, empty_rows = _run_fit(client, sources, progress=None, **run)
        fitted: dict[str, Any] = {
            "model_": model,
            "seed_": seed,
            "n_iter_": int(settings["iterations"]),
            "n_features_in_": num_types,
            "_n_rows": n_rows,
            "_empty_rows": empty_rows,
        }
        if named:
            fitted["feature_names_in_"] = np.asarray(vocabulary, dtype=object)
        fitted.update(_model_arrays(model, n_rows, empty_rows, named))
        return fitted

    def transform(self, X: Any) -> Any:
        """Infer the topic mixture of each row (see ``korrin.LDA.transform``).

        Parameters
        ----------
        X : dask.array.Array, dask.bag.Bag, dask.dataframe.DataFrame or as for korrin.LDA
            Count rows. A Dask array gives a Dask array of shape (n_rows,
            n_components); a bag of rows a bag of 1-D arrays; a DataFrame a
            DataFrame with the columns ``lda0``, ``lda1``, ...; anything else
            is transformed in this process.

        Returns
        -------
        doc_topic : Dask collection or ndarray
            The rows of ``korrin.LDA.transform``, bit for bit.
        """
        kind = _collection_kind(X)
        if kind == "corpus":
            return super().transform(X.gather())
        if kind is None:
            return super().transform(X)
        self._check_fitted()
        client = _client()
        local = client.scatter(self._local_copy(), broadcast=True, hash=False)
        k = self.model_.num_topics
        if kind == "array":
            X = X.rechunk({1: -1})
            return X.map_blocks(
                _transform_block, local, dtype=np.float64, chunks=(X.chunks[0], (k,)),
                meta=np.empty((0, k), dtype=np.float64),
            )
        if kind == "bag":
            return X.map_partitions(_transform_rows, local)
        import pandas as pd  # type: ignore[import-untyped, unused-ignore]
        columns = [str(c) for c in self.get_feature_names_out()]
        meta = pd.DataFrame({c: pd.Series(dtype=np.float64) for c in columns})
        return X.map_partitions(_transform_frame, local, columns, meta=meta)

    def _local_copy(self) -> _LocalLDA:
        """A one-process korrin.LDA with this fit and the compact model."""
        state = self.__getstate__()
        state["model_"] = TopicModel._from_bytes(self.model_._to_bytes(compact=True))
        local = _LocalLDA.__new__(_LocalLDA)
        local.__setstate__(state)
        return local


def _transform_block(block: Any, local: _LocalLDA) -> npt.NDArray[np.float64]:
    if block.shape[0] == 0:
        return np.empty((0, local.model_.num_topics), dtype=np.float64)
    return local.transform(block)


def _transform_rows(rows: Sequence[Any], local: _LocalLDA) -> list[npt.NDArray[np.float64]]:
    source = _bag_rows_block(list(rows))
    if source is None:
        return []
    return list(local.transform(source))


def _bag_rows_block(rows: list[Any]) -> Any:
    import scipy.sparse as sp  # type: ignore[import-untyped, unused-ignore]
    if not rows:
        return None
    if any(sp.issparse(row) for row in rows):
        return sp.vstack([sp.csr_array(row).reshape(1, -1) for row in rows], format="csr")
    return np.vstack([np.asarray(row).reshape(1, -1) for row in rows])


def _transform_frame(frame: Any, local: _LocalLDA, columns: list[str]) -> Any:
    import pandas as pd  # type: ignore[import-untyped, unused-ignore]
    if len(frame) == 0:
        values = np.empty((0, len(columns)), dtype=np.float64)
    else:
        values = local.transform(frame)
    return pd.DataFrame(values, index=frame.index, columns=columns)


def _collection_kind(X: Any) -> str | None:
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


def _sources_of(client: Any, X: Any, kind: str) -> tuple[list[Any], int, list[str], bool]:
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
        n_features = int(np.shape(first[0])[-1])
        build = [delayed(_bag_rows_source)(p, n_features) for p in partitions]
    else:
        raise TypeError(
            "LDA.fit on a cluster takes a dask array or bag of count rows or a "
            f"DistributedCorpus, got {type(X).__name__}"
        )
    sources = client.compute(build, optimize_graph=False)
    vocabulary = [str(j) for j in range(n_features)]
    return list(sources), n_features, vocabulary, False


def _layout(
    infos: list[tuple[int, int, Any, Any, Any]], kind: str
) -> tuple[int, npt.NDArray[np.int64], list[str], list[str]]:
    """(rows, empty rows, document names, labels) of the whole input."""
    n_rows = 0
    empty: list[npt.NDArray[np.int64]] = []
    names: list[str] = []
    labels: list[str] = []
    for num_docs, rows, kept, part_names, part_labels in infos:
        kept = np.asarray(kept, dtype=np.int64)
        if kind == "corpus":
            names.extend(part_names)
            labels.extend(part_labels)
        else:
            missing = np.setdiff1d(np.arange(rows, dtype=np.int64), kept, assume_unique=True)
            empty.append(missing + n_rows)
            names.extend(f"doc_{n_rows + r}" for r in kept.tolist())
            labels.extend([""] * num_docs)
        n_rows += rows
    empty_rows = np.concatenate(empty) if empty else np.zeros(0, dtype=np.int64)
    return n_rows, empty_rows, names, labels
