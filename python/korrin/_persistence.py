"""The estimator file: ``LDA.save`` and ``korrin.load``.

Layout (all integers little-endian)::

    offset  size  field
    0       8     magic b"\\x89KLD\\r\\n\\x1a\\n" (KLD: korrin LDA)
    8       2     format major version (1)
    10      2     format minor version (0)
    12      4     header length H
    16      8     payload length P
    24      H     header: UTF-8 JSON object {"params": {...}, "fitted": {...}}
    24+H    P     payload: the model file's bytes (``TopicModel._to_bytes``)
    24+H+P  4     CRC-32 (zlib) of every byte before it

The file ends right after the CRC. The header holds the estimator's
parameters (numbers, booleans and None only) and what the model file does not:
the seed, the number of features and whether they have names, the number of
main sweeps, and which input rows had no token (to lay out ``doc_topic_`` with
one row per input row). No pickle is inside: loading a file runs no code from
it. The high-bit first byte and the CR-LF/EOF bytes of the magic catch files
mangled by text-mode transfers, as PNG's signature does.

A reader refuses a file whose version is newer than the one it writes.
"""

from __future__ import annotations

import errno
import json
import math
import numbers
import os
import secrets
import struct
import zlib
from typing import Any

import numpy as np

from _korrin import TopicModel

from ._fitted import fitted_state
from ._params import PARAM_NAMES as _PARAM_NAMES
from ._params import SAMPLERS

MAGIC = b"\x89KLD\r\n\x1a\n"
# The first bytes of the model file TopicModel.save writes, told apart in messages.
_MODEL_MAGIC = b"\x89KMODEL\n"
FORMAT_VERSION = (1, 0)
_FIXED = struct.Struct("<8sHHIQ")
_CRC = struct.Struct("<I")
# Far more than any real header (parameters plus the indices of empty
# rows); a larger claim is refused before anything is read for it.
_MAX_HEADER = 1 << 30

# The parameters that are strings, with the values a file may hold.
_STRING_PARAMS = {"sampler": SAMPLERS}


def save_estimator(estimator: Any, path: str | os.PathLike[str], *, compact: bool) -> None:
    """Write a fitted estimator (a ``korrin.LDA``) to `path` atomically."""
    target = _fspath(path)
    header = {
        "params": {name: _json_param(name, value) for name, value in estimator.get_params().items()},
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
    head = _FIXED.pack(MAGIC, *FORMAT_VERSION, len(header_bytes), len(payload))
    crc = zlib.crc32(payload, zlib.crc32(header_bytes, zlib.crc32(head)))
    _write_atomically(target, [head, header_bytes, payload, _CRC.pack(crc)])


def load_estimator(path: str | os.PathLike[str]) -> tuple[dict[str, Any], dict[str, Any]]:
    """Read an estimator written by ``LDA.save``: its parameters and fitted state."""
    source = _fspath(path)
    with open(source, "rb") as f:
        blob = f.read()
    header, payload = _split(blob, source)
    params, fitted = _check_header(header, source)
    model = TopicModel._from_bytes(payload)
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


def _split(blob: bytes, source: str) -> tuple[bytes, bytes]:
    """Check the frame (magic, version, lengths, CRC); return header and payload."""
    if len(blob) < len(MAGIC) or blob[: len(MAGIC)] != MAGIC:
        if MAGIC.startswith(blob[: len(MAGIC)]) and len(blob) < len(MAGIC):
            raise ValueError(f"{source}: truncated korrin estimator file ({len(blob)} bytes)")
        if blob.startswith(_MODEL_MAGIC):
            raise ValueError(
                f"{source}: this is a korrin model file (TopicModel.save), not an estimator "
                "file (LDA.save): read it with korrin.TopicModel.load"
            )
        raise ValueError(f"{source}: not a korrin estimator file (wrong magic bytes)")
    if len(blob) < _FIXED.size:
        raise ValueError(f"{source}: truncated korrin estimator file ({len(blob)} bytes)")
    _, major, minor, header_length, payload_length = _FIXED.unpack_from(blob)
    if (major, minor) > FORMAT_VERSION:
        raise ValueError(
            f"{source}: estimator file format {major}.{minor} is newer than this korrin "
            f"reads (up to {FORMAT_VERSION[0]}.{FORMAT_VERSION[1]}); update korrin"
        )
    if major < FORMAT_VERSION[0]:
        raise ValueError(f"{source}: unknown estimator file format {major}.{minor}")
    if header_length > _MAX_HEADER:
        _damaged(source, f"header length {header_length} is out of range")
    expected = _FIXED.size + header_length + payload_length + _CRC.size
    if len(blob) < expected:
        raise ValueError(
            f"{source}: truncated korrin estimator file ({len(blob)} bytes, the header "
            f"declares {expected})"
        )
    if len(blob) > expected:
        _damaged(source, f"{len(blob) - expected} bytes after the end of the estimator file")
    body_end = expected - _CRC.size
    (stored_crc,) = _CRC.unpack_from(blob, body_end)
    if zlib.crc32(memoryview(blob)[:body_end]) != stored_crc:
        _damaged(source, "checksum mismatch")
    header_start = _FIXED.size
    payload_start = header_start + header_length
    return blob[header_start:payload_start], blob[payload_start:body_end]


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


def _write_atomically(target: str, chunks: list[bytes]) -> None:
    """Write to a new file beside `target`, fsync it, and rename it over `target`.

    A failure at any step removes the new file and leaves `target` as it was.
    """
    directory = os.path.dirname(os.path.abspath(target))
    if os.path.isdir(target):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), target)
    if os.path.exists(target) and not os.access(target, os.W_OK):
        # The rename only needs a writable directory; do not replace a file
        # the caller could not write.
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), target)
    base = os.path.basename(target)
    while True:
        temporary = os.path.join(directory, f".{base}.{secrets.token_hex(6)}.tmp")
        try:
            # 0o666 minus the umask, the mode an ordinary new file gets.
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        except OSError as exc:
            # Name the file the caller asked for, not the temporary one.
            what = "no such folder" if exc.errno == errno.ENOENT else exc.strerror
            raise type(exc)(exc.errno, f"{what} to save into ({directory})", target) from None
        break
    try:
        with os.fdopen(fd, "wb") as f:
            for chunk in chunks:
                f.write(chunk)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    try:
        dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(dir_fd)
    except OSError:
        pass
    finally:
        os.close(dir_fd)
