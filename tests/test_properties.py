"""Properties that hold for any input, checked on random inputs (hypothesis).

The Python surface shows a corpus's vocabulary, names, labels and counts; its
documents and per-word counts are read back from the binary file that
``Corpus.save`` writes (a plain reader of the layout below), so every array of
the record is checked.
"""
import math
import re
import struct

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from _korrin import Corpus, train

SETTINGS = settings(max_examples=40, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture])

# ASCII text in which tokens, joiners, digits and separators all occur often.
ascii_text = st.text(alphabet="abcAB-'.1 \t", max_size=40)
# Any text, including letters of other scripts, combining marks and spaces.
any_text = st.text(max_size=30)
stopword_lists = st.lists(st.text(alphabet="abcAB", min_size=1, max_size=3), max_size=3)
fractions = st.one_of(st.sampled_from([1.0, 0.5, 0.0, -1.0, math.nan, math.inf]),
                      st.floats(0, 1))


def read_corpus_file(data):
    """The six arrays of a corpus file: a plain reading of its layout."""
    pos = 0

    def take(n):
        nonlocal pos
        chunk = data[pos:pos + n]
        assert len(chunk) == n, "file ends inside a field"
        pos += n
        return chunk

    def u32():
        return struct.unpack("<I", take(4))[0]

    def string():
        return take(struct.unpack("<H", take(2))[0]).decode("utf-8")

    assert take(4) == b"CRP2"
    num_types, num_docs = u32(), u32()
    vocabulary, doc_freqs, word_counts = [], [], []
    for _ in range(num_types):
        vocabulary.append(string())
        doc_freqs.append(u32())
        word_counts.append(u32())
    documents, names, labels = [], [], []
    for _ in range(num_docs):
        names.append(string())
        labels.append(string())
        n = u32()
        documents.append(list(struct.unpack(f"<{n}I", take(4 * n))))
    assert pos == len(data)
    return dict(vocabulary=vocabulary, documents=documents, doc_names=names,
                doc_labels=labels, doc_freqs=doc_freqs, word_counts=word_counts)


def arrays(corpus, tmp_path):
    path = str(tmp_path / "c.crp")
    corpus.save(path)
    with open(path, "rb") as f:
        return read_corpus_file(f.read())


def check_text_invariants(corpus, record, min_doc_freq=1):
    docs, vocab = record["documents"], record["vocabulary"]
    assert record["vocabulary"] == corpus.vocabulary
    assert record["doc_names"] == corpus.doc_names
    assert record["doc_labels"] == corpus.doc_labels
    assert len(docs) == len(record["doc_names"]) == len(record["doc_labels"]) == corpus.num_docs
    assert len(vocab) == len(record["doc_freqs"]) == len(record["word_counts"]) == corpus.num_types
    assert len(set(vocab)) == len(vocab)
    assert all(docs), "an empty document"
    seen = -1
    for doc in docs:
        for w in doc:
            assert w <= seen + 1, "ids do not follow first occurrence"
            seen = max(seen, w)
    assert seen + 1 == len(vocab)
    assert record["word_counts"] == [sum(d.count(w) for d in docs) for w in range(len(vocab))]
    assert record["doc_freqs"] == [sum(w in d for d in docs) for w in range(len(vocab))]
    assert all(f >= max(min_doc_freq, 1) for f in record["doc_freqs"])
    assert corpus.total_tokens == sum(map(len, docs)) == sum(record["word_counts"])


def reference_corpus(texts, stopwords, min_doc_freq, max_doc_fraction):
    """The pipeline written out for ASCII text and the default pattern."""
    stop = {s.lower() for s in stopwords}
    vocab, ids, documents, names = [], {}, [], []
    for i, text in enumerate(texts):
        doc = []
        for token in re.findall(r"[A-Za-z][-'.A-Za-z]*[A-Za-z]", text):
            token = token.lower()
            if token in stop:
                continue
            if token not in ids:
                ids[token] = len(vocab)
                vocab.append(token)
            doc.append(ids[token])
        if doc:
            documents.append(doc)
            names.append(f"doc_{i}")
    freqs = [sum(w in d for d in documents) for w in range(len(vocab))]
    limit = math.ceil(max_doc_fraction * len(documents)) if max_doc_fraction > 0 else 0
    keep = [w for w in range(len(vocab)) if min_doc_freq <= freqs[w] <= limit]
    new_id = {w: i for i, w in enumerate(keep)}
    pruned = [([new_id[w] for w in d if w in new_id], n) for d, n in zip(documents, names)]
    pruned = [(d, n) for d, n in pruned if d]
    return [vocab[w] for w in keep], [d for d, _ in pruned], [n for _, n in pruned]


@SETTINGS
@given(texts=st.lists(ascii_text, max_size=8), stopwords=stopword_lists,
       min_doc_freq=st.integers(0, 3), max_doc_fraction=fractions)
def test_ascii_corpus_equals_the_reference_pipeline(tmp_path, texts, stopwords, min_doc_freq,
                                                    max_doc_fraction):
    corpus = Corpus.from_strings(texts, stopwords=stopwords, min_doc_freq=min_doc_freq,
                                 max_doc_fraction=max_doc_fraction)
    record = arrays(corpus, tmp_path)
    check_text_invariants(corpus, record, min_doc_freq)
    fraction = max_doc_fraction if not math.isnan(max_doc_fraction) else 0.0
    if math.isinf(fraction) and fraction > 0:
        fraction = 1.0  # no limit below N: the same as 1.0
    vocab, documents, names = reference_corpus(texts, stopwords, min_doc_freq, fraction)
    assert (record["vocabulary"], record["documents"], record["doc_names"]) == (
        vocab, documents, names)


@SETTINGS
@given(texts=st.lists(any_text, max_size=6),
       ids=st.none() | st.lists(any_text, max_size=8),
       stopwords=st.lists(any_text, max_size=3),
       min_doc_freq=st.integers(0, 3), max_doc_fraction=fractions)
def test_corpus_invariants_for_any_text(tmp_path, texts, ids, stopwords, min_doc_freq,
                                        max_doc_fraction):
    corpus = Corpus.from_strings(texts, doc_ids=ids, stopwords=stopwords,
                                 min_doc_freq=min_doc_freq, max_doc_fraction=max_doc_fraction)
    record = arrays(corpus, tmp_path)
    check_text_invariants(corpus, record, min_doc_freq)
    # Stopwords are lower-cased like tokens (ASCII ones compared here, where
    # Python's lower-casing is certainly the same).
    lowered = {s.lower() for s in stopwords if s.isascii()}
    assert not lowered & set(corpus.vocabulary)
    # Every kept document keeps the name of its position.
    names = [ids[i] if ids is not None and i < len(ids) else f"doc_{i}"
             for i in range(len(texts))]
    positions = iter(range(len(texts)))
    for name in corpus.doc_names:
        assert any(names[i] == name for i in positions), "names out of order"
    # Building again gives the same record.
    again = Corpus.from_strings(texts, doc_ids=ids, stopwords=stopwords,
                                min_doc_freq=min_doc_freq, max_doc_fraction=max_doc_fraction)
    assert arrays(again, tmp_path) == record


@SETTINGS
@given(texts=st.lists(ascii_text, min_size=1, max_size=8), low=st.integers(0, 3),
       fractions=st.lists(st.floats(0, 1), min_size=2, max_size=2))
def test_pruning_is_monotonic(texts, low, fractions):
    def vocabulary(min_doc_freq, max_doc_fraction):
        return Corpus.from_strings(texts, min_doc_freq=min_doc_freq,
                                   max_doc_fraction=max_doc_fraction).vocabulary

    small, large = sorted(fractions)
    full = vocabulary(0, 1.0)
    for tighter, looser in [(vocabulary(low + 1, 1.0), vocabulary(low, 1.0)),
                            (vocabulary(0, small), vocabulary(0, large)),
                            (vocabulary(low, 1.0), full)]:
        assert set(tighter) <= set(looser)
        # Pruning keeps the surviving words in their order.
        assert [w for w in looser if w in tighter] == tighter
        assert all(w in full for w in tighter)


@SETTINGS
@given(x=st.lists(st.lists(st.integers(0, 3), min_size=3, max_size=3), min_size=1, max_size=6))
def test_count_matrix_record_agrees_with_its_counts(tmp_path, x):
    corpus = Corpus.from_dtm(x)
    record = arrays(corpus, tmp_path)
    kept = [i for i, row in enumerate(x) if any(row)]
    assert record["doc_names"] == [f"doc_{i}" for i in kept]
    assert record["documents"] == [[j for j, c in enumerate(x[i]) for _ in range(c)]
                                   for i in kept]
    assert record["word_counts"] == [sum(row[j] for row in x) for j in range(3)]
    assert record["doc_freqs"] == [sum(row[j] > 0 for row in x) for j in range(3)]
    assert corpus.total_tokens == sum(map(sum, x))


@SETTINGS
@given(rows=st.lists(st.tuples(st.text(alphabet="ab\u00e9\u4e2d-", max_size=5),
                               st.text(alphabet="xy\u00e9 ", max_size=5), ascii_text),
                     max_size=6))
def test_save_then_load_reproduces_every_array(tmp_path, rows):
    # A tab-separated file gives names and labels as well as words.
    path = tmp_path / "in.tsv"
    lines = [f"{name}\t{label}\t{text}".replace("\n", " ") for name, label, text in rows]
    path.write_text("\n".join(lines), encoding="utf-8")
    corpus = Corpus.from_tsv_file(str(path), label_column=1, text_column=2)
    record = arrays(corpus, tmp_path)
    loaded = Corpus.load(str(tmp_path / "c.crp"))
    assert (loaded.vocabulary, loaded.doc_names, loaded.doc_labels) == (
        corpus.vocabulary, corpus.doc_names, corpus.doc_labels)
    assert (loaded.num_docs, loaded.num_types, loaded.total_tokens) == (
        corpus.num_docs, corpus.num_types, corpus.total_tokens)
    assert arrays(loaded, tmp_path) == record


small_corpora = st.lists(st.lists(st.sampled_from(["apple", "banana", "cherry", "date", "elder"]),
                                  max_size=8).map(" ".join), min_size=1, max_size=6)
train_settings = settings(max_examples=20, deadline=None)


def assert_distribution(row):
    assert all(p >= 0 for p in row)
    assert math.isclose(sum(row), 1.0, rel_tol=0, abs_tol=1e-9)


@train_settings
@given(texts=small_corpora, k=st.integers(1, 6), seed=st.integers(0, 2**64 - 1),
       optimize_interval=st.integers(0, 3), alpha_sum=st.none() | st.floats(0.01, 50),
       beta=st.floats(0.001, 2))
def test_training_invariants(texts, k, seed, optimize_interval, alpha_sum, beta):
    corpus = Corpus.from_strings(texts)
    assume(corpus.num_docs > 0)
    args = dict(num_topics=k, iterations=6, burn_in=2, optimize_interval=optimize_interval,
                num_samples=2, sample_interval=2, alpha_sum=alpha_sum, beta=beta, seed=seed)
    model = train(corpus, **args)
    doc_topic, topic_word = model.doc_topic_matrix(), model.topic_word_matrix()
    assert len(doc_topic) == corpus.num_docs and all(len(r) == k for r in doc_topic)
    assert len(topic_word) == k and all(len(r) == corpus.num_types for r in topic_word)
    for row in doc_topic + topic_word:
        assert_distribution(row)
    assert len(model.alpha) == k and all(a > 0 for a in model.alpha) and model.beta > 0
    assert (model.vocabulary, model.doc_names) == (corpus.vocabulary, corpus.doc_names)

    again = train(corpus, **args)
    assert again.doc_topic_matrix() == doc_topic
    assert again.topic_word_matrix() == topic_word
    assert (again.alpha, again.beta) == (model.alpha, model.beta)


@train_settings
@given(texts=small_corpora, k=st.integers(1, 5), seed=st.integers(0, 2**64 - 1),
       x=st.lists(st.lists(st.sampled_from([0, 0, 1, 2, 0.5, 2.5, -1, math.nan, 1e-3]),
                           max_size=7), max_size=4),
       strings=st.lists(st.text(alphabet="abcdelnprhy ", max_size=30), max_size=3),
       n_iter=st.integers(0, 5))
def test_inferred_rows_are_distributions(texts, k, seed, x, strings, n_iter):
    corpus = Corpus.from_strings(texts)
    assume(corpus.num_docs > 0)
    # alpha_sum is left to training, so it stays the sum of alpha.
    model = train(corpus, num_topics=k, iterations=4, burn_in=1, optimize_interval=2,
                  num_samples=1, sample_interval=1, seed=seed)
    rows = model.infer(x, n_iter, seed)
    assert len(rows) == len(x)
    for row in rows + model.infer_strings(strings, n_iter, seed):
        assert len(row) == k
        assert_distribution(row)
    # A row that gives no token (every count rounds to 0 or lies beyond the
    # vocabulary) is the prior mean.
    prior = [a / sum(model.alpha) for a in model.alpha]
    for counts, row in zip(x, rows):
        if not any(c >= 0.5 for c in counts[:model.num_types]):
            assert row == pytest.approx(prior, rel=1e-12)
    assert model.infer(x, n_iter, seed) == model.infer(x, n_iter, seed)
    assert model.infer_strings(strings, n_iter, seed) == model.infer_strings(strings, n_iter, seed)
