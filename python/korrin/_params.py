"""The estimator's parameters: their names, constraint table and checks.

`PARAMETERS` lists every parameter of ``korrin.LDA`` (and of
``korrin.dask.LDA``, which only changes a default) in the order of the
constructor, each with the constraint ``fit`` checks it against. The
constructors store their arguments and nothing else, as scikit-learn
requires; `checked_settings` checks them all and turns them into the
trainer's keyword arguments, and the estimator file lists its parameters
from the same table.
"""

from __future__ import annotations

import math
import numbers
import os
import secrets
from typing import Any, Final, Protocol

import numpy as np

# The largest seed the engine takes (its seed is an unsigned 64-bit integer).
SEED_LIMIT: Final = 2**64

# Counts of sweeps and samples are unsigned 64-bit integers in the engine.
INT_LIMIT: Final = 2**64

# The most topics a model can hold: a topic id and a count share 32 bits.
MAX_TOPICS: Final = 2**31

# The most threads the engine starts for one call.
MAX_THREADS: Final = 1024

# The engine's bounds on the priors: each value at least PRIOR_FLOOR (below
# it, re-estimation stops giving numbers), each total at most PRIOR_TOTAL.
PRIOR_FLOOR: Final = 1e-10
PRIOR_TOTAL: Final = 1e300

# The most vocabulary slices and document stripes the blocked sampler takes.
MAX_BLOCKS: Final = 4096

#: The Gibbs chains ``sampler`` names.
SAMPLERS: Final = ("sequential", "parallel", "blocked")


class InvalidParameterError(ValueError, TypeError):
    """A parameter of the estimator has a wrong type or value (raised by ``fit``)."""


class Constraint(Protocol):
    """Checks one parameter's value; raises InvalidParameterError naming it."""

    def __call__(self, estimator: str, name: str, value: Any) -> None: ...


def _int_at_least(low: int, limit: int | None = None) -> Constraint:
    def check(estimator: str, name: str, value: Any) -> None:
        check_int(estimator, name, value, low, limit)

    return check


def _positive_real(estimator: str, name: str, value: Any) -> None:
    check_positive_real(estimator, name, value)


def _positive_real_or_none(estimator: str, name: str, value: Any) -> None:
    if value is not None:
        check_positive_real(estimator, name, value)


def _tolerance_or_none(estimator: str, name: str, value: Any) -> None:
    if value is None:
        return
    if (
        not isinstance(value, numbers.Real)
        or isinstance(value, bool)
        or not math.isfinite(float(value))
        or not 0 < float(value) < 1
    ):
        raise InvalidParameterError(
            f"The {name!r} parameter of {estimator} must be None or a float in the range "
            f"(0.0, 1.0). Got {value!r} instead."
        )


def _bool_or_int(estimator: str, name: str, value: Any) -> None:
    if not isinstance(value, (bool, numbers.Integral)):
        raise InvalidParameterError(
            f"The {name!r} parameter of {estimator} must be an instance of 'bool' or 'int'. "
            f"Got {value!r} instead."
        )


def _random_state(estimator: str, name: str, value: Any) -> None:
    if value is None or isinstance(value, (np.random.RandomState, np.random.Generator)):
        return
    if isinstance(value, numbers.Integral) and 0 <= int(value) < SEED_LIMIT:
        return
    raise InvalidParameterError(
        f"The {name!r} parameter of {estimator} must be an int in the range "
        f"[0, 2**64), an instance of 'numpy.random.RandomState' or "
        f"'numpy.random.Generator', or None. Got {value!r} instead."
    )


def _sampler(estimator: str, name: str, value: Any) -> None:
    if not isinstance(value, str) or value not in SAMPLERS:
        raise InvalidParameterError(
            f"The {name!r} parameter of {estimator} must be a str among "
            f"{{{', '.join(map(repr, SAMPLERS))}}}. Got {value!r} instead."
        )


def _blocks_or_none(estimator: str, name: str, value: Any) -> None:
    if value is not None:
        check_int(estimator, name, value, 1, MAX_BLOCKS + 1)


def _n_jobs(estimator: str, name: str, value: Any) -> None:
    threads(estimator, value)


#: Every parameter of the estimator, in the constructor's order, with its constraint.
PARAMETERS: Final[dict[str, Constraint]] = {
    "n_components": _int_at_least(1, MAX_TOPICS + 1),
    "doc_topic_prior": _positive_real_or_none,
    "topic_word_prior": _positive_real,
    "max_iter": _int_at_least(0),
    "burn_in": _int_at_least(0),
    "optimize_interval": _int_at_least(0),
    "num_samples": _int_at_least(1),
    "sample_interval": _int_at_least(0),
    "infer_iter": _int_at_least(0),
    "random_state": _random_state,
    "sampler": _sampler,
    "n_jobs": _n_jobs,
    "verbose": _bool_or_int,
    "early_stop": _tolerance_or_none,
    "early_stop_window": _int_at_least(1),
    "n_blocks": _blocks_or_none,
}

#: The parameter names, in the constructor's order.
PARAM_NAMES: Final = tuple(PARAMETERS)


def checked_settings(estimator: str, params: dict[str, Any]) -> tuple[int, dict[str, Any]]:
    """Check every parameter; return K and the trainer's keyword arguments.

    `params` maps each name of `PARAMETERS` to its value (``get_params``);
    `estimator` is the class name the messages give.
    """
    for name, constraint in PARAMETERS.items():
        constraint(estimator, name, params[name])
    k = int(params["n_components"])
    alpha_sum = None
    if params["doc_topic_prior"] is not None:
        prior = float(params["doc_topic_prior"])
        _check_floor(estimator, "doc_topic_prior", prior)
        alpha_sum = k * prior
        if not alpha_sum <= PRIOR_TOTAL:
            raise InvalidParameterError(
                f"The 'doc_topic_prior' parameter of {estimator} times n_components must be "
                f"at most {PRIOR_TOTAL:g}. Got {params['doc_topic_prior']!r} * {k} instead."
            )
    _check_floor(estimator, "topic_word_prior", float(params["topic_word_prior"]))
    return k, {
        "iterations": int(params["max_iter"]),
        "burn_in": int(params["burn_in"]),
        "optimize_interval": int(params["optimize_interval"]),
        "num_samples": int(params["num_samples"]),
        "sample_interval": int(params["sample_interval"]),
        "alpha_sum": alpha_sum,
        "beta": float(params["topic_word_prior"]),
        "early_stop_tolerance": 0.0 if params["early_stop"] is None else float(params["early_stop"]),
        "early_stop_window": int(params["early_stop_window"]),
    }


def _check_floor(estimator: str, name: str, value: float) -> None:
    if value < PRIOR_FLOOR:
        raise InvalidParameterError(
            f"The {name!r} parameter of {estimator} must be at least {PRIOR_FLOOR:g}. "
            f"Got {value!r} instead."
        )


# The engine's names in its refusals, and the parameters the user set.
_ENGINE_TERMS: Final = (
    ("num_topics=", "n_components="),
    ("beta times the vocabulary size", "topic_word_prior times the number of features"),
)


def in_estimator_terms(error: ValueError) -> ValueError | None:
    """The engine's refusal of a training run in the estimator's parameter
    names, or None when it names no parameter of the engine's."""
    message = str(error)
    for engine, estimator in _ENGINE_TERMS:
        message = message.replace(engine, estimator)
    return None if message == str(error) else ValueError(message)


def check_int(estimator: str, name: str, value: Any, low: int, limit: int | None = None) -> int:
    """`value` as an int in [`low`, `limit`), 2**64 by default (bools refused)."""
    limit = INT_LIMIT if limit is None else limit
    if (
        not isinstance(value, numbers.Integral)
        or isinstance(value, bool)
        or not low <= int(value) < limit
    ):
        bound = "2**64)" if limit == INT_LIMIT else f"{limit - 1}]"
        raise InvalidParameterError(
            f"The {name!r} parameter of {estimator} must be an int in the range "
            f"[{low}, {bound}. Got {value!r} instead."
        )
    return int(value)


def check_positive_real(estimator: str, name: str, value: Any) -> float:
    """`value` as a positive finite float (bools refused)."""
    if (
        not isinstance(value, numbers.Real)
        or isinstance(value, bool)
        or not math.isfinite(float(value))
        or float(value) <= 0
    ):
        raise InvalidParameterError(
            f"The {name!r} parameter of {estimator} must be a positive finite float. "
            f"Got {value!r} instead."
        )
    return float(value)


def threads(estimator: str, n_jobs: Any) -> int:
    """Threads for n_jobs, as scikit-learn counts them: None is 1, -1 every core."""
    if n_jobs is None:
        return 1
    if not isinstance(n_jobs, numbers.Integral) or isinstance(n_jobs, bool) or n_jobs == 0:
        raise InvalidParameterError(
            f"The 'n_jobs' parameter of {estimator} must be a non-zero int or None. "
            f"Got {n_jobs!r} instead."
        )
    jobs = int(n_jobs)
    if jobs > MAX_THREADS:
        raise InvalidParameterError(
            f"The 'n_jobs' parameter of {estimator} must be at most {MAX_THREADS}. "
            f"Got {n_jobs!r} instead."
        )
    if jobs > 0:
        return jobs
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return max(1, (cores or 1) + 1 + jobs)


def seed_from(random_state: Any) -> int:
    """One integer seed from an int, None (a fresh seed) or a NumPy generator."""
    if random_state is None:
        return secrets.randbits(63)
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(0, 2**63 - 1, dtype=np.int64))
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(0, 2**63 - 1, dtype=np.int64))
    return int(random_state)
