"""The estimator file: ``LDA.save`` and ``korrin.load``.

Layout (all integers little-endian)::

    offset  size  field
    0       8     magic b"\\x89KLD\\r\\n\\x1a\\n" (KLD: korrin LDA)
    8       2     format major version (2)
    10      2     format minor version (0)
    12      4     header length H, at most 2**30
    16      8     payload length P
    24      H     header: UTF-8 JSON object {"params": {...}, "fitted": {...}}
    24+H    P     payload: the model file's bytes (``TopicModel._to_bytes``)
    24+H+P  4     CRC-32C of every byte before it

The file ends right after the checksum. The header holds the estimator's
parameters (numbers, booleans and None only) and what the model file does not:
the seed, the number of features and whether they have names, the number of
main sweeps, and which input rows had no token (to lay out ``doc_topic_`` with
one row per input row). No pickle is inside: loading a file runs no code from
it. The high-bit first byte and the CR-LF/EOF bytes of the magic catch files
mangled by text-mode transfers, as PNG's signature does.

Format 1.0, written by korrin 0.1.0, has the same layout with zlib's CRC-32 as
its checksum; it is still read. A reader refuses a file whose version is newer
than the one it writes, and names the versions it reads for any other.

The container (magic, versions, lengths, checksum, the header's UTF-8) is
written and checked by the core (``_korrin._estimator_file_frame`` and
``_korrin._load_estimator_file``), which reads no more of a file than its
fixed fields allow; this module builds and checks the header's contents. The
file is written through the core's atomic writer (``_korrin._write_file``), as
every file of the package is.
"""

from __future__ import annotations

import errno
import json
import math
import numbers
import os
import stat
from typing import Any

import numpy as np

from _korrin import _estimator_file_frame, _load_estimator_file, _write_file

from ._fitted import fitted_state
from ._params import PARAM_NAMES as _PARAM_NAMES
from ._params import SAMPLERS


# The first bytes of the model file TopicModel.save writes, told apart in messages.
_MODEL_MAGIC = b"\x89KMODEL\n"

# The parameters that are strings, with the values a file may hold.
_STRING_PARAMS = {"sampler": SAMPLERS}

# Parameters newer than the format, written only when they differ from these
# defaults: a file of an estimator that does not use them is the file earlier
# releases wrote and read (they refuse parameters they do not know).
_WRITTEN_WHEN_SET = {"early_stop": None, "early_stop_window": 3, "n_blocks": None}


def save_estimator(estimator: Any, path: str | os.PathLike[str], *, compact: bool) -> None:
    """Write a fitted estimator (a ``korrin.LDA``) to `path` atomically."""
    target = _fspath(path)
    header = {
        "params": {
            name: _json_param(name, value)
            for name, value in estimator.get_params().items()
            if name not in _WRITTEN_WHEN_SET or value != _WRITTEN_WHEN_SET[name]
        },
        "fitted": {
            "seed": int(estimator.seed_),
            "n_features_in": int(estimator.n_features_in_),
            "has_feature_names": "feature_names_in_" in estimator.__dict__,
            "n_iter": int(estimator.n_iter_),
            "n_rows": int(estimator._n_rows),
            "empty_rows": [int(i) for i in estimator._empty_rows],
        },
    }
    header_bytes = json.dumps(header, separators=(",", ":"), allow_nan=False).encode("utf-8")
    payload = estimator.model_._to_bytes(compact=compact)
    head, trailer = _estimator_file_frame(header_bytes, payload)
    try:
        _write_file(target, [head, header_bytes, payload, trailer])
    except FileNotFoundError as error:
        directory = os.path.dirname(os.path.abspath(target))
        if os.path.isdir(directory):
            raise
        raise FileNotFoundError(
            errno.ENOENT, f"no such folder to save into ({directory})", target
        ) from None


def load_estimator(path: str | os.PathLike[str]) -> tuple[dict[str, Any], dict[str, Any]]:
    """Read an estimator written by ``LDA.save``: its parameters and fitted state."""
    source = _fspath(path)
    try:
        header, model = _load_estimator_file(source)
    except ValueError as error:
        if _starts_with(source, _MODEL_MAGIC):
            raise ValueError(
                f"{source}: this is a korrin model file (TopicModel.save), not an estimator "
                "file (LDA.save): read it with korrin.TopicModel.load"
            ) from None
        raise ValueError(f"{source}: {error}") from None
    params, fitted = _check_header(header, source)
    n_rows = fitted["n_rows"]
    empty_rows = np.asarray(fitted["empty_rows"], dtype=np.int64)
    if fitted["n_features_in"] != model.num_types:
        _damaged(source, "the header's number of features differs from the model's")
    if n_rows - len(empty_rows) != model.num_docs:
        _damaged(source, "the header's rows do not match the model's documents")
    names = np.asarray(model.vocabulary, dtype=object) if fitted["has_feature_names"] else None
    state = fitted_state(model, seed=fitted["seed"], n_iter=fitted["n_iter"], n_rows=n_rows,
                         empty_rows=empty_rows, feature_names=names)
    return params, state


def _starts_with(path: str, magic: bytes) -> bool:
    """Whether the file at `path` opens with `magic` (False when unreadable)."""
    try:
        return regular_file_head(path, len(magic)) == magic
    except OSError:
        return False


def regular_file_head(path: str, size: int) -> bytes:
    """The first `size` bytes of the file at `path` when it is a regular file,
    else b"" (a directory, FIFO or device): a second look at a pipe would
    wait for a writer that has gone, or take bytes meant for the reader.
    Raises OSError when the path cannot be opened."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return b""
        with os.fdopen(fd, "rb", closefd=True) as f:
            fd = -1
            return f.read(size)
    finally:
        if fd >= 0:
            os.close(fd)


def _check_header(header: bytes, source: str) -> tuple[dict[str, Any], dict[str, Any]]:
    try:
        document = json.loads(header.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        _damaged(source, "the header is not UTF-8 JSON")
    if not isinstance(document, dict) or set(document) != {"params", "fitted"}:
        _damaged(source, "the header lacks 'params' or 'fitted'")
    params, fitted = document["params"], document["fitted"]
    if not isinstance(params, dict) or not set(params) <= set(_PARAM_NAMES):
        _damaged(source, "unknown estimator parameters in the header")
    for name, value in params.items():
        if name in _STRING_PARAMS:
            if value not in _STRING_PARAMS[name]:
                _damaged(source, f"parameter {name!r} is not one of {_STRING_PARAMS[name]}")
        elif value is not None and not isinstance(value, (bool, int, float)):
            _damaged(source, f"parameter {name!r} is not a number")
    expected_fields = {"seed", "n_features_in", "has_feature_names", "n_iter", "n_rows", "empty_rows"}
    if not isinstance(fitted, dict) or set(fitted) != expected_fields:
        _damaged(source, "the header's fitted fields are incomplete")
    for name in ("seed", "n_features_in", "n_iter", "n_rows"):
        value = fitted[name]
        if type(value) is not int or value < 0:
            _damaged(source, f"{name} is not a non-negative integer")
    if fitted["seed"] >= 2**64:
        _damaged(source, "seed is out of range")
    if type(fitted["has_feature_names"]) is not bool:
        _damaged(source, "has_feature_names is not a boolean")
    empty_rows = fitted["empty_rows"]
    if not isinstance(empty_rows, list) or not all(type(i) is int for i in empty_rows):
        _damaged(source, "empty_rows is not a list of integers")
    if any(not 0 <= i < fitted["n_rows"] for i in empty_rows) or any(
        a >= b for a, b in zip(empty_rows, empty_rows[1:])
    ):
        _damaged(source, "empty_rows is not an increasing list of row indices")
    return params, fitted


def _damaged(source: str, what: str) -> Any:
    raise ValueError(f"{source}: damaged korrin estimator file: {what}")


def _json_param(name: str, value: Any) -> Any:
    """A parameter as JSON: numbers, booleans, None and the known strings; NumPy
    generators as None."""
    if value is None or isinstance(value, bool):
        return value
    if name in _STRING_PARAMS and value in _STRING_PARAMS[name]:
        return value
    if isinstance(value, (np.random.RandomState, np.random.Generator)):
        # A generator's state is not saved; seed_ keeps the seed drawn from it.
        return None
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real) and math.isfinite(float(value)):
        return float(value)
    raise ValueError(f"cannot save parameter {name}={value!r}: not a finite number")


def _fspath(path: str | os.PathLike[str]) -> str:
    target = os.fspath(path)
    if not isinstance(target, str):
        raise TypeError(f"path must be str or os.PathLike[str], not {type(path).__name__}")
    return target
