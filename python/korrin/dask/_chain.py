"""The partitioned chain: its parts on the workers, the driver on the client, recovery.

`run_fit` builds one part per input partition on the workers, merges their
counts on the client (``_korrin._ChainMerger``) and runs the schedule of
sweeps over them (`_sweeps`); `_Chain` holds the parts' states as futures,
checkpoints them and rebuilds them after a lost worker (see the
documentation of ``korrin.dask`` for how a fit runs and why a rebuilt chain
gives the same bits).
"""

from __future__ import annotations

import operator
import threading
from collections.abc import Callable
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

import _korrin
from _korrin import Corpus, TopicModel

from ._cluster import import_distributed, loss_errors, num_docs
from ._sources import Source, layout, source_info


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
        return bytes(8 * state.part.num_topics * num_docs(state.part.corpus))
    return state.doc_topic


def _make_part(
    source: Source, first_doc: int, num_topics: int, num_types: int, threads: int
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
            except loss_errors() as exc:
                self._recover(attempt, exc)
        raise AssertionError("unreachable")

    def gather(self, function: Callable[[_State], Any]) -> list[Any]:
        for attempt in range(_MAX_RECOVERIES + 1):
            try:
                futures = [self.client.submit(function, s, pure=False) for s in self.states]
                return list(self.client.gather(futures))
            except loss_errors() as exc:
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
            except loss_errors() as exc:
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
        distributed = import_distributed()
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
        distributed = import_distributed()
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
        except loss_errors() as exc:
            self._recover(attempt + 1, exc)


def run_fit(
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
) -> tuple[TopicModel, int, npt.NDArray[np.int64], int]:
    """Train on the partitions whose sources are given (futures, in order).

    Returns the model, the number of input rows, the rows that held no
    token and the main sweeps run.
    """
    infos = client.gather([client.submit(source_info, s, pure=False) for s in sources])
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
        assignments, doc_topic, main_sweeps = _sweeps(chain, merger, settings, seed, progress)
    except BaseException:
        chain.cancel()
        raise
    n_rows, empty_rows, names, labels = layout(infos, kind)
    model = merger.finish(
        assignments, doc_topic, settings["num_samples"], vocabulary, names, labels
    )
    return model, n_rows, empty_rows, main_sweeps


def _sweeps(
    chain: _Chain,
    merger: Any,
    settings: dict[str, Any],
    seed: int,
    progress: Callable[[int, int, float | None], None] | None,
) -> tuple[bytes, bytes, int]:
    """The engine's training schedule over the partitions.

    The steps come from the core, as the in-process engines take them; with
    early stop on, the plan hears every due log-likelihood and may end the
    main sweeps, as in process. Returns the final assignments and
    document-topic sums of all partitions, in document order, and the main
    sweeps run.
    """
    steps = _korrin._ScheduleSteps.create(
        settings["iterations"], settings["burn_in"], settings["optimize_interval"],
        settings["num_samples"], settings["sample_interval"],
        settings["early_stop_tolerance"], settings["early_stop_window"],
    )
    wants_ll = progress is not None or steps.needs_log_likelihood
    snapshot = bytes(merger.snapshot())
    for sweep, reestimate, log_likelihood, accumulate in steps:
        if sweep:
            merger.merge(chain.sweep(snapshot, seed, sweep, reestimate))
            if reestimate:
                merger.optimize()
            snapshot = bytes(merger.snapshot())
            ll_per_token = None
            if log_likelihood and wants_ll:
                ll = merger.log_likelihood(chain.log_likelihood(snapshot))
                ll_per_token = ll / float(merger.total_tokens)
                steps.observe_log_likelihood(ll_per_token)
            if progress is not None:
                progress(sweep, steps.total_sweeps, ll_per_token)
        if accumulate:
            merger.accumulate_word_topic()
            chain.accumulate(snapshot)
    assignments = b"".join(chain.gather(_assignments_of))
    doc_topic = b"".join(chain.gather(_doc_topic_of))
    return assignments, doc_topic, steps.main_sweeps
