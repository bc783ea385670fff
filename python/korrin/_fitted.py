"""The fitted state of an estimator: one record, however the model was made.

``LDA.fit``, ``korrin.dask.LDA.fit``, ``korrin.load`` and unpickling all
lay out the same attributes from a native model and what the model does
not hold (the seed, the number of main sweeps, the input rows that gave no
token). `fitted_state` builds that record; `model_arrays` the part of it
that is views of the model's memory, which a pickle leaves out (`DERIVED`)
and rebuilds.
"""

from __future__ import annotations

from typing import Any, Final

import numpy as np
import numpy.typing as npt

from _korrin import TopicModel

# Fitted attributes that are views of the model's memory, rebuilt from
# model_ instead of being pickled a second time.
DERIVED: Final = ("components_", "doc_topic_")

# Private fitted attributes (they do not end in "_").
PRIVATE: Final = ("_n_rows", "_empty_rows")


def fitted_state(
    model: TopicModel,
    *,
    seed: int,
    n_iter: int,
    n_rows: int,
    empty_rows: npt.NDArray[np.int64],
    feature_names: npt.NDArray[np.object_] | None,
    trace: list[tuple[int, float]] | None = None,
) -> dict[str, Any]:
    """Every fitted attribute of an estimator whose model is `model`.

    `n_rows` counts the input rows and `empty_rows` lists those that gave
    no token (the model has a document for each other row, in order);
    `feature_names` are the named features, or None; `trace` the (sweep,
    log-likelihood per token) pairs the run computed, kept as
    ``log_likelihood_trace_`` when there are any.
    """
    state: dict[str, Any] = {
        "model_": model,
        "seed_": seed,
        "n_iter_": n_iter,
        "n_features_in_": model.num_types,
        "_n_rows": n_rows,
        "_empty_rows": empty_rows,
    }
    if feature_names is not None:
        state["feature_names_in_"] = feature_names
    state.update(model_arrays(model, n_rows, empty_rows, feature_names is not None))
    if trace:
        state["log_likelihood_trace_"] = np.array(
            trace, dtype=[("sweep", np.int64), ("ll_per_token", np.float64)]
        )
    return state


def model_arrays(
    model: TopicModel, n_rows: int, empty_rows: npt.NDArray[np.int64], named: bool
) -> dict[str, Any]:
    """The fitted arrays laid out from the model, without copying its matrices."""
    alpha = np.asarray(model.alpha, dtype=np.float64)
    doc_topic = np.asarray(model._doc_topic_view())
    if len(empty_rows):
        # Rows that gave no token keep their place, with the prior mean.
        full = np.empty((n_rows, model.num_topics), dtype=np.float64)
        kept = np.ones(n_rows, dtype=bool)
        kept[empty_rows] = False
        full[kept] = doc_topic
        full[~kept] = alpha / alpha.sum()
        full.setflags(write=False)
        doc_topic = full
    return {
        "components_": np.asarray(model._word_topic_view()).T,
        "doc_topic_": doc_topic,
        "alpha_": alpha,
        "beta_": float(model.beta),
        "vocabulary_": model.vocabulary if named else None,
    }
