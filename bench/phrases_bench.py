"""korrin.Phrases against gensim's Phrases, and topics with and without phrases.

The texts are the demo's: every docstring of the running Python's standard
library (examples/stdlib_docs.py), tokenised once by korrin's default pattern
(not timed). Both tools learn phrases from the same token lists with the
same parameters (min_count=5, threshold=10, the count-based score, korrin's
English connector words) and join them in the same token lists; the phrases
found and the joined lists are checked to be equal. Application is timed
against gensim's FrozenPhrases, its faster form. Each figure is the least
CPU time of the process over RUNS runs.

Then 20 topics are trained on the texts without and with phrases
(TextVectorizer(stop_words="english", min_df=5, max_df=0.1), LDA with
--iterations sweeps) and the mean c_v coherence of each model's top 10
words on its own token lists is printed, with the labels korrin.label_topics
finds for the first topics and the time it took.

    make bench-phrases          (BENCH_ARGS="--quick": the first 3000 docstrings)
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
from stdlib_docs import stdlib_docstrings  # noqa: E402

import _korrin  # noqa: E402
import korrin  # noqa: E402
from korrin import metrics  # noqa: E402
from korrin._phrases import ENGLISH_CONNECTOR_WORDS  # noqa: E402

RUNS = 5
PARAMS = dict(min_count=5, threshold=10.0)


def best(fn, runs=RUNS):
    """The least CPU time of the process over runs (both tools run on one
    thread here; CPU time is what a busy machine disturbs least), and the
    result."""
    times = []
    for _ in range(runs):
        start = time.process_time()
        result = fn()
        times.append(time.process_time() - start)
    return min(times), result


def timed(fn):
    """Wall time of one run, and the result."""
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="the first 3000 docstrings")
    parser.add_argument("--iterations", type=int, default=300, help="sweeps per model")
    args = parser.parse_args()
    _, texts = stdlib_docstrings()
    if args.quick:
        texts = texts[:3000]
    tokens = _korrin._tokenize_texts(texts)
    n_tokens = sum(map(len, tokens))
    print(f"{len(texts)} docstrings, {n_tokens} tokens")

    from gensim.models.phrases import Phrases as GensimPhrases

    ours = korrin.Phrases(connector_words="english", **PARAMS)
    learn_s, _ = best(lambda: ours.fit(tokens))
    apply_s, joined = best(lambda: ours.transform(tokens))
    g_learn_s, theirs = best(lambda: GensimPhrases(
        tokens, connector_words=ENGLISH_CONNECTOR_WORDS, **PARAMS))
    frozen = theirs.freeze()
    g_apply_s, g_joined = best(lambda: [frozen[doc] for doc in tokens])
    same_phrases = ours.phrases_ == theirs.export_phrases()
    print(f"phrases: {len(ours.phrases_)} (same phrases and scores as gensim: {same_phrases}; "
          f"same joined token lists: {joined == g_joined})")
    print(f"learn:  korrin {learn_s:.3f} s, gensim {g_learn_s:.3f} s of CPU "
          f"({g_learn_s / learn_s:.1f}x)")
    print(f"apply:  korrin {apply_s:.3f} s, gensim (frozen) {g_apply_s:.3f} s of CPU "
          f"({g_apply_s / apply_s:.1f}x)")

    for name, phrases in (("without phrases", None), ("with phrases", ours)):
        vectorizer = korrin.TextVectorizer(stop_words="english", min_df=5, max_df=0.1,
                                           phrases=phrases)
        X = vectorizer.fit_transform(texts)
        lda = korrin.LDA(n_components=20, max_iter=args.iterations, random_state=1).fit(X)
        reference = tokens if phrases is None else vectorizer.phrases_.transform(tokens)
        words = vectorizer.get_feature_names_out()
        scores = metrics.coherence(lda.top_words(10, feature_names=words), reference,
                                   measure="c_v")
        joined_words = sum("_" in w for w in vectorizer.get_feature_names_out())
        print(f"{name}: {X.shape[1]} words ({joined_words} phrases), "
              f"mean c_v {scores.mean():.4f}")
    label_s, labels = timed(lambda: korrin.label_topics(lda, reference, vocabulary=words,
                                                        delimiter="_"))
    top_words = lda.top_words(6, feature_names=words)
    print(f"labels of the model with phrases in {label_s:.2f} s; the first five topics:")
    for k in range(5):
        print(f"  topic {k}: {'; '.join(label for label, _ in labels[k])}  "
              f"({' '.join(top_words[k])})")


if __name__ == "__main__":
    main()
