"""TopicModel.infer and infer_strings: topic mixes of new documents."""
import inspect
import math
import os
import re
import signal

import pytest

from _korrin import Corpus, train

TEXTS = ["apple banana cherry apple", "banana cherry apple banana",
         "falcon eagle hawk falcon", "eagle hawk falcon eagle",
         "apple eagle banana hawk"] * 3


@pytest.fixture(scope="module")
def model():
    # No re-estimation: alpha stays [1, 1, 1] and alpha_sum 3, so the prior
    # mean is exactly 1/3 and every row sums to 1.
    return train(Corpus.from_strings(TEXTS), num_topics=3, iterations=60,
                 optimize_interval=0, seed=5)


def row_of(model, counts):
    """A count row over the model's vocabulary from {word: count}."""
    row = [0.0] * model.num_types
    for word, n in counts.items():
        row[model.vocabulary.index(word)] = n
    return row


PRIOR = [1 / 3] * 3


def test_docstrings_and_signatures(model):
    assert str(inspect.signature(model.infer)) == "(x, n_iter, seed)"
    assert str(inspect.signature(model.infer_strings)) == "(docs, n_iter=50, seed=42)"
    assert model.infer.__doc__ == (
        "Infer topic distributions for documents in a count matrix.\n\n"
        "Runs Gibbs sampling for `n_iter` iterations with the learned\n"
        "topic-word distribution held fixed.\n\nArgs:\n"
        "  x: List[List[float]] of shape [n_docs, n_words] (count matrix).\n"
        "  n_iter: Gibbs sampling iterations per document.\n  seed: random seed.\n\n"
        "Returns: List[List[float]] of shape [n_docs, num_topics].")
    assert model.infer_strings.__doc__ == (
        "Infer topic distributions for raw text documents using the model's vocabulary.\n\n"
        "Tokenises each document with the same regex used during corpus loading,\n"
        "lowercases tokens, counts occurrences of vocabulary words, and runs\n"
        "Gibbs inference with the learned topic-word distribution held fixed.\n"
        "Tokens not in the training vocabulary are silently ignored.\n\nArgs:\n"
        "  docs: List of raw text strings.\n"
        "  n_iter: Gibbs sampling iterations per document (default 50).\n"
        "  seed: Random seed (default 42).\n\n"
        "Returns: List[List[float]] of shape [n_docs, num_topics].")


def test_shape_sums_and_determinism(model):
    x = [row_of(model, {"apple": 3, "cherry": 1}), row_of(model, {"hawk": 2, "eagle": 5})]
    result = model.infer(x, 20, 7)
    assert len(result) == 2 and all(len(row) == 3 for row in result)
    for row in result:
        assert math.fsum(row) == pytest.approx(1.0, abs=1e-12)
    assert model.infer(x, 20, 7) == result
    assert model.infer(x=x, seed=7, n_iter=20) == result
    mixed = [row_of(model, {"apple": 3, "eagle": 3, "banana": 2, "hawk": 2})]
    assert model.infer(mixed, 20, 7) != model.infer(mixed, 20, 8)
    # The two documents land on different topics.
    assert max(range(3), key=result[0].__getitem__) != max(range(3), key=result[1].__getitem__)


def test_n_iter_zero_keeps_the_initial_topics(model):
    # (alpha + count) / (A + N) with alpha 1, A 3 and N 6: each entry times
    # 9, minus 1, is a whole count, and the counts add up to 6.
    (row,) = model.infer([row_of(model, {"apple": 4, "hawk": 2})], 0, 3)
    counts = [p * 9 - 1 for p in row]
    assert all(c == pytest.approx(round(c)) and round(c) >= 0 for c in counts)
    assert sum(round(c) for c in counts) == 6


def test_documents_share_one_generator(model):
    a = row_of(model, {"apple": 2, "eagle": 2, "banana": 1})
    b = row_of(model, {"hawk": 3, "cherry": 2})
    empty = [0.0] * model.num_types
    alone = model.infer([a], 10, 11)[0]
    # After another document the stream has moved on, so the result differs.
    assert model.infer([b, a], 10, 11)[1] != alone
    # Token-free documents draw nothing and shift nothing.
    assert model.infer([empty, a, [], b], 10, 11) == [PRIOR, alone, PRIOR,
                                                      model.infer([a, b], 10, 11)[1]]


@pytest.mark.parametrize("row,equivalent", [
    ([0.49, 0.5, 2.5, -3.0], [0, 1, 3, 0]),
    ([1.5, -0.5, float("nan"), float("-inf")], [2, 0, 0, 0]),
    ([True, 2, 0.0, 1e-300], [1, 2, 0, 0]),
], ids=["halves-away-from-zero", "negative-nan", "int-and-bool"])
def test_counts_round_to_tokens(model, row, equivalent):
    pad = [0.0] * (model.num_types - len(row))
    assert model.infer([row + pad], 15, 2) == model.infer([equivalent + pad], 15, 2)


def test_columns_beyond_the_vocabulary_are_never_read(model):
    row = row_of(model, {"falcon": 2, "apple": 1})
    extra = [5.0, float("inf"), 1e300, float("nan")]
    assert model.infer([row + extra], 15, 4) == model.infer([row], 15, 4)
    assert model.infer([[0.0] * model.num_types + extra], 15, 4) == [PRIOR]


@pytest.mark.parametrize("x", [
    [[0.0] * 7],
    [[]],
    [[-1.0, -2.0, -0.6, float("-inf")]],
    [[0.4] * 7],
], ids=["zeros", "empty-row", "negative", "below-half"])
def test_token_free_rows_get_the_prior_mean(model, x):
    assert model.infer(x, 50, 1) == [PRIOR]


def test_empty_inputs(model):
    assert model.infer([], 10, 1) == []
    assert model.infer_strings([]) == []
    assert model.infer_strings(["", "123 !!", "unknown words only"]) == [PRIOR] * 3


def test_infer_strings_counts_vocabulary_words(model):
    texts = ["Apple APPLE apple, Banana!", "HAWK-eagle falcon's Hawk", "zebra apple"]
    rows = [row_of(model, {"apple": 3, "banana": 1}),
            row_of(model, {"hawk": 1}),  # "hawk-eagle" and "falcon's" are single tokens
            row_of(model, {"apple": 1})]
    assert model.infer_strings(texts, 25, 6) == model.infer(rows, 25, 6)
    assert model.infer_strings(texts) == model.infer(rows, 50, 42)
    assert model.infer_strings(("Apple APPLE apple, Banana!",), 25, 6)[0] == \
        model.infer_strings(texts, 25, 6)[0]


def test_infer_strings_ignores_words_the_default_pattern_cannot_make():
    # A custom pattern puts one-letter and digit words in the vocabulary; the
    # default pattern used for inference never produces them.
    corpus = Corpus.from_strings(["a b2 cat", "a b2 dog"], token_regex=r"\w+")
    small = train(corpus, num_topics=2, iterations=5, optimize_interval=0)
    assert sorted(small.vocabulary) == ["a", "b2", "cat", "dog"]
    assert small.infer_strings(["a A b2 B2"]) == [[0.5, 0.5]]
    assert small.infer_strings(["a Cat"], 5, 1) == \
        small.infer([[1.0 if w == "cat" else 0.0 for w in small.vocabulary]], 5, 1)


@pytest.mark.parametrize("x,message", [
    ([[1.0], [0.0, float("inf")]], "x[1][1] is an infinite count"),
    ([[1e10]], "x[0] expands to more than 4294967295 tokens, the most one document may hold"),
    ([[0.0], [0.0], [3e9, 2e9]],
     "x[2] expands to more than 4294967295 tokens, the most one document may hold"),
], ids=["infinite", "one-huge-count", "sum-too-large"])
def test_counts_too_large_are_refused(model, x, message):
    with pytest.raises(ValueError) as info:
        model.infer(x, 1, 1)
    assert str(info.value) == message


MEMORY_BUDGET = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2


@pytest.mark.skipif(MEMORY_BUDGET >= 16_000_000_000,
                    reason="16 GB of token topics fit in half of this machine's memory")
def test_count_beyond_memory_is_refused_by_name(model):
    # One count of 4e9 needs 16 GB of token topics, more than half of this
    # machine's memory: refused by name before anything is allocated (it used
    # to be allocated).
    with pytest.raises(ValueError) as info:
        model.infer([[1.0], [4e9]], 1, 1)
    assert re.fullmatch(r"x\[1\] expands to 4000000000 tokens, whose topics need 16000000000 "
                        r"bytes, more than the \d+ that can sensibly be held in memory",
                        str(info.value))


def test_model_without_topics_is_never_built():
    # Inference could not place a token with K = 0 (covered in C++); training
    # refuses to produce such a model in the first place.
    with pytest.raises(ValueError):
        train(Corpus.from_strings(["ab cd"]), num_topics=0)


@pytest.mark.parametrize("call,exc,message", [
    (lambda m: m.infer(), TypeError,
     "TopicModel.infer() missing 3 required positional arguments: 'x', 'n_iter', and 'seed'"),
    (lambda m: m.infer([[1.0]], 1), TypeError,
     "TopicModel.infer() missing 1 required positional argument: 'seed'"),
    (lambda m: m.infer([[1.0]], 1, 2, 3), TypeError,
     "TopicModel.infer() takes 3 positional arguments but 4 were given"),
    (lambda m: m.infer_strings(["a"], 1, 2, 3), TypeError,
     "TopicModel.infer_strings() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda m: m.infer_strings(["a"], n_iters=1), TypeError,
     "TopicModel.infer_strings() got an unexpected keyword argument 'n_iters'"),
    (lambda m: m.infer_strings(["a"], 1, n_iter=2), TypeError,
     "TopicModel.infer_strings() got multiple values for argument 'n_iter'"),
    (lambda m: m.infer_strings("apple banana"), TypeError,
     "argument 'docs': 'str' object cannot be converted to 'PySequence'"),
    (lambda m: m.infer([[1, "2"]], 1, 1), TypeError,
     "argument 'x': must be real number, not str"),
    (lambda m: m.infer([[1.0]], 1.0, 1), TypeError,
     "argument 'n_iter': 'float' object cannot be interpreted as an integer"),
    (lambda m: m.infer([[1.0]], 1, -1), OverflowError, "can't convert negative int to unsigned"),
    (lambda m: m.infer_strings(["a"], seed=2**64), OverflowError, "int too big to convert"),
], ids=["no-args", "missing-seed", "too-many", "too-many-strings", "bad-keyword",
        "twice", "single-string", "bad-entry", "float-n_iter", "negative-seed", "huge-seed"])
def test_binding_errors(model, call, exc, message):
    with pytest.raises(exc) as info:
        call(model)
    if message is not None:
        assert str(info.value) == message
    else:
        assert not str(info.value).startswith("argument")


@pytest.mark.parametrize("call", [
    lambda m: m.infer([[400.0] * m.num_types], 300_000, 1),
    lambda m: m.infer_strings([" ".join(TEXTS * 20)], 400_000, 1),
], ids=["infer", "infer_strings"])
def test_interrupt_ends_a_long_call(model, call):
    # Uninterrupted, each call would sample for about twenty seconds.
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            call(model)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
