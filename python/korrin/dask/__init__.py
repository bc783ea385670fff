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

from ._chain import ChainLostError
from ._corpus import DistributedCorpus, from_texts
from ._estimator import LDA

__all__ = ["ChainLostError", "DistributedCorpus", "LDA", "from_texts"]
