"""The peer benchmark's shared inputs survive every measure.

One copy of a corpus's training and held-out documents is handed to every
system in turn, so a measure that changed them in place would train or score
every later system on other documents.  scipy keeps index arrays of a fitting
type without copying, and ``sum_duplicates`` sorts and compacts them in place.
"""
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("scipy")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench" / "peers"))

import metrics  # noqa: E402
import systems  # noqa: E402


@pytest.fixture
def documents():
    # Repeated and unsorted words within documents: what sum_duplicates rewrites.
    rng = np.random.default_rng(3)
    lengths = rng.integers(1, 30, size=40)
    ptr = np.concatenate([[0], np.cumsum(lengths)])
    tokens = rng.integers(0, 12, size=int(ptr[-1]))
    return ptr, tokens


@pytest.mark.parametrize("ptr_type", [np.int32, np.int64])
@pytest.mark.parametrize("token_type", [np.int32, np.int64])
def test_measures_leave_documents_unchanged(documents, ptr_type, token_type):
    ptr, tokens = documents[0].astype(ptr_type), documents[1].astype(token_type)
    half = len(ptr) // 2
    fold = (ptr[: half + 1].copy(), tokens[: ptr[half]].copy())
    score = ((ptr[half:] - ptr[half]).astype(ptr_type), tokens[ptr[half] :].copy())
    inputs = [ptr, tokens, *fold, *score]
    before = [a.copy() for a in inputs]
    phi = np.random.default_rng(0).random((4, 12))

    first = metrics.heldout_loglik(phi, *fold, *score)
    metrics.umass(phi, ptr, tokens)
    data = systems.Data(Path("."), [str(w) for w in range(12)], ptr, tokens)
    counts = data.dtm()
    assert all(np.array_equal(a, b) for a, b in zip(inputs, before))
    # Measured again on the same objects, the figures are the same.
    assert metrics.heldout_loglik(phi, *fold, *score) == first
    assert np.array_equal(data.dtm().toarray(), counts.toarray())
    assert counts.sum() == len(tokens)
