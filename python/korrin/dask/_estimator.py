"""``korrin.dask.LDA``: the estimator whose fit runs on the cluster."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from _korrin import TopicModel

from .._fitted import fitted_state
from .._lda import LDA as _LocalLDA
from .._params import InvalidParameterError, in_estimator_terms, seed_from, threads
from .._progress import fit_progress
from ._chain import run_fit
from ._cluster import current_client
from ._sources import bag_rows_block, collection_kind, sources_of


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
        early_stop: float | None = None,
        early_stop_window: int = 3,
        n_blocks: int | None = None,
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
            early_stop=early_stop,
            early_stop_window=early_stop_window,
            n_blocks=n_blocks,
        )

    def _fit(self, X: Any) -> dict[str, Any]:
        kind = collection_kind(X)
        if self.sampler != "parallel":
            raise InvalidParameterError(
                f"The 'sampler' parameter of {type(self).__name__} must be 'parallel' "
                f"(the chain that runs on a cluster). Got {self.sampler!r} instead."
            )
        if kind is None:
            return super()._fit(X)
        k, settings = self._checked_settings()
        num_threads = threads(type(self).__name__, self.n_jobs)
        seed = seed_from(self.random_state)
        client = current_client()
        sources, num_types, vocabulary, named = sources_of(client, X, kind)
        empty_message = (
            "corpus contains no documents"
            if kind == "corpus"
            else "X holds no tokens: every row is empty "
            "(LDA.fit needs at least one count of 1 or more)"
        )
        run: dict[str, Any] = dict(
            num_topics=k, num_types=num_types, vocabulary=vocabulary, settings=settings,
            seed=seed, threads=num_threads, kind=kind, empty_message=empty_message,
        )
        try:
            with fit_progress(f"{type(self).__name__}.fit", self.verbose, settings) as (main, hook):
                model, n_rows, empty_rows, n_iter = run_fit(client, sources, progress=hook, **run)
        except ValueError as error:
            renamed = in_estimator_terms(error)
            if renamed is None:
                raise
            raise renamed from None
        return fitted_state(
            model, seed=seed, n_iter=n_iter, n_rows=n_rows,
            empty_rows=empty_rows,
            feature_names=np.asarray(vocabulary, dtype=object) if named else None,
            trace=main.trace,
        )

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
        kind = collection_kind(X)
        if kind == "corpus":
            return super().transform(X.gather())
        if kind is None:
            return super().transform(X)
        self._check_fitted()
        client = current_client()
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
    source = bag_rows_block(list(rows))
    if source is None:
        return []
    return list(local.transform(source))


def _transform_frame(frame: Any, local: _LocalLDA, columns: list[str]) -> Any:
    import pandas as pd  # type: ignore[import-untyped, unused-ignore]
    if len(frame) == 0:
        values = np.empty((0, len(columns)), dtype=np.float64)
    else:
        values = local.transform(frame)
    return pd.DataFrame(values, index=frame.index, columns=columns)
