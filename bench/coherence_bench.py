"""korrin.metrics.coherence against gensim's CoherenceModel on the King James Bible.

The Bible (Debian's bible-kjv-text, read as bench/package_bench.py reads it),
one document per chapter, tokenised by korrin's default pattern with English
stopwords removed; 20 topics trained by korrin on it give the top-10 word
lists. Both tools score the same word lists on the same token lists, for each
measure with its default window: gensim's CoherenceModel (processes=1, the
dictionary built beforehand and not timed) against korrin.metrics.coherence
given the Corpus and given the token lists. Best of RUNS for korrin, one run
for gensim (it is the slow side). The scores differ where gensim's sliding
window drops a word that occurs again inside the window; both tools' mean
score and the largest difference of a topic's score are printed beside the
times.

    make bench-coherence        (BENCH_ARGS=--quick: the first 100 chapters)
"""
from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from package_bench import chapters, kjv_lines  # noqa: E402

import _korrin  # noqa: E402
import korrin  # noqa: E402
from korrin import metrics  # noqa: E402

RUNS = 3
MEASURES = ["u_mass", "c_uci", "c_npmi", "c_v"]


def best(fn, runs: int = RUNS) -> tuple[float, object]:
    times, result = [], None
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="the first 100 chapters only")
    args = parser.parse_args()
    from gensim.corpora import Dictionary
    from gensim.models.coherencemodel import CoherenceModel
    from sklearn.feature_extraction.text import ENGLISH_STOP_WORDS

    print(f"load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    texts = chapters(kjv_lines())
    if args.quick:
        texts = texts[:100]
    corpus = korrin.Corpus.from_strings(texts, stopwords=sorted(ENGLISH_STOP_WORDS))
    offsets, ids = (np.asarray(a) for a in _korrin._corpus_tokens(corpus))
    vocabulary = corpus.vocabulary
    tokens = [[vocabulary[i] for i in ids[offsets[d]:offsets[d + 1]]]
              for d in range(corpus.num_docs)]
    print(f"King James Bible: {corpus.num_docs} chapters, {corpus.total_tokens} tokens "
          f"without stopwords, {corpus.num_types} words")
    model = korrin.train(corpus, num_topics=20, iterations=200, seed=1)
    topics = model.top_words(10)
    dictionary = Dictionary(tokens)

    print(f"{'measure':8} {'gensim s':>9} {'korrin Corpus s':>16} {'korrin tokens s':>16} "
          f"{'speed-up':>17} {'mean, korrin':>13} {'mean, gensim':>13} {'max |diff|':>11}")
    for measure in MEASURES:
        start = time.perf_counter()
        cm = CoherenceModel(topics=topics, texts=tokens, dictionary=dictionary,
                            coherence=measure, topn=10, processes=1)
        theirs = np.asarray(cm.get_coherence_per_topic())
        gensim_s = time.perf_counter() - start
        corpus_s, ours = best(lambda: metrics.coherence(topics, corpus, measure=measure))
        tokens_s, ours_tokens = best(lambda: metrics.coherence(topics, tokens, measure=measure))
        assert np.array_equal(ours, ours_tokens)
        print(f"{measure:8} {gensim_s:9.2f} {corpus_s:16.4f} {tokens_s:16.4f} "
              f"{gensim_s / corpus_s:7.0f}x /{gensim_s / tokens_s:6.0f}x "
              f"{np.mean(ours):13.4f} {theirs.mean():13.4f} "
              f"{np.abs(np.asarray(ours) - theirs).max():11.2e}")
    print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    sys.exit(main())
