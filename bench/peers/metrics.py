"""Quality measures applied identically to every system's topic-word matrix.

heldout_loglik: document completion.  For every held-out document the topic
proportions are folded in on the first half of its tokens with the topic-word
matrix fixed (an EM fixed point under a symmetric Dirichlet prior whose total
is 1), then the second half is scored: the mean over its tokens of
log sum_k theta_dk phi_kw.

umass: UMass coherence of each topic's 10 most probable words on the training
documents, sum over ranked pairs (m > l) of log((D(w_m, w_l) + 1) / D(w_l)),
averaged over the 45 pairs and then over the topics.
"""
from __future__ import annotations

import numpy as np
import scipy.sparse

FOLD_ITERATIONS = 100
PRIOR_TOTAL = 1.0
CHUNK = 1 << 22  # elements of the (nonzeros x K) scratch array


def _csr(ptr: np.ndarray, tokens: np.ndarray, num_types: int) -> scipy.sparse.csr_matrix:
    # Copies: scipy keeps arrays of a fitting type as they are, and sum_duplicates
    # sorts and compacts them in place, which would change the caller's documents.
    x = scipy.sparse.csr_matrix((np.ones(len(tokens)), np.array(tokens), np.array(ptr)),
                                shape=(len(ptr) - 1, num_types))
    x.sum_duplicates()
    return x


def _mix(theta: np.ndarray, phi_t: np.ndarray, rows: np.ndarray, cols: np.ndarray) -> np.ndarray:
    """sum_k theta[rows, k] * phi[k, cols] for every (row, col) pair, in chunks."""
    out = np.empty(len(rows))
    step = max(1, CHUNK // theta.shape[1])
    for s in range(0, len(rows), step):
        r, c = rows[s : s + step], cols[s : s + step]
        out[s : s + step] = np.einsum("ij,ij->i", theta[r], phi_t[c])
    return out


def heldout_loglik(phi: np.ndarray, fold_ptr, fold_tokens, score_ptr, score_tokens) -> float:
    K, V = phi.shape
    phi = np.maximum(phi, 1e-300)
    phi = phi / phi.sum(axis=1, keepdims=True)
    phi_t = np.ascontiguousarray(phi.T)
    x1 = _csr(fold_ptr, fold_tokens, V)
    x2 = _csr(score_ptr, score_tokens, V)
    D = x1.shape[0]
    rows1 = np.repeat(np.arange(D), np.diff(x1.indptr))
    prior = PRIOR_TOTAL / K
    theta = np.full((D, K), 1.0 / K)
    for _ in range(FOLD_ITERATIONS):
        mix = _mix(theta, phi_t, rows1, x1.indices)
        r = scipy.sparse.csr_matrix((x1.data / mix, x1.indices, x1.indptr), shape=x1.shape)
        theta = theta * (r @ phi_t) + prior
        theta /= theta.sum(axis=1, keepdims=True)
    rows2 = np.repeat(np.arange(D), np.diff(x2.indptr))
    mix = _mix(theta, phi_t, rows2, x2.indices)
    return float((x2.data * np.log(mix)).sum() / x2.data.sum())


def umass(phi: np.ndarray, doc_ptr: np.ndarray, tokens: np.ndarray, top: int = 10) -> float:
    K, V = phi.shape
    b = _csr(doc_ptr, tokens, V)
    b.data[:] = 1.0
    b = b.tocsc()
    scores = []
    for k in range(K):
        words = np.argsort(-phi[k], kind="stable")[:top]
        cols = b[:, words]
        co = (cols.T @ cols).toarray()
        df = np.diag(co)
        s = [np.log((co[m, l] + 1.0) / df[l]) for m in range(1, top) for l in range(m)]
        scores.append(np.mean(s))
    return float(np.mean(scores))
