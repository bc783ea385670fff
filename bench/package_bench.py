"""The package's costs on real text, side by side with what they wrap.

On the King James Bible (Debian's bible-kjv-text, one verse per line, installed
with apt-get when missing):

  vectorizer  korrin.TextVectorizer.fit_transform against scikit-learn's
              CountVectorizer.fit_transform with an equivalent token pattern
  fit         korrin.LDA.fit on a SciPy CSR matrix against _korrin.train on the
              corpus of the same rows (the same sweeps, bit for bit)
  transform   korrin.LDA.transform on CSR rows against TopicModel.infer on the
              same rows as lists, per token
  load        TopicModel.load of a saved model against the first sweep of
              retraining it (initialisation included), and load throughput for
              two model sizes

Best of several runs for each timing; nothing is asserted.

    make bench-package
"""
from __future__ import annotations

import math
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import scipy.sparse

import _korrin
import korrin

KJV_RANGE = "gen1:1-rev22:21"
KJV_PATH = Path(__file__).resolve().parent.parent / "build" / "kjv.txt"
RUNS = 3
# Letters, then letters or the joiners - ' ’ . ·, ending in a letter: the
# default token pattern, written for Python's re.
SKLEARN_PATTERN = r"[^\W\d_](?:[-'\u2019.\u00b7]|[^\W\d_])*[^\W\d_]"


def kjv_lines() -> list[str]:
    """The Bible's lines: "Ge1:1 In the beginning God created ..."."""
    if not KJV_PATH.exists():
        scripts = Path(__file__).resolve().parent.parent / "scripts"
        subprocess.run([str(scripts / "apt_install.sh"), "bible-kjv", "bible-kjv-text"], check=True)
        text = subprocess.run(["bible", "-f", KJV_RANGE], check=True, capture_output=True,
                              text=True).stdout
        KJV_PATH.parent.mkdir(parents=True, exist_ok=True)
        KJV_PATH.write_text(text, encoding="utf-8")
    return [line for line in KJV_PATH.read_text(encoding="utf-8").splitlines() if line.strip()]


def verses(lines: list[str]) -> list[str]:
    """One document per verse, without its reference."""
    return [line.split(" ", 1)[1] for line in lines]


def chapters(lines: list[str]) -> list[str]:
    """One document per chapter (the verses of "Ge1", "Ge2", ... joined)."""
    joined: dict[str, list[str]] = {}
    for line in lines:
        reference, text = line.split(" ", 1)
        joined.setdefault(reference.split(":")[0], []).append(text)
    return [" ".join(parts) for parts in joined.values()]


def best(fn, runs: int = RUNS) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def bench_vectorizer(texts: list[str]) -> None:
    from sklearn.feature_extraction.text import CountVectorizer

    mb = sum(len(t.encode("utf-8")) for t in texts) / 1e6
    ours = best(lambda: korrin.TextVectorizer().fit_transform(texts))
    theirs = best(lambda: CountVectorizer(token_pattern=SKLEARN_PATTERN).fit_transform(texts))
    print(f"vectorizer: {mb:.1f} MB of text; korrin TextVectorizer {ours:.3f} s "
          f"({mb / ours:.1f} MB/s), CountVectorizer {theirs:.3f} s ({mb / theirs:.1f} MB/s): "
          f"{theirs / ours:.2f}x")


def bench_fit(x: scipy.sparse.csr_array, k: int, sweeps: int) -> korrin.LDA:
    settings = dict(num_topics=k, iterations=sweeps, burn_in=0, optimize_interval=10,
                    num_samples=1, sample_interval=1, seed=7)
    corpus, _ = _korrin.Corpus._from_csr(x.indptr, x.indices, x.data, x.shape[1])
    lda = korrin.LDA(k, max_iter=sweeps, burn_in=0, optimize_interval=10, num_samples=1,
                     sample_interval=1, random_state=7)
    # Alternated, so that a slow spell of the machine hits both alike.
    train_s, fit_s = math.inf, math.inf
    for _ in range(5):
        train_s = min(train_s, best(lambda: _korrin.train(corpus, **settings), runs=1))
        fit_s = min(fit_s, best(lambda: lda.fit(x), runs=1))
    tokens = int(x.sum())
    print(f"fit: {x.shape[0]} documents, {x.shape[1]} words, {tokens} tokens, K={k}, "
          f"{sweeps + 1} sweeps; train {train_s:.3f} s, LDA.fit on CSR {fit_s:.3f} s: "
          f"{100 * (fit_s / train_s - 1):+.1f} %")
    return lda


def bench_transform(lda: korrin.LDA, x: scipy.sparse.csr_array, rows: int) -> None:
    sub = x[:rows]
    tokens = int(sub.sum())
    dense = sub.toarray().tolist()
    model = lda.model_

    def timed(sweeps: int) -> tuple[float, float]:
        lda.set_params(infer_iter=sweeps)
        return (best(lambda: lda.transform(sub)), best(lambda: model.infer(dense, sweeps, 1)))

    (t_many, i_many), (t_few, i_few) = timed(55), timed(5)
    lda.set_params(infer_iter=50)
    per = 1e9 / (tokens * 50)
    print(f"transform: {rows} documents, {tokens} tokens; 55 sweeps: transform {t_many:.3f} s, "
          f"infer {i_many:.3f} s (its rows as lists of {x.shape[1]} floats): {i_many / t_many:.2f}x; "
          f"per token per sweep (55 minus 5 sweeps): transform {per * (t_many - t_few):.1f} ns, "
          f"infer {per * (i_many - i_few):.1f} ns")


def bench_load(name: str, x: scipy.sparse.csr_array, k: int, directory: str) -> None:
    corpus, _ = _korrin.Corpus._from_csr(x.indptr, x.indices, x.data, x.shape[1])
    model = _korrin.train(corpus, num_topics=k, iterations=1, num_samples=1,
                          sample_interval=1, seed=3)
    path = os.path.join(directory, f"{name}{k}.kmd")
    model.save(path)
    size = os.path.getsize(path)
    load_s = best(lambda: _korrin.TopicModel.load(path), runs=5)

    def first_sweep() -> float:
        start = time.perf_counter()
        marks: list[float] = []

        def progress(sweep: int, total: int, ll: float | None) -> None:
            marks.append(time.perf_counter() - start)
            raise StopIteration

        try:
            _korrin._train(corpus, num_topics=k, iterations=1000, seed=3, progress=progress)
        except StopIteration:
            pass
        return marks[0]

    sweep_s = min(first_sweep() for _ in range(RUNS))
    print(f"load: {name}, {x.shape[0]} documents, {int(x.sum())} tokens, K={k}: model file "
          f"{size / 1e6:.1f} MB, load {1e3 * load_s:.1f} ms ({size / 1e6 / load_s:.0f} MB/s); "
          f"retraining up to the end of its first sweep {1e3 * sweep_s:.1f} ms: "
          f"load is {sweep_s / load_s:.1f}x faster")


def main() -> None:
    lines = kjv_lines()
    texts = verses(lines)
    print(f"King James Bible: {len(texts)} verses")
    bench_vectorizer(texts)
    from sklearn.feature_extraction.text import ENGLISH_STOP_WORDS

    def counts(documents: list[str]) -> scipy.sparse.csr_array:
        vectorizer = korrin.TextVectorizer(stop_words=sorted(ENGLISH_STOP_WORDS), min_df=5,
                                           max_df=0.1)
        return scipy.sparse.csr_array(vectorizer.fit_transform(documents))

    x = counts(texts)
    lda = bench_fit(x, k=100, sweeps=100)
    bench_transform(lda, x, rows=2000)
    by_chapter = counts(chapters(lines))
    with tempfile.TemporaryDirectory() as directory:
        for k in (20, 100):
            bench_load("verses", x, k, directory)
            bench_load("chapters", by_chapter, k, directory)


if __name__ == "__main__":
    sys.exit(main())
