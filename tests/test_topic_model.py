"""The TopicModel class: properties, matrices, top words, log-likelihood."""
import inspect

import pytest

from _korrin import Corpus, TopicModel, train


@pytest.fixture(scope="module")
def corpus():
    return Corpus.from_strings(
        ["alpha beta gamma", "beta gamma delta", "epsilon zeta eta", "zeta eta alpha"] * 4,
        doc_ids=[f"d{i}" for i in range(16)])


@pytest.fixture(scope="module")
def model(corpus):
    return train(corpus, num_topics=3, iterations=40, seed=3)


def test_properties(model, corpus):
    assert (model.num_topics, model.num_types, model.num_docs) == (3, 7, 16)
    assert model.vocabulary == corpus.vocabulary
    assert model.doc_names == corpus.doc_names
    assert model.doc_labels == [""] * 16
    assert model.alpha == [1.0, 1.0, 1.0]
    assert model.beta == 0.01
    assert repr(model) == "TopicModel(num_topics=3, num_types=7, num_docs=16)"
    for prop in ["num_topics", "alpha", "beta", "vocabulary"]:
        with pytest.raises(AttributeError):
            setattr(model, prop, 1)
    alpha = model.alpha
    alpha[0] = 99.0
    assert model.alpha == [1.0, 1.0, 1.0]


def test_docstrings_and_signatures(model):
    assert TopicModel.alpha.__doc__ == "Per-topic alpha values (asymmetric Dirichlet)."
    assert TopicModel.beta.__doc__ == "Symmetric word prior beta."
    assert TopicModel.top_words.__doc__.startswith("Return the top `n` words for each topic")
    assert str(inspect.signature(model.top_words)) == "(n=10)"
    assert str(inspect.signature(model.get_doc_topics)) == "(doc_idx)"
    assert str(inspect.signature(model.log_likelihood)) == "(corpus)"
    assert str(inspect.signature(model.topic_word_matrix)) == "()"


def test_matrices_agree(model):
    tw = model.topic_word_matrix()
    assert len(tw) == 3 and all(len(row) == 7 for row in tw)
    dt = model.doc_topic_matrix()
    assert len(dt) == 16 and all(len(row) == 3 for row in dt)
    assert model.get_doc_topics(15) == dt[15]
    # top_words ranks as a stable sort by probability, highest first.
    vocab = model.vocabulary
    assert model.top_words(7) == [
        [vocab[w] for w in sorted(range(7), key=lambda w: -row[w])] for row in tw]
    assert model.top_words(0) == [[], [], []]
    assert model.top_words(100) == model.top_words(7)
    assert [w[:2] for w in model.top_words(7)] == model.top_words(2)


def test_ties_keep_word_id_order():
    # One document, one topic: every word has the same count, so the same probability.
    corpus = Corpus.from_strings(["zz yy xx ww"])
    model = train(corpus, num_topics=1, iterations=3)
    assert model.top_words() == [["zz", "yy", "xx", "ww"]]


def test_log_likelihood(model, corpus):
    ll = model.log_likelihood(corpus)
    assert ll < 0
    assert model.log_likelihood(corpus=corpus) == ll
    bigger = Corpus.from_strings(["alpha beta"] * 17)
    with pytest.raises(ValueError, match="more than the 16"):
        model.log_likelihood(bigger)
