"""The systems under comparison, each driven through its public Python API.

Every adapter takes the same training data (vocabulary, doc_ptr, tokens over the
shared vocabulary, plus the path of the same documents in korrin's binary
layout) and returns its topic-word matrix as a K x V array over that vocabulary.

Gibbs samplers: korrin (the sequential sampler, and the parallel and blocked ones on 1 and 2
threads),
tomotopy (workers=1 and default workers), lda.
Variational: gensim (online variational Bayes), scikit-learn (batch variational Bayes).
"""
from __future__ import annotations

import logging
import time
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import scipy.sparse

GIBBS = ["korrin", "korrin-par1", "korrin-par2", "korrin-blk1", "korrin-blk2", "tomotopy-1",
         "tomotopy", "lda"]
VARIATIONAL = ["gensim", "sklearn"]
ALL = GIBBS + VARIATIONAL
LABELS = {
    "korrin": "korrin",
    "korrin-par1": "korrin parallel (1 thread)",
    "korrin-par2": "korrin parallel (2 threads)",
    "korrin-blk1": "korrin blocked (1 thread)",
    "korrin-blk2": "korrin blocked (2 threads)",
    "tomotopy-1": "tomotopy (workers=1)",
    "tomotopy": "tomotopy (default workers)",
    "lda": "lda",
    "gensim": "gensim LdaModel (VB)",
    "sklearn": "sklearn LDA (VB)",
}
SEED = 1

logging.getLogger("lda").setLevel(logging.ERROR)
logging.getLogger("gensim").setLevel(logging.ERROR)
warnings.filterwarnings("ignore", message=".*workers.*")


@dataclass
class Data:
    corpus_dir: Path
    vocab: list[str]
    doc_ptr: np.ndarray
    tokens: np.ndarray

    @property
    def num_docs(self) -> int:
        return len(self.doc_ptr) - 1

    @property
    def num_tokens(self) -> int:
        return len(self.tokens)

    def dtm(self) -> scipy.sparse.csr_matrix:
        """Document-term count matrix (CSR, int64 counts); the documents stay as they are."""
        x = scipy.sparse.csr_matrix(
            (np.ones(len(self.tokens), np.int64), np.array(self.tokens), np.array(self.doc_ptr)),
            shape=(self.num_docs, len(self.vocab)))
        x.sum_duplicates()
        return x


def load(corpus_dir: Path) -> Data:
    import corpora

    vocab, doc_ptr, tokens = corpora.load_train(corpus_dir)
    return Data(corpus_dir, vocab, doc_ptr, tokens)


def is_korrin(system: str) -> bool:
    """korrin's sequential sampler ("korrin"), its parallel one ("korrin-parN") or its
    blocked one ("korrin-blkN")."""
    return system == "korrin" or system.startswith(("korrin-par", "korrin-blk"))


def korrin_threads(system: str) -> int | None:
    """Threads of a parallel or blocked korrin system; None for the sequential sampler."""
    return int(system[len("korrin-par"):]) if is_korrin(system) and system != "korrin" else None


def version(system: str) -> str:
    if is_korrin(system):
        return "working tree"
    mod = {"tomotopy-1": "tomotopy", "tomotopy": "tomotopy", "lda": "lda", "gensim": "gensim",
           "sklearn": "sklearn"}[system]
    return __import__(mod).__version__


# --------------------------------------------------------------------------
# Inputs: each library's own representation of the shared documents.


class Prepared:
    """A system's input built from Data; building it is not part of any timed fit."""

    def __init__(self, system: str, data: Data, k: int | None = None):
        self.system = system
        self.data = data
        if is_korrin(system):
            from _korrin import Corpus

            self.obj = Corpus.load(str(data.corpus_dir / "train.bin"))
        elif system.startswith("tomotopy"):
            # tomotopy keeps its documents inside the model, so the input is a model
            # with its documents added (used by one fit only).
            self.obj = None if k is None else tomotopy_model(data, k)
        elif system == "gensim":
            from gensim.matutils import Sparse2Corpus

            self.x = data.dtm()
            self.obj = Sparse2Corpus(self.x, documents_columns=False)
            self.id2word = dict(enumerate(data.vocab))
        else:  # lda, sklearn
            self.obj = data.dtm()


def tomotopy_model(data: Data, k: int, seed: int = SEED, **kw):
    import tomotopy as tp

    model = tp.LDAModel(k=k, seed=seed, **kw)
    vocab, ptr, toks = data.vocab, data.doc_ptr, data.tokens
    for d in range(len(ptr) - 1):
        model.add_doc([vocab[w] for w in toks[ptr[d] : ptr[d + 1]]])
    return model


def tomotopy_workers(system: str) -> int:
    return 1 if system == "tomotopy-1" else 0


# --------------------------------------------------------------------------
# Fits.  run(...) returns (fitted object, seconds); the seconds cover the fit only.


def korrin_schedule(sweeps: int) -> dict:
    """korrin's default schedule (1000 + 5 x 25 sweeps) scaled to `sweeps` sweeps in all."""
    if sweeps >= 1125:
        return dict(iterations=sweeps - 125)
    f = sweeps / 1125
    interval = max(1, round(25 * f))
    samples = 5 if sweeps >= 10 * interval else 1
    if samples == 1:
        interval = 0
    return dict(iterations=sweeps - samples * interval, burn_in=round(200 * f),
                optimize_interval=max(1, round(50 * f)), num_samples=samples,
                sample_interval=interval)


def fit(system: str, prep: Prepared, k: int, *, sweeps: int | None = None,
        passes: int | None = None, usual: bool = False, pure: bool = False, seed: int = SEED):
    """One fit of `system`.

    usual: the library's usual settings (its defaults; 1000 Gibbs iterations for tomotopy,
           whose train() has no default length).
    sweeps / passes: the number of Gibbs sweeps or variational passes, other settings as
           usual except that periodic likelihood or perplexity reports are off; with pure,
           hyperparameter optimisation is off too, so that only sweeps or passes are timed.
    """
    data = prep.data
    if is_korrin(system):
        import functools

        import _korrin

        threads = korrin_threads(system)
        chain = _korrin._train_blocked if system.startswith("korrin-blk") else \
            _korrin._train_parallel
        train = _korrin.train if threads is None else functools.partial(chain, num_threads=threads)

        if usual:
            kw = {}
        elif pure:
            kw = dict(iterations=sweeps, optimize_interval=0, num_samples=1, sample_interval=0)
        else:
            kw = korrin_schedule(sweeps)
        start = time.perf_counter()
        model = train(prep.obj, num_topics=k, seed=seed, **kw)
        return model, time.perf_counter() - start
    if system.startswith("tomotopy"):
        # documents are added before the clock starts
        model = prep.obj if prep.obj is not None else tomotopy_model(data, k)
        prep.obj = None
        if pure:
            model.optim_interval = 0
        start = time.perf_counter()
        model.train(1000 if usual else sweeps, workers=tomotopy_workers(system))
        return model, time.perf_counter() - start
    if system == "lda":
        import lda

        # refresh: the interval of its likelihood report, turned off unless usual
        kw = {} if usual else dict(n_iter=sweeps, refresh=10**9)
        start = time.perf_counter()
        model = lda.LDA(n_topics=k, random_state=SEED, **kw).fit(prep.obj)
        return model, time.perf_counter() - start
    if system == "gensim":
        from gensim.models import LdaModel

        # eval_every: the interval of its perplexity estimate, turned off unless usual
        kw = {} if usual else dict(passes=passes, eval_every=None)
        start = time.perf_counter()
        model = LdaModel(prep.obj, num_topics=k, id2word=prep.id2word, random_state=SEED, **kw)
        return model, time.perf_counter() - start
    if system == "sklearn":
        from sklearn.decomposition import LatentDirichletAllocation

        kw = {} if usual else dict(max_iter=passes)
        start = time.perf_counter()
        model = LatentDirichletAllocation(n_components=k, random_state=SEED, **kw).fit(prep.obj)
        return model, time.perf_counter() - start
    raise ValueError(system)


def topic_word(system: str, model, data: Data) -> np.ndarray:
    """K x V topic-word probabilities over the shared vocabulary."""
    if is_korrin(system):
        phi = np.asarray(model.topic_word_matrix(), dtype=np.float64)
    elif system.startswith("tomotopy"):
        index = {w: i for i, w in enumerate(data.vocab)}
        cols = np.array([index[w] for w in model.used_vocabs])
        phi = np.zeros((model.k, len(data.vocab)))
        for k in range(model.k):
            phi[k, cols] = model.get_topic_word_dist(k)
    elif system == "lda":
        phi = np.asarray(model.topic_word_, dtype=np.float64)
    elif system == "gensim":
        phi = np.asarray(model.get_topics(), dtype=np.float64)
    elif system == "sklearn":
        phi = np.asarray(model.components_, dtype=np.float64)
    else:
        raise ValueError(system)
    assert phi.shape[1] == len(data.vocab), (system, phi.shape)
    return phi / phi.sum(axis=1, keepdims=True)


# --------------------------------------------------------------------------
# Throughput


def gibbs_throughput(system: str, data: Data, k: int, warmup: int, timed: int,
                     cap_s: float, repeats: int = 1) -> dict:
    """Token updates per second over `timed` sweeps that follow `warmup` sweeps.

    tomotopy can continue training, so its timed sweeps are one train() call after the
    warm-up call.  korrin and lda start over on every fit, so their figure is the
    difference between a fit of warmup + timed sweeps and a fit of warmup sweeps, which
    cancels set-up and final estimates.  Hyperparameter optimisation and periodic
    likelihood evaluation are off for every system.  With `repeats` > 1 every timing is
    taken that many times (tomotopy from a new model each time) and the shortest kept,
    which steadies short windows against run-to-run noise.
    """
    if system.startswith("tomotopy"):
        workers = tomotopy_workers(system)
        seconds = None
        for _ in range(repeats):
            model = tomotopy_model(data, k)
            model.optim_interval = 0
            start = time.perf_counter()
            model.train(warmup, workers=workers)
            t_warm = time.perf_counter() - start
            if t_warm * (timed / max(warmup, 1)) > cap_s:
                return dict(skipped=f"predicted > {cap_s:.0f} s")
            start = time.perf_counter()
            model.train(timed, workers=workers)
            t = time.perf_counter() - start
            seconds = t if seconds is None else min(seconds, t)
            del model
    else:
        prep = Prepared(system, data)
        t_warm = t_all = None
        for _ in range(repeats):
            _, t = fit(system, prep, k, sweeps=warmup, pure=True)
            t_warm = t if t_warm is None else min(t_warm, t)
            if t_warm * (warmup + timed) / max(warmup, 1) > cap_s:
                return dict(skipped=f"predicted > {cap_s:.0f} s")
            _, t = fit(system, prep, k, sweeps=warmup + timed, pure=True)
            t_all = t if t_all is None else min(t_all, t)
        seconds = t_all - t_warm
        if seconds <= 0.05 * t_all:
            return dict(skipped="not resolved: the timed sweeps vanish in the noise")
    return dict(value=data.num_tokens * timed / seconds, seconds=seconds, sweeps=timed,
                warmup=warmup, repeats=repeats)


def variational_throughput(system: str, data: Data, k: int, cap_s: float) -> dict:
    """Tokens per second of one pass: a (1 + P)-pass fit minus a 1-pass fit (evaluation off).

    P is chosen from the 1-pass fit so that the passes told apart take about two seconds
    (at most 10), since set-up and final estimates weigh heavily on small corpora.
    """
    prep = Prepared(system, data)
    _, t1 = fit(system, prep, k, passes=1, pure=True)
    extra = min(10, max(1, int(2.0 / t1)))
    if (2 + extra) * t1 > cap_s:
        return dict(skipped=f"predicted > {cap_s:.0f} s", one_pass_fit_s=t1)
    _, t2 = fit(system, prep, k, passes=1 + extra, pure=True)
    seconds = (t2 - t1) / extra
    if seconds <= 0.05 * t1:
        return dict(skipped="not resolved: the extra passes vanish in the noise",
                    one_pass_fit_s=t1)
    return dict(value=data.num_tokens / seconds, seconds=seconds, passes=extra,
                one_pass_fit_s=t1)
