"""korrin.label_topics: candidates and relevance against a direct computation
in NumPy; planted phrases come out as the labels of their topics; the three
document forms agree; refusals."""

import math
import random

import numpy as np
import pytest

import korrin
from korrin._params import InvalidParameterError

STOP = {"the", "of", "a", "in", "and"}


def brute_force_relevance(phi, docs, n_words, low, high, min_df, mu):
    """label -> relevance per topic, by the definition, one number at a time."""
    phi = phi / phi.sum(axis=1, keepdims=True)
    k, _ = phi.shape
    doc_sets = [set(doc) for doc in docs]
    ngram_docs = {}
    for d, doc in enumerate(docs):
        for i in range(len(doc)):
            for n in range(low, high + 1):
                gram = tuple(doc[i:i + n])
                if len(gram) == n and gram[0] not in STOP and gram[-1] not in STOP:
                    ngram_docs.setdefault(gram, set()).add(d)
    labels = [g for g, ds in ngram_docs.items() if len(ds) >= min_df]
    n = len(docs)
    score = np.zeros((k, len(labels)))
    for t in range(k):
        top = np.argsort(-phi[t], kind="stable")[:n_words]
        for j, label in enumerate(labels):
            total = 0.0
            for w in top:
                holding_w = {d for d, s in enumerate(doc_sets) if VOCAB[w] in s}
                if not holding_w:
                    continue
                both = len(holding_w & ngram_docs[label])
                pmi = math.log((both + 1) * n / ((len(holding_w) + 1) * (len(ngram_docs[label]) + 1)))
                total += phi[t, w] * pmi
            score[t, j] = total
    relevance = np.array([[score[t, j] - mu / (k - 1) * sum(score[u, j] for u in range(k) if u != t)
                           for j in range(len(labels))] for t in range(k)])
    return {" ".join(label): relevance[:, j] for j, label in enumerate(labels)}


VOCAB = []


@pytest.mark.parametrize("n_words, ngram_range, min_df, mu", [
    (5, (2, 2), 1, 0.7),
    (8, (1, 3), 2, 0.0),
    (3, (2, 3), 2, 1.5),
])
def test_relevance_matches_a_direct_computation(n_words, ngram_range, min_df, mu):
    rng = random.Random(3)
    words = ["git", "repository", "branch", "olive", "oil", "garlic", "pasta", "commit",
             "the", "of", "new", "a", "sauce"]
    docs = [[rng.choice(words) for _ in range(rng.randint(0, 12))] for _ in range(40)]
    vectorizer = korrin.TextVectorizer()
    X = vectorizer.fit_transform(" ".join(doc) for doc in docs)
    VOCAB[:] = list(vectorizer.get_feature_names_out())
    lda = korrin.LDA(n_components=3, max_iter=30, random_state=2).fit(X)
    got = korrin.label_topics(lda, docs, top_n=10_000, vocabulary=VOCAB, n_words=n_words,
                              ngram_range=ngram_range, min_df=min_df, max_candidates=10_000,
                              mu=mu, stop_words=sorted(STOP))
    expected = brute_force_relevance(np.asarray(lda.components_), docs, n_words,
                                     *ngram_range, min_df, mu)
    assert len(expected) > 10
    for t, topic in enumerate(got):
        assert {label for label, _ in topic} == expected.keys()
        for label, score in topic:
            assert score == pytest.approx(expected[label][t], rel=1e-9, abs=1e-12)
        scores = [s for _, s in topic]
        assert scores == sorted(scores, reverse=True)


TOPIC_WORDS = {
    "version control": ["git", "commit", "merge", "branch", "clone", "push"],
    "olive oil": ["garlic", "pasta", "sauce", "basil", "tomato", "salt"],
    "penalty kick": ["goal", "match", "league", "coach", "season", "striker"],
}


def planted_texts(seed):
    """Documents each drawn mostly from one of three topics; each topic's
    documents often hold its phrase."""
    rng = random.Random(seed)
    topics = [(words, phrase) for phrase, words in TOPIC_WORDS.items()]
    texts = []
    for d in range(150):
        words, phrase = topics[d % 3]
        doc = [rng.choice(words) for _ in range(15)]
        for _ in range(rng.randint(0, 2)):
            doc.insert(rng.randrange(len(doc)), phrase)
        # Words of other topics, and each phrase's words apart, as noise.
        other_words, other_phrase = topics[(d + 1) % 3]
        doc += [rng.choice(other_words), other_phrase.split()[rng.randrange(2)]]
        texts.append(" ".join(doc))
    return texts


def test_planted_phrases_label_their_topics():
    texts = planted_texts(seed=11)
    vectorizer = korrin.TextVectorizer()
    X = vectorizer.fit_transform(texts)
    lda = korrin.LDA(n_components=3, random_state=5).fit(X)
    vocab = list(vectorizer.get_feature_names_out())
    labels = korrin.label_topics(lda, texts, top_n=2, vocabulary=vocab)
    best = sorted(topic[0][0] for topic in labels)
    assert best == ["olive oil", "penalty kick", "version control"]
    # Each label goes to the topic whose top words are its topic's words.
    phi = np.asarray(lda.components_)
    for t, topic in enumerate(labels):
        top_words = {vocab[i] for i in np.argsort(-phi[t])[:6]}
        assert len(top_words & set(TOPIC_WORDS[topic[0][0]])) >= 4


def test_texts_token_lists_and_corpus_agree():
    texts = planted_texts(seed=4)[:60]
    corpus = korrin.Corpus.from_strings(texts)
    model = korrin.train(corpus, num_topics=3, iterations=40, burn_in=10, seed=3)
    tokens = [text.split() for text in texts]
    params = {"top_n": 4, "stop_words": None}
    by_text = korrin.label_topics(model, texts, **params)
    assert korrin.label_topics(model, tokens, **params) == by_text
    assert korrin.label_topics(model, corpus, **params) == by_text
    assert all(len(topic) == 4 for topic in by_text)


def test_phrase_tokens_are_shown_as_words():
    texts = planted_texts(seed=6)[:60]
    phrases = korrin.Phrases(min_count=3, threshold=1.0)
    tokens = phrases.fit_transform(_tokens(texts))
    assert "version_control" in phrases.phrases_
    model = korrin.train(korrin.Corpus.from_strings([" ".join(t) for t in tokens],
                                                    token_regex=r"\S+"),
                         num_topics=3, iterations=40, burn_in=10, seed=3)
    plain = korrin.label_topics(model, tokens, top_n=50, ngram_range=(1, 2))
    shown = korrin.label_topics(model, tokens, top_n=50, ngram_range=(1, 2), delimiter="_")
    assert [[(label.replace("_", " "), s) for label, s in topic] for topic in plain] == shown
    assert any("version control" in label for topic in shown for label, _ in topic)


def _tokens(texts):
    return [text.split() for text in texts]


def test_no_candidates_gives_empty_label_lists():
    texts = ["alpha beta", "gamma delta"]
    vectorizer = korrin.TextVectorizer()
    lda = korrin.LDA(n_components=2, max_iter=10, random_state=0).fit(vectorizer.fit_transform(texts))
    assert korrin.label_topics(lda, texts, vocabulary=vectorizer.get_feature_names_out()) == [[], []]


@pytest.mark.parametrize("params, message", [
    ({"top_n": 0}, "top_n must be an int >= 1"),
    ({"n_words": 2.5}, "n_words must be an int >= 1"),
    ({"ngram_range": (3, 2)}, "ngram_range must be two ints"),
    ({"ngram_range": 2}, "ngram_range must be two ints"),
    ({"min_df": 0}, "min_df must be an int >= 1"),
    ({"mu": float("nan")}, "mu must be a finite float"),
])
def test_bad_parameters_are_refused(params, message):
    texts = ["alpha beta gamma", "beta gamma delta"]
    corpus = korrin.Corpus.from_strings(texts)
    model = korrin.train(corpus, num_topics=2, iterations=10, burn_in=2, seed=1)
    with pytest.raises(InvalidParameterError, match=message):
        korrin.label_topics(model, texts, **params)


def report_topics(path):
    import json
    import re

    page = path.read_text(encoding="utf-8")
    found = re.search(r'<script type="application/json" id="korrin-data">(.*?)</script>',
                      page, re.S)
    return json.loads(found.group(1))["topics"]


def test_report_shows_the_labels_of_each_topic(tmp_path):
    from korrin import vis

    texts = planted_texts(seed=8)[:90]
    corpus = korrin.Corpus.from_strings(texts)
    model = korrin.train(corpus, num_topics=3, iterations=60, burn_in=10, seed=2)
    expected = korrin.label_topics(model, texts, 2)
    topics = report_topics(vis.report(model, texts, tmp_path / "r.html", labels=2))
    assert [t["labels"] for t in topics] == [[label for label, _ in e] for e in expected]
    assert sorted(t["labels"][0] for t in topics) == sorted(TOPIC_WORDS)
    topics = report_topics(vis.report(model, corpus, tmp_path / "r.html", labels=0))
    assert all("labels" not in t for t in topics)
    with pytest.raises(ValueError, match="labels must be an int >= 0"):
        vis.report(model, texts, tmp_path / "r.html", labels=-1)


def test_topics_command_prints_labels(tmp_path):
    import json
    import os
    import subprocess
    import sys

    import _korrin

    # The child imports the same korrin and _korrin as this process.
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(
        [os.path.dirname(os.path.dirname(korrin.__file__)), os.path.dirname(_korrin.__file__)])}
    texts = planted_texts(seed=9)[:90]
    (tmp_path / "docs.txt").write_text("".join(t + "\n" for t in texts), encoding="utf-8")
    model = korrin.train(korrin.Corpus.from_strings(texts), num_topics=3, iterations=60,
                         burn_in=10, seed=2)
    model.save(str(tmp_path / "model.kmod"))
    labels = [[label for label, _ in topic] for topic in korrin.label_topics(model, texts, 2)]
    words = model.top_words(5)

    def run(*args):
        return subprocess.run([sys.executable, "-m", "korrin", "topics", "model.kmod", *args],
                              cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=120)

    text = run("docs.txt", "--labels", "2", "-n", "5")
    assert text.returncode == 0, text.stderr
    assert text.stdout.splitlines() == [f"topic {k} [{'; '.join(la)}]: {' '.join(w)}"
                                        for k, (la, w) in enumerate(zip(labels, words))]
    tsv = run("docs.txt", "--labels", "2", "-n", "5", "--format", "tsv").stdout.splitlines()
    assert [line.split("\t") for line in tsv] == [[str(k), "; ".join(la), *w]
                                                  for k, (la, w) in enumerate(zip(labels, words))]
    as_json = json.loads(run("docs.txt", "--labels", "2", "-n", "5", "--format", "json").stdout)
    assert as_json == [{"labels": la, "words": w} for la, w in zip(labels, words)]
    # Without --labels, INPUT changes nothing; --labels without INPUT is refused.
    assert run("docs.txt", "-n", "5").stdout == run("-n", "5").stdout
    refused = run("--labels", "2")
    assert refused.returncode == 1 and "--labels needs INPUT" in refused.stderr
