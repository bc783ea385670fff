"""korrin demo: build a corpus from the standard library's docstrings."""
import time

from _korrin import Corpus
from stdlib_docs import stdlib_docstrings

STOPWORDS = """a an and are as at be by for from has have if in is it its of on or that the
this to was were will with which not can may but all any also when then than only used use
default none true false object objects return returns""".split()


def main():
    names, texts = stdlib_docstrings()
    megabytes = sum(len(t.encode("utf-8")) for t in texts) / 1e6
    start = time.perf_counter()
    corpus = Corpus.from_strings(texts, doc_ids=names, stopwords=STOPWORDS, min_doc_freq=3)
    seconds = time.perf_counter() - start
    print(f"{len(texts)} docstrings, {megabytes:.1f} MB of text, built in {seconds:.2f} s "
          f"({megabytes / seconds:.1f} MB/s)")
    print(corpus)
    # The most widespread words: those a 2% document-frequency cap removes.
    capped = Corpus.from_strings(texts, doc_ids=names, stopwords=STOPWORDS, min_doc_freq=3,
                                 max_doc_fraction=0.02)
    kept = set(capped.vocabulary)
    common = [w for w in corpus.vocabulary if w not in kept]
    print(f"{len(common)} words appear in more than 2% of the docstrings, e.g.:")
    print("  " + ", ".join(common[:40]))


if __name__ == "__main__":
    main()
