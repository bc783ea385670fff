"""Access to the Dask cluster, shared by the parts of korrin.dask."""

from __future__ import annotations

from typing import Any

from _korrin import Corpus


def import_distributed() -> Any:
    try:
        import distributed  # type: ignore[import-untyped, unused-ignore]
    except ImportError as exc:  # pragma: no cover - depends on the installation
        raise ImportError(
            "korrin.dask needs dask[distributed]; install it with "
            "pip install 'korrin[dask]'"
        ) from exc
    return distributed


def current_client() -> Any:
    return import_distributed().get_client()


def loss_errors() -> tuple[type[BaseException], ...]:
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



def num_docs(corpus: Corpus | None) -> int:
    """Documents of a partition's corpus; None is a partition without rows."""
    return 0 if corpus is None else corpus.num_docs

