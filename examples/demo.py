"""korrin demo: topics of the standard library's docstrings.

Builds a corpus from every docstring of the running Python's standard library
(read from source, nothing imported), trains an LDA model and prints the top
words of each topic; then writes an HTML report of the model and prints its
path and the model's mean c_v coherence."""
import sys
import time
from pathlib import Path

from _korrin import Corpus, train
from korrin import metrics, vis
from stdlib_docs import stdlib_docstrings

REPORT = Path(__file__).resolve().parent.parent / "build" / "demo-report.html"

STOPWORDS = """a an and are as at be by for from has have if in is it its of on or that the
this to was were will with which not can may but all any also when then than only used use
default none true false object objects return returns should must given into there these
do does such each one two see other more new""".split()


def main():
    start = time.perf_counter()
    names, texts = stdlib_docstrings()
    megabytes = sum(len(t.encode("utf-8")) for t in texts) / 1e6
    read_s = time.perf_counter() - start

    start = time.perf_counter()
    corpus = Corpus.from_strings(texts, doc_ids=names, stopwords=STOPWORDS, min_doc_freq=5,
                                 max_doc_fraction=0.1)
    build_s = time.perf_counter() - start
    print(f"{len(texts)} docstrings ({megabytes:.1f} MB) read in {read_s:.1f} s; "
          f"corpus built in {build_s:.2f} s ({megabytes / build_s:.1f} MB/s)")
    print(corpus)

    iterations = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    start = time.perf_counter()
    model = train(corpus, num_topics=20, iterations=iterations, verbose=True)
    train_s = time.perf_counter() - start
    print(f"trained {model} in {train_s:.1f} s "
          f"({iterations + 125} sweeps over {corpus.total_tokens} tokens)")
    print(f"log-likelihood per token: {model.log_likelihood(corpus) / corpus.total_tokens:.4f}")
    for k, (words, alpha) in enumerate(zip(model.top_words(8), model.alpha)):
        print(f"topic {k:2d} (alpha {alpha:.3f}): {' '.join(words)}")

    new_text = ("Open the file in binary mode, read the bytes from the socket and write them "
                "to the output stream; raise an exception if the connection is closed.")
    mix = model.infer_strings([new_text], n_iter=100)[0]
    top = sorted(range(len(mix)), key=lambda k: -mix[k])[:3]
    print(f"\ntopic mix of a new text: {new_text!r}")
    for k in top:
        print(f"  {mix[k]:.2f}  topic {k:2d}: {' '.join(model.top_words(5)[k])}")

    start = time.perf_counter()
    scores = metrics.coherence(model, corpus, measure="c_v")
    REPORT.parent.mkdir(parents=True, exist_ok=True)
    path = vis.report(model, corpus, REPORT, title="Topics of the standard library's docstrings")
    print(f"\nmean c_v coherence: {scores.mean():.4f} (topics from {scores.min():.3f} "
          f"to {scores.max():.3f})")
    print(f"report written to {path} in {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
