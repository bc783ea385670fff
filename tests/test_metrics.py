"""korrin.metrics: coherence equals gensim's where gensim counts windows
correctly and the definition's where it does not; every form of topics and
documents gives the same scores; refusals; held-out likelihood by document
completion against closed forms."""

import functools
import math

import numpy as np
import pytest
import scipy.sparse as sp

import _korrin
import korrin
from korrin import metrics

SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "ta", "vo", "si", "pe", "du", "go", "ze"]
# 144 two-syllable words and 60 of three, ranked by a Zipf law.
VOCAB = [a + b for a in SYLLABLES for b in SYLLABLES] + [
    a + b + c for a, b, c in zip(SYLLABLES * 5, SYLLABLES[3:] * 6, SYLLABLES[5:] * 7)][:60]


def make_documents(seed, *, repeats, count=120, longest=160):
    """Token lists of 1..longest tokens drawn from VOCAB by a Zipf law; without
    repeats no document holds a word twice, so no window does either."""
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, len(VOCAB) + 1)
    weights /= weights.sum()
    docs = []
    for _ in range(count):
        n = int(rng.integers(1, longest + 1))
        ids = rng.choice(len(VOCAB), size=n, replace=repeats, p=weights)
        docs.append([VOCAB[i] for i in ids])
    return docs


def make_topics(docs, seed, *, n_topics=7, size=10):
    """Topics of words that occur, mixing frequent and rare ones."""
    rng = np.random.default_rng(seed)
    present = sorted({w for doc in docs for w in doc}, key=VOCAB.index)
    pool = present[:50]
    return [[str(w) for w in rng.choice(pool, size=size, replace=False)]
            for _ in range(n_topics)]


PLAIN = make_documents(1, repeats=False)
PLAIN_TOPICS = make_topics(PLAIN, 2)
# Documents and topics of few distinct words, so that words repeat inside
# windows: where gensim's sliding window loses count.
REPEATED = make_documents(3, repeats=True, count=60, longest=140)
REPEATED_TOPICS = make_topics(REPEATED, 4, n_topics=5, size=8)


def forms(docs):
    """The same documents as token lists, raw texts and a Corpus."""
    texts = [" ".join(doc) for doc in docs]
    return {"tokens": docs, "texts": texts, "corpus": korrin.Corpus.from_strings(texts)}


@functools.lru_cache(maxsize=None)
def gensim_scores(which, measure, window_size, topn=10):
    gensim = pytest.importorskip("gensim", reason="gensim is the reference for parity")
    from gensim.corpora import Dictionary
    from gensim.models.coherencemodel import CoherenceModel

    docs, topics = {"plain": (PLAIN, PLAIN_TOPICS), "repeated": (REPEATED, REPEATED_TOPICS),
                    "windows": (window_documents(REPEATED, window_size or 10),
                                REPEATED_TOPICS)}[which]
    del gensim
    model = CoherenceModel(topics=topics, texts=docs, dictionary=Dictionary(docs),
                           coherence=measure, topn=topn, window_size=window_size, processes=1)
    return np.asarray(model.get_coherence_per_topic(), dtype=np.float64)


def window_documents(docs, size):
    """Every sliding window of docs as a document of its own, each word once:
    the windows the definition counts, in a form that gensim counts right."""
    out = []
    for doc in docs:
        starts = range(len(doc) - size + 1) if len(doc) > size else [0]
        out.extend(list(dict.fromkeys(doc[s:s + size])) for s in starts)
    return out


RTOL = {"u_mass": 1e-9, "c_uci": 1e-9, "c_npmi": 1e-9, "c_v": 1e-6}


@pytest.mark.parametrize("measure,window_size", [
    ("u_mass", None), ("c_uci", None), ("c_npmi", None), ("c_v", None),
    ("c_uci", 3), ("c_npmi", 25), ("c_v", 40),
], ids=lambda v: str(v))
def test_equals_gensim_where_no_word_repeats_in_a_window(measure, window_size):
    expected = gensim_scores("plain", measure, window_size)
    assert np.isfinite(expected).all()
    for name, documents in forms(PLAIN).items():
        got = metrics.coherence(PLAIN_TOPICS, documents, measure=measure,
                                window_size=window_size)
        assert got.shape == (len(PLAIN_TOPICS),) and got.dtype == np.float64
        np.testing.assert_allclose(got, expected, rtol=RTOL[measure], atol=1e-15, err_msg=name)


def test_fixture_repeats_words_inside_windows():
    # Otherwise the next test would not reach the windows gensim miscounts.
    words = {w for topic in REPEATED_TOPICS for w in topic}
    repeats = sum(1 for doc in REPEATED for s in range(max(1, len(doc) - 9))
                  for w in words if doc[s:s + 10].count(w) > 1)
    assert repeats > 100


@pytest.mark.parametrize("measure,window_size", [
    ("c_uci", None), ("c_npmi", None), ("c_v", None), ("c_npmi", 4),
], ids=lambda v: str(v))
def test_repeated_words_count_once_in_every_window_they_are_in(measure, window_size):
    # Each window made a document of its own is one window for both tools,
    # and gensim counts it right: the scores of the windows are those of the
    # documents they come from.
    expected = gensim_scores("windows", measure, window_size or metrics.MEASURES[measure])
    for name, documents in forms(REPEATED).items():
        got = metrics.coherence(REPEATED_TOPICS, documents, measure=measure,
                                window_size=window_size)
        np.testing.assert_allclose(got, expected, rtol=RTOL[measure], atol=1e-15, err_msg=name)


def test_u_mass_counts_documents_with_repeated_words():
    expected = gensim_scores("repeated", "u_mass", None)
    for name, documents in forms(REPEATED).items():
        got = metrics.coherence(REPEATED_TOPICS, documents, measure="u_mass")
        np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-15, err_msg=name)


@pytest.mark.parametrize("measure", list(metrics.MEASURES))
def test_counts_over_texts_tokens_and_corpus_are_the_windows_one_by_one(measure):
    # The native counts against windows built as Python sets, for documents
    # with repeats, empty texts and tokens that are no topic word.
    docs = REPEATED[:25] + [[], ["kaka"], ["zzz", "kaka", "zzz"]]
    texts = [" ".join(doc) for doc in docs]
    words = sorted({w for topic in REPEATED_TOPICS for w in topic})
    pairs = np.asarray([(a, b) for a in range(len(words)) for b in range(a, len(words))])
    window = metrics.MEASURES[measure] or 0
    windows = [set(doc[s:s + window]) if 0 < window < len(doc) else set(doc) for doc in docs
               for s in (range(len(doc) - window + 1) if 0 < window < len(doc) else [0])]
    expected_words = [sum(w in win for win in windows) for w in words]
    expected_pairs = [sum(words[a] in win and words[b] in win for win in windows)
                      for a, b in pairs]
    for result in (_korrin._cooccurrence_counts_texts(texts, words, pairs.ravel(), window),
                   _korrin._cooccurrence_counts_tokens(docs, words, pairs.ravel(), window)):
        num_windows, word_counts, pair_counts = result
        assert num_windows == len(windows)
        assert np.asarray(word_counts).tolist() == expected_words
        assert np.asarray(pair_counts).tolist() == expected_pairs


@pytest.fixture(scope="module")
def fitted():
    corpus = forms(PLAIN)["corpus"]
    lda = korrin.LDA(n_components=4, max_iter=30, burn_in=10, optimize_interval=0,
                     num_samples=1, random_state=5).fit(corpus)
    return lda, corpus


@pytest.mark.parametrize("measure", list(metrics.MEASURES))
def test_estimator_model_and_word_lists_score_alike(fitted, measure):
    lda, corpus = fitted
    by_words = metrics.coherence(lda.top_words(10), corpus, measure=measure)
    np.testing.assert_array_equal(metrics.coherence(lda, corpus, measure=measure), by_words)
    np.testing.assert_array_equal(metrics.coherence(lda.model_, corpus, measure=measure),
                                  by_words)
    # top_n cuts longer lists; the scores of 5 words are not those of 10.
    five = metrics.coherence(lda.top_words(20), corpus, measure=measure, top_n=5)
    np.testing.assert_array_equal(five, metrics.coherence(lda.top_words(5), corpus,
                                                          measure=measure))
    assert not np.array_equal(five, by_words)


def test_ranking_matters_only_for_u_mass():
    reversed_topics = [topic[::-1] for topic in PLAIN_TOPICS]
    for measure in metrics.MEASURES:
        a = metrics.coherence(PLAIN_TOPICS, PLAIN, measure=measure)
        b = metrics.coherence(reversed_topics, PLAIN, measure=measure)
        if measure == "u_mass":
            assert not np.allclose(a, b)
        else:
            np.testing.assert_allclose(a, b, rtol=1e-12)


def test_worked_example_by_hand():
    # "ant bee ant cat" with windows of 3: [ant bee ant] [bee ant cat].
    # ant is in both windows, bee in both, cat in one; (ant, bee) in both,
    # (ant, cat) and (bee, cat) in one.  NPMI(ant, cat) =
    # log((1/2 + eps) / (2/2 * 1/2)) / -log(1/2 + eps).
    eps = metrics.EPSILON
    npmi_ant_cat = math.log((0.5 + eps) / 0.5) / -math.log(0.5 + eps)
    npmi_ant_bee = math.log((1 + eps) / 1) / -math.log(1 + eps)
    got = metrics.coherence([["ant", "bee", "cat"]], ["ant bee ant cat"], measure="c_npmi",
                            window_size=3)
    expected = (2 * npmi_ant_bee + 4 * npmi_ant_cat) / 6
    assert got[0] == pytest.approx(expected, rel=1e-12)


ERRORS = [
    ("unknown measure", dict(measure="c_w"), ValueError, "measure must be one of"),
    ("top_n of 1", dict(top_n=1), ValueError, "top_n must be at least 2, got 1"),
    ("top_n as float", dict(top_n=2.0), TypeError, "top_n must be an int"),
    ("window for u_mass", dict(measure="u_mass", window_size=5), ValueError,
     "u_mass counts whole documents; window_size must be None"),
    ("window of 0", dict(window_size=0), ValueError, "window_size must be in [1, 2**64), got 0"),
    ("one-word topic", dict(topics=[["kaka"]]), ValueError, "topic 0 has 1 word;"),
    ("word twice", dict(topics=[["kaka", "kalo", "kaka"]]), ValueError,
     "topic 0 lists 'kaka' twice"),
    ("absent word", dict(topics=[["kaka", "nothere", "alsonot"]]), ValueError,
     "2 topic words never occur in the reference documents: 'nothere', 'alsonot'"),
    ("topic as a string", dict(topics=["kaka kalo"]), TypeError, "topic 0 must be a sequence"),
    ("no topics", dict(topics=[]), ValueError, "no topics given"),
    ("a single text", dict(documents="kaka kalo"), TypeError, "not a single str"),
    ("no documents", dict(documents=[]), ValueError, "no reference documents given"),
    ("mixed documents", dict(documents=[["kaka"], "kalo"]), TypeError, "document 1 is a str"),
    ("non-str text", dict(documents=["kaka kalo", 3]), TypeError, "texts"),
    ("non-str token", dict(documents=[["kaka"], ["kalo", 3]]), TypeError,
     "token 1 of document 1 is not a str"),
]


@pytest.mark.parametrize("change,error,message", [e[1:] for e in ERRORS],
                         ids=[e[0] for e in ERRORS])
def test_refusals(change, error, message):
    arguments = dict(topics=[["kaka", "kalo"]], documents=["kaka kalo kami"])
    arguments.update(change)
    topics, documents = arguments.pop("topics"), arguments.pop("documents")
    with pytest.raises(error, match=None) as raised:
        metrics.coherence(topics, documents, **arguments)
    assert message in str(raised.value)


def test_refusals_of_models(fitted):
    lda, corpus = fitted
    unfitted = korrin.LDA(n_components=2)
    with pytest.raises(ValueError, match="not fitted"):
        metrics.coherence(unfitted, corpus)
    nameless = korrin.LDA(n_components=2, max_iter=5, random_state=0).fit(
        sp.csr_array(np.array([[1, 2, 0], [0, 1, 3]])))
    with pytest.raises(ValueError, match="feature_names=vectorizer.get_feature_names_out"):
        metrics.coherence(nameless, corpus)
    absent = korrin.Corpus.from_strings(["nothing of the model here"])
    with pytest.raises(ValueError, match="never occur"):
        metrics.coherence(lda, absent)


# ----------------------------------------------------------------------
# Held-out likelihood

# Two topics on disjoint words, each word of a topic equally likely.
PHI = np.array([[0.25] * 4 + [0.0] * 4, [0.0] * 4 + [0.25] * 4])


def completion_by_hand(lengths):
    # A document of n tokens from topic 0 alone folds in n // 2 of them; the
    # EM fixed point is theta_0 = (n1 + 1/2) / (n1 + 1) from the first step
    # on, and every scored token has probability theta_0 / 4.
    total = tokens = 0.0
    for n in lengths:
        n1 = n // 2
        total += (n - n1) * math.log((n1 + 0.5) / (n1 + 1) * 0.25)
        tokens += n - n1
    return total / tokens


def test_heldout_matches_the_closed_form_for_disjoint_topics():
    X = np.array([[3, 2, 1, 2, 0, 0, 0, 0],    # 8 tokens of topic 0
                  [0, 0, 0, 0, 1, 0, 3, 1],    # 5 tokens of topic 1 (mirror image)
                  [0, 1, 0, 0, 0, 0, 0, 0],    # one token: skipped
                  [0, 0, 0, 0, 0, 0, 0, 0]])   # empty
    for seed in (0, 1, 2):
        got = metrics.heldout_log_likelihood(PHI, X, seed=seed, n_iter=3)
        assert got == pytest.approx(completion_by_hand([8, 5]), rel=1e-12)


def test_heldout_no_iteration_keeps_the_uniform_mixture():
    X = np.array([[3, 2, 1, 2, 0, 0, 0, 0]])
    got = metrics.heldout_log_likelihood(PHI, X, n_iter=0)
    assert got == pytest.approx(math.log(0.5 * 0.25), rel=1e-12)


def topic_documents(seed, n_docs=150):
    """Documents each drawn from one of three topics on disjoint words."""
    rng = np.random.default_rng(seed)
    X = np.zeros((n_docs, 30), dtype=np.int64)
    for d in range(n_docs):
        k = d % 3
        words = rng.integers(10 * k, 10 * k + 10, size=int(rng.integers(20, 40)))
        np.add.at(X[d], words, 1)
    return X


def test_heldout_prefers_the_right_number_of_topics_and_agrees_across_model_types():
    train, held = topic_documents(0), topic_documents(1, n_docs=60)
    scores = {}
    for k in (1, 3):
        lda = korrin.LDA(n_components=k, max_iter=100, burn_in=20, random_state=0).fit(train)
        value = metrics.heldout_log_likelihood(lda, held, seed=3)
        assert value == metrics.heldout_log_likelihood(lda.model_, held, seed=3)
        assert value == metrics.heldout_log_likelihood(lda.components_, held, seed=3)
        scores[k] = value
    assert scores[3] > scores[1] + 0.5
    # Another split of the same documents: another estimate.
    assert metrics.heldout_log_likelihood(lda, held, seed=4) != scores[3]


def test_heldout_corpus_is_matched_to_the_vocabulary(fitted):
    lda, corpus = fitted
    held = korrin.Corpus.from_strings([" ".join(doc) for doc in PLAIN[:40]] + ["unknown words"])
    matched = metrics.heldout_log_likelihood(lda, held)
    X = sp.csr_array(korrin.to_csr(corpus)[:40])
    assert matched == pytest.approx(metrics.heldout_log_likelihood(lda.model_, X), rel=1e-12)


@pytest.mark.parametrize("model,X,message", [
    (PHI, np.ones((2, 5)), "X has 5 features, but the model has 8 words"),
    (PHI, np.eye(8), "no document with at least two tokens"),
    (np.ones(8), np.ones((2, 8)), "2-D topic-word matrix"),
], ids=["features", "nothing to score", "not a matrix"])
def test_heldout_refusals(model, X, message):
    with pytest.raises(ValueError, match=message):
        metrics.heldout_log_likelihood(model, X)
