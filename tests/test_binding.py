"""Argument binding and conversion: every rule with its exact message."""
import functools
import os
import subprocess
import sys
from unittest import mock

import numpy as np
import pytest

from _korrin import Corpus, TopicModel, train

fs = Corpus.from_strings
MB = 1 << 20


@functools.cache
def small_model():
    return train(fs(["apple banana", "banana cherry"]), num_topics=2, iterations=2)


class LyingRow:
    """Reports 2**62 entries; the fifth does not convert."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        return "x" if i == 4 else 1.0


class FakeCorpus:
    """Claims to be a Corpus: isinstance(FakeCorpus(), Corpus) is True."""

    @property
    def __class__(self):
        return Corpus


# (id, call, exception class, exact message)
BINDING_ERRORS = [
    ("missing-one", lambda: fs(), TypeError,
     "Corpus.from_strings() missing 1 required positional argument: 'docs'"),
    ("too-many-positional", lambda: fs([], None, None, 1, 1.0, None, 7), TypeError,
     "Corpus.from_strings() takes from 1 to 6 positional arguments but 7 were given"),
    ("unexpected-keyword", lambda: fs([], tokens=1), TypeError,
     "Corpus.from_strings() got an unexpected keyword argument 'tokens'"),
    ("multiple-values", lambda: fs([], None, doc_ids=["a"]), TypeError,
     "Corpus.from_strings() got multiple values for argument 'doc_ids'"),
    ("str-is-not-a-list", lambda: fs("abc"), TypeError,
     "argument 'docs': 'str' object cannot be converted to 'PySequence'"),
    ("not-a-sequence", lambda: fs(5), TypeError,
     "argument 'docs': 'int' object cannot be converted to 'PySequence'"),
    ("dict-is-not-a-sequence", lambda: fs({"a": 1}), TypeError,
     "argument 'docs': 'dict' object cannot be converted to 'PySequence'"),
    ("non-str-item", lambda: fs(["a", 3]), TypeError,
     "argument 'docs': 'int' object cannot be converted to 'PyString'"),
    ("optional-list-item", lambda: fs([], stopwords=[b"x"]), TypeError,
     "argument 'stopwords': 'bytes' object cannot be converted to 'PyString'"),
    ("u32-negative", lambda: fs([], min_doc_freq=-1), OverflowError,
     "out of range integral type conversion attempted"),
    ("u32-too-big", lambda: fs([], min_doc_freq=2**32), OverflowError,
     "out of range integral type conversion attempted"),
    ("u32-huge", lambda: fs([], min_doc_freq=2**70), OverflowError,
     "out of range integral type conversion attempted"),
    ("u32-float", lambda: fs([], min_doc_freq=1.0), TypeError,
     "argument 'min_doc_freq': 'float' object cannot be interpreted as an integer"),
    ("u32-none-is-not-absent", lambda: fs([], min_doc_freq=None), TypeError,
     "argument 'min_doc_freq': 'NoneType' object cannot be interpreted as an integer"),
    ("float-str", lambda: fs([], max_doc_fraction="0.5"), TypeError,
     "argument 'max_doc_fraction': must be real number, not str"),
    ("float-none", lambda: fs([], max_doc_fraction=None), TypeError,
     "argument 'max_doc_fraction': must be real number, not NoneType"),
    ("float-overflow-unprefixed", lambda: fs([], max_doc_fraction=10**400), OverflowError,
     "int too large to convert to float"),
    ("str-bytes", lambda: fs([], token_regex=b"x"), TypeError,
     "argument 'token_regex': 'bytes' object cannot be converted to 'PyString'"),
    # A reported length is not trusted: the first item's error comes first.
    # These used to reserve memory for every reported item and failed with
    # an internal fault ("vector::reserve") or MemoryError.
    ("strings-range-2**62", lambda: fs(range(2**62)), TypeError,
     "argument 'docs': 'int' object cannot be converted to 'PyString'"),
    ("strings-range-2**40", lambda: fs(range(2**40)), TypeError,
     "argument 'docs': 'int' object cannot be converted to 'PyString'"),
    ("dtm-range-2**62", lambda: Corpus.from_dtm(range(2**62)), TypeError,
     "argument 'x': 'int' object cannot be converted to 'PySequence'"),
    ("infer-range-10**9", lambda: small_model().infer(range(10**9), 1, 1), TypeError,
     "argument 'x': 'int' object cannot be converted to 'PySequence'"),
    ("infer-strings-range-2**62", lambda: small_model().infer_strings(range(2**62)), TypeError,
     "argument 'docs': 'int' object cannot be converted to 'PyString'"),
    ("infer-bad-row-after-many", lambda: small_model().infer([[1.0]] * 5000 + ["ab"], 1, 1),
     TypeError, "argument 'x': 'str' object cannot be converted to 'PySequence'"),
    ("dtm-row-range-with-bad-entry", lambda: Corpus.from_dtm([LyingRow()]), TypeError,
     "argument 'x': must be real number, not str"),
    # The whole message, past a NUL it quotes (it used to end at the NUL).
    ("pattern-with-nul", lambda: fs(["x"], token_regex="a\0("), ValueError,
     "regex parse error:\n    a\0(\n      ^\nerror: unclosed group"),
    # Only a Corpus itself is a Corpus: these used to pass isinstance() and
    # have their memory read as a corpus record.
    ("train-fake-corpus", lambda: train(FakeCorpus()), TypeError,
     "argument 'corpus': 'FakeCorpus' object cannot be converted to 'Corpus'"),
    ("train-mock-corpus", lambda: train(mock.Mock(spec=Corpus)), TypeError,
     "argument 'corpus': 'Mock' object cannot be converted to 'Corpus'"),
    ("log-likelihood-fake-corpus", lambda: small_model().log_likelihood(FakeCorpus()), TypeError,
     "argument 'corpus': 'FakeCorpus' object cannot be converted to 'Corpus'"),
    ("log-likelihood-model-as-corpus", lambda: small_model().log_likelihood(small_model()),
     TypeError, "argument 'corpus': 'TopicModel' object cannot be converted to 'Corpus'"),
    # A method, property or repr taken from the class and applied to another
    # object: the interpreter checks the receiver's type before the call.
    ("unbound-save", lambda: Corpus.save(FakeCorpus(), "p"), TypeError,
     "descriptor 'save' for '_korrin.Corpus' objects doesn't apply to a 'FakeCorpus' object"),
    ("unbound-property", lambda: Corpus.num_docs.__get__(mock.Mock(spec=Corpus)), TypeError,
     "descriptor 'num_docs' for '_korrin.Corpus' objects doesn't apply to a 'Mock' object"),
    ("unbound-repr", lambda: Corpus.__repr__(FakeCorpus()), TypeError,
     "descriptor '__repr__' requires a '_korrin.Corpus' object but received a 'FakeCorpus'"),
    ("unbound-infer", lambda: TopicModel.infer(fs(["apple"]), [[1.0]], 1, 1), TypeError,
     "descriptor 'infer' for '_korrin.TopicModel' objects doesn't apply to a '_korrin.Corpus' "
     "object"),
    ("unbound-no-args-method", lambda: TopicModel.topic_word_matrix(FakeCorpus()), TypeError,
     "descriptor 'topic_word_matrix' for '_korrin.TopicModel' objects doesn't apply to a "
     "'FakeCorpus' object"),
]


@pytest.mark.parametrize("call,exc,message", [r[1:] for r in BINDING_ERRORS],
                         ids=[r[0] for r in BINDING_ERRORS])
def test_binding_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_prefixed_type_error_chains_the_original():
    with pytest.raises(TypeError) as info:
        fs([], min_doc_freq=2.0)
    assert isinstance(info.value.__cause__, TypeError)
    assert str(info.value.__cause__) == "'float' object cannot be interpreted as an integer"


def test_encoding_error_passes_unprefixed():
    with pytest.raises(UnicodeEncodeError):
        fs(["ok", "bad \ud800 surrogate"])


def test_first_failing_argument_in_signature_order_is_reported():
    with pytest.raises(TypeError, match="^argument 'docs'"):
        fs(5, min_doc_freq=1.5)


class Index:
    def __index__(self):
        return 2


class Seq:
    """A sequence that is neither list nor tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("kwargs", [
    dict(docs=("apple pie", "apple tart")),
    dict(docs=Seq(["apple pie", "apple tart"])),
    dict(docs=["apple pie", "apple tart"], min_doc_freq=True, max_doc_fraction=1),
    dict(docs=["apple pie", "apple tart"], min_doc_freq=np.uint8(1), max_doc_fraction=np.float32(1)),
    dict(docs=["apple pie", "apple tart"], min_doc_freq=Index(), doc_ids=None, stopwords=None,
         token_regex=None),
], ids=["tuple", "custom-sequence", "bool-and-int", "numpy-scalars", "index-and-nones"])
def test_accepted_conversions(kwargs):
    corpus = fs(**kwargs)
    expected_vocab = ["apple"] if isinstance(kwargs.get("min_doc_freq"), Index) else [
        "apple", "pie", "tart"]
    assert corpus.vocabulary == expected_vocab


# Runs one call in a fresh interpreter and prints how far its peak resident
# memory (ru_maxrss, KiB) rose above the peak before the call.
PEAK_SCRIPT = """
import resource, sys
from _korrin import Corpus, train
model = train(Corpus.from_strings(["apple banana", "banana cherry"]), num_topics=2, iterations=2)
call = eval("lambda: " + sys.argv[1])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    call()
except TypeError:
    pass
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


@pytest.mark.parametrize("call", [
    "Corpus.from_strings(range(2**40))",
    "Corpus.from_dtm(range(10**8))",
    "model.infer(range(10**8), 1, 1)",
    "model.infer_strings(range(2**62))",
])
def test_reported_lengths_commit_no_memory(call):
    # The rows of the two middle calls used to be built before any of them
    # converted: 2.4 GB of empty rows for 10**8 reported items.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, call], env=env, check=True,
                         capture_output=True, text=True).stdout
    assert int(out) * 1024 < 64 * MB, f"peak memory rose by {int(out) // 1024} MiB"
