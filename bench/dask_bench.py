"""The distributed fit's per-sweep cost against the in-process parallel engine.

On synthetic corpora (documents of 100 tokens, words drawn from a Zipf law
over 20 000 words) of 1M to 20M tokens, K = 100, on this machine's cores:

  in-process   korrin.LDA(sampler="parallel", n_jobs=2).fit: one process,
               two threads
  dask 2x1     korrin.dask.LDA on a LocalCluster of 2 worker processes of 1
               thread each, one partition per worker
  dask 1x1     the same on 1 worker (the scaling row: 2 workers against 1)

A sweep's time is measured as the difference between fits of S2 and S1
sweeps (everything else, building the corpus and the partitions,
initialisation and the final gathering, cancels out), divided by S2 - S1.
For the 2-worker rows the sweep is also split into what the client waits
on: the snapshot's broadcast (scatter), the partitions' sweeps (submit to
gathered counts: worker time plus scheduling), the merge of the counts and
the making of the next snapshot; "other" is the rest. Best of RUNS runs;
nothing is asserted.

Needs a quiet machine: every figure is a wall-clock time.

    make bench-dask                         # 1M, 5M, 20M tokens
    BENCH_TOKENS=1000000 make bench-dask    # one size
"""
from __future__ import annotations

import os
import sys
import time
import types
from collections import defaultdict
from typing import Any

import numpy as np
import scipy.sparse as sp

import _korrin
import korrin
import korrin.dask as kd

DOC_LENGTH = 100
VOCABULARY = 20_000
TOPICS = 100
SWEEPS = (3, 8)
RUNS = 2


def zipf_corpus(tokens: int, seed: int = 1) -> sp.csr_array:
    """Count rows of documents of DOC_LENGTH tokens, words by a Zipf law."""
    rng = np.random.default_rng(seed)
    ranks = np.arange(1, VOCABULARY + 1, dtype=np.float64)
    p = 1.0 / ranks
    p /= p.sum()
    docs = tokens // DOC_LENGTH
    words = rng.choice(VOCABULARY, size=docs * DOC_LENGTH, p=p).astype(np.int32)
    rows = np.repeat(np.arange(docs, dtype=np.int64), DOC_LENGTH)
    matrix = sp.csr_array((np.ones(len(words), dtype=np.int64), (rows, words)),
                          shape=(docs, VOCABULARY))
    matrix.sum_duplicates()
    return matrix


def params(sweeps: int) -> dict[str, Any]:
    return dict(n_components=TOPICS, max_iter=sweeps, burn_in=0, optimize_interval=0,
                num_samples=1, sample_interval=0, random_state=7)


def best(run: Any) -> float:
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def per_sweep(fit: Any) -> float:
    low, high = SWEEPS
    return (best(lambda: fit(high)) - best(lambda: fit(low))) / (high - low)


class Timed:
    """Adds the wall time of calls to named buckets."""

    def __init__(self) -> None:
        self.buckets: dict[str, float] = defaultdict(float)

    def wrap(self, name: str, function: Any) -> Any:
        def timed(*args: Any, **kwargs: Any) -> Any:
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                self.buckets[name] += time.perf_counter() - start
        return timed


def timed_parts(matrix: sp.csr_array, chunks: tuple[int, ...], sweeps: int) -> dict[str, float]:
    """One distributed fit with its client-side waits split into buckets."""
    import dask.array as da

    timer = Timed()
    chain = kd._Chain
    saved = (chain.scatter, chain.sweep, kd._korrin)
    chain.scatter = timer.wrap("broadcast", chain.scatter)  # type: ignore[method-assign]
    original_sweep = chain.sweep

    def sweep(self: Any, snapshot: bytes, seed: int, number: int, statistics: bool) -> Any:
        start = time.perf_counter()
        result = original_sweep(self, snapshot, seed, number, statistics)
        timer.buckets["sweeps (submit to counts)"] += time.perf_counter() - start
        return result

    class Merger:
        def __init__(self, inner: Any) -> None:
            self.inner = inner
            self.merge = timer.wrap("merge", inner.merge)
            self.snapshot = timer.wrap("snapshot", inner.snapshot)

        def __getattr__(self, name: str) -> Any:
            return getattr(self.inner, name)

    def create(*args: Any) -> Merger:
        return Merger(_korrin._ChainMerger.create(*args))

    namespace = types.SimpleNamespace(**{n: getattr(_korrin, n) for n in dir(_korrin)})
    namespace._ChainMerger = types.SimpleNamespace(create=create)
    kd._korrin = namespace  # type: ignore[assignment]
    chain.sweep = sweep  # type: ignore[method-assign]
    try:
        X = da.from_array(matrix, chunks=(chunks, (VOCABULARY,)), asarray=False, fancy=False)
        start = time.perf_counter()
        kd.LDA(**params(sweeps)).fit(X)
        total = time.perf_counter() - start
    finally:
        chain.scatter, chain.sweep, kd._korrin = saved  # type: ignore[method-assign]
    result = {name: value / sweeps for name, value in timer.buckets.items()}
    result["sweeps (submit to counts)"] -= result.get("broadcast", 0.0)
    result["whole fit / sweeps"] = total / sweeps
    return result


def main() -> None:
    import dask.array as da
    import distributed

    sizes = [int(s) for s in os.environ.get("BENCH_TOKENS", "1000000,5000000,20000000").split(",")]
    print(f"K = {TOPICS}, V = {VOCABULARY}, documents of {DOC_LENGTH} tokens; seconds per sweep "
          f"from fits of {SWEEPS[0]} and {SWEEPS[1]} sweeps, best of {RUNS}")
    print(f"{'tokens':>10} {'in-process':>11} {'dask 2x1':>9} {'ratio':>6} {'dask 1x1':>9} "
          f"{'2 vs 1':>7}")
    breakdowns = {}
    for tokens in sizes:
        matrix = zipf_corpus(tokens)
        rows = matrix.shape[0]
        local = per_sweep(lambda s: korrin.LDA(sampler="parallel", n_jobs=2, **params(s))
                          .fit(matrix))
        figures = {}
        for workers in (2, 1):
            cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                               processes=True, host="127.0.0.1",
                                               dashboard_address=None)
            with distributed.Client(cluster):
                halves = (rows // workers,) * (workers - 1) + (rows - rows // workers * (workers - 1),)
                X = da.from_array(matrix, chunks=(halves, (VOCABULARY,)), asarray=False,
                                  fancy=False)
                figures[workers] = per_sweep(lambda s: kd.LDA(**params(s)).fit(X))
                if workers == 2:
                    breakdowns[tokens] = timed_parts(matrix, halves, SWEEPS[1])
            cluster.close()
        print(f"{tokens:>10} {local:>11.3f} {figures[2]:>9.3f} {figures[2] / local:>6.2f} "
              f"{figures[1]:>9.3f} {figures[1] / figures[2]:>7.2f}")
        sys.stdout.flush()
    print("\nWhere a 2-worker sweep's time goes (seconds per sweep, client side):")
    for tokens, parts in breakdowns.items():
        listed = ", ".join(f"{name} {value:.3f}" for name, value in parts.items())
        print(f"{tokens:>10}: {listed}")


if __name__ == "__main__":
    main()
