"""The binding layer: argument binding and conversion, the receivers, and the
one mapping of failures to exceptions, each rule with its exact message."""
import functools
import os
import re
import signal
import subprocess
import sys
from unittest import mock

import numpy as np
import pytest

import _korrin
from _korrin import Corpus, TopicModel, load_stopwords, train

fs = Corpus.from_strings
dtm = Corpus.from_dtm
MB = 1 << 20


@functools.cache
def small_model():
    """Two documents, two topics: num_docs 2, num_types 3."""
    return train(fs(["apple banana", "banana cherry"]), num_topics=2, iterations=2)


class FakeCorpus:
    """Claims to be a Corpus: isinstance(FakeCorpus(), Corpus) is True."""

    @property
    def __class__(self):
        return Corpus


def mock_corpus():
    """A Mock that claims to be a Corpus: isinstance(mock_corpus(), Corpus) is True."""
    impostor = mock.Mock()
    impostor.__class__ = Corpus
    return impostor


class LyingRow:
    """Reports 2**62 entries; the fifth does not convert."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        return "x" if i == 4 else 1.0


# (id, call, exception class, exact message).  Binding and conversion rules
# are shown once, on Corpus.from_strings unless a rule needs another callable;
# train, infer and the file loaders have their own tables in test_train.py,
# test_infer.py and test_files.py.
ERRORS = [
    # ---- binding
    ("missing-one", lambda: fs(), TypeError,
     "Corpus.from_strings() missing 1 required positional argument: 'docs'"),
    ("too-many-positional", lambda: fs([], None, None, 1, 1.0, None, 7), TypeError,
     "Corpus.from_strings() takes from 1 to 6 positional arguments but 7 were given"),
    ("too-many-optional-only", lambda: small_model().top_words(1, 2), TypeError,
     "TopicModel.top_words() takes from 0 to 1 positional arguments but 2 were given"),
    ("unexpected-keyword", lambda: fs([], tokens=1), TypeError,
     "Corpus.from_strings() got an unexpected keyword argument 'tokens'"),
    ("multiple-values", lambda: fs([], None, doc_ids=["a"]), TypeError,
     "Corpus.from_strings() got multiple values for argument 'doc_ids'"),
    ("method-missing-one", lambda: small_model().get_doc_topics(), TypeError,
     "TopicModel.get_doc_topics() missing 1 required positional argument: 'doc_idx'"),
    ("no-args-method-positional", lambda: small_model().topic_word_matrix(1), TypeError,
     "TopicModel.topic_word_matrix() takes no arguments (1 given)"),
    ("no-args-method-keyword", lambda: small_model().doc_topic_matrix(x=1), TypeError,
     "TopicModel.doc_topic_matrix() takes no keyword arguments"),
    ("corpus-no-constructor", lambda: Corpus(), TypeError, "No constructor defined for Corpus"),
    ("corpus-no-constructor-args", lambda: Corpus([]), TypeError,
     "No constructor defined for Corpus"),
    ("topic-model-no-constructor", lambda: TopicModel(1), TypeError,
     "No constructor defined for TopicModel"),
    # ---- conversion: the first failing argument in signature order
    ("first-failing-argument", lambda: fs(5, min_doc_freq=1.5), TypeError,
     "argument 'docs': 'int' object cannot be converted to 'PySequence'"),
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
    ("encoding-error-unprefixed", lambda: fs(["ok", "bad \ud800 surrogate"]), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 4: surrogates not allowed"),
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
    ("u64-negative", lambda: small_model().get_doc_topics(-1), OverflowError,
     "can't convert negative int to unsigned"),
    ("u64-too-big", lambda: small_model().get_doc_topics(2**64), OverflowError,
     "int too big to convert"),
    ("u64-float", lambda: small_model().top_words(1.5), TypeError,
     "argument 'n': 'float' object cannot be interpreted as an integer"),
    ("float-str", lambda: fs([], max_doc_fraction="0.5"), TypeError,
     "argument 'max_doc_fraction': must be real number, not str"),
    ("float-none", lambda: fs([], max_doc_fraction=None), TypeError,
     "argument 'max_doc_fraction': must be real number, not NoneType"),
    ("float-overflow-unprefixed", lambda: fs([], max_doc_fraction=10**400), OverflowError,
     "int too large to convert to float"),
    ("str-bytes", lambda: fs([], token_regex=b"x"), TypeError,
     "argument 'token_regex': 'bytes' object cannot be converted to 'PyString'"),
    ("rows-str-row", lambda: dtm(["12"]), TypeError,
     "argument 'x': 'str' object cannot be converted to 'PySequence'"),
    ("rows-str-entry", lambda: dtm([[1, "2"]]), TypeError,
     "argument 'x': must be real number, not str"),
    ("rows-before-vocabulary", lambda: dtm("ab", "cd"), TypeError,
     "argument 'x': 'str' object cannot be converted to 'PySequence'"),
    ("optional-list-str", lambda: dtm([[1]], "a"), TypeError,
     "argument 'vocabulary': 'str' object cannot be converted to 'PySequence'"),
    # ---- a reported length is not trusted: the first item's error comes
    # first.  These used to reserve memory for every reported item and failed
    # with the internal fault ("vector::reserve") or MemoryError.
    ("strings-range-2**62", lambda: fs(range(2**62)), TypeError,
     "argument 'docs': 'int' object cannot be converted to 'PyString'"),
    ("strings-range-2**40", lambda: fs(range(2**40)), TypeError,
     "argument 'docs': 'int' object cannot be converted to 'PyString'"),
    ("rows-range-2**62", lambda: dtm(range(2**62)), TypeError,
     "argument 'x': 'int' object cannot be converted to 'PySequence'"),
    ("infer-range-10**9", lambda: small_model().infer(range(10**9), 1, 1), TypeError,
     "argument 'x': 'int' object cannot be converted to 'PySequence'"),
    ("infer-strings-range-2**62", lambda: small_model().infer_strings(range(2**62)), TypeError,
     "argument 'docs': 'int' object cannot be converted to 'PyString'"),
    ("infer-bad-row-after-many", lambda: small_model().infer([[1.0]] * 5000 + ["ab"], 1, 1),
     TypeError, "argument 'x': 'str' object cannot be converted to 'PySequence'"),
    ("rows-lying-row", lambda: dtm([LyingRow()]), TypeError,
     "argument 'x': must be real number, not str"),
    # ---- only a Corpus itself is a Corpus: these used to pass isinstance()
    # and have their memory read as a corpus record.
    ("corpus-of-str", lambda: small_model().log_likelihood("corpus"), TypeError,
     "argument 'corpus': 'str' object cannot be converted to 'Corpus'"),
    ("train-fake-corpus", lambda: train(FakeCorpus()), TypeError,
     "argument 'corpus': 'FakeCorpus' object cannot be converted to 'Corpus'"),
    ("train-mock-corpus", lambda: train(mock_corpus()), TypeError,
     "argument 'corpus': 'Mock' object cannot be converted to 'Corpus'"),
    ("log-likelihood-fake-corpus", lambda: small_model().log_likelihood(FakeCorpus()), TypeError,
     "argument 'corpus': 'FakeCorpus' object cannot be converted to 'Corpus'"),
    ("log-likelihood-model-as-corpus", lambda: small_model().log_likelihood(small_model()),
     TypeError, "argument 'corpus': 'TopicModel' object cannot be converted to 'Corpus'"),
    # ---- receivers: a method, property or repr taken from the class and
    # applied to another object is refused by the interpreter before the call.
    ("unbound-save", lambda: Corpus.save(FakeCorpus(), "p"), TypeError,
     "descriptor 'save' for '_korrin.Corpus' objects doesn't apply to a 'FakeCorpus' object"),
    ("unbound-property", lambda: Corpus.num_docs.__get__(mock_corpus()), TypeError,
     "descriptor 'num_docs' for '_korrin.Corpus' objects doesn't apply to a 'Mock' object"),
    ("unbound-repr", lambda: Corpus.__repr__(FakeCorpus()), TypeError,
     "descriptor '__repr__' requires a '_korrin.Corpus' object but received a 'FakeCorpus'"),
    ("unbound-infer", lambda: TopicModel.infer(fs(["apple"]), [[1.0]], 1, 1), TypeError,
     "descriptor 'infer' for '_korrin.TopicModel' objects doesn't apply to a '_korrin.Corpus' "
     "object"),
    ("unbound-no-args-method", lambda: TopicModel.topic_word_matrix(FakeCorpus()), TypeError,
     "descriptor 'topic_word_matrix' for '_korrin.TopicModel' objects doesn't apply to a "
     "'FakeCorpus' object"),
    # ---- the system's own checks: ValueError with the message unchanged
    ("doc-idx-range", lambda: small_model().get_doc_topics(2), ValueError,
     "doc_idx 2 out of range (2 documents)"),
    ("rows-empty", lambda: dtm([]), ValueError, "X must not be empty"),
    ("rows-empty-with-vocabulary", lambda: dtm([], ["a"]), ValueError, "X must not be empty"),
    ("rows-ragged", lambda: dtm([[1, 2], [3]]), ValueError, "row 1 has 1 columns, expected 2"),
    ("rows-vocabulary-length", lambda: dtm([[1, 2]], ["a"]), ValueError,
     "vocabulary length (1) must equal number of columns in X (2)"),
    # ---- a rejected pattern: the pattern line, carets under the fault, the
    # reason; the whole text also past a NUL (it used to end at the NUL)
    ("pattern-open-group", lambda: fs(["text"], token_regex="("), ValueError,
     "regex parse error:\n    (\n    ^\nerror: unclosed group"),
    ("pattern-open-class", lambda: fs(["text"], token_regex="[a-"), ValueError,
     "regex parse error:\n    [a-\n    ^^^\nerror: unclosed character class"),
    ("pattern-repeat-count", lambda: fs(["text"], token_regex="a{2,1}"), ValueError,
     "regex parse error:\n    a{2,1}\n     ^^^^^\nerror: invalid repetition count "
     "(at most 1000, minimum not above maximum)"),
    ("pattern-class-name", lambda: fs(["text"], token_regex="\\p{Nope}"), ValueError,
     "regex parse error:\n    \\p{Nope}\n    ^^^^^^^^\nerror: unknown Unicode class name"),
    ("pattern-with-nul", lambda: fs(["x"], token_regex="a\0("), ValueError,
     "regex parse error:\n    a\0(\n      ^\nerror: unclosed group"),
]


@pytest.mark.parametrize("call,exc,message", [r[1:] for r in ERRORS], ids=[r[0] for r in ERRORS])
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_prefixed_type_error_chains_the_original():
    with pytest.raises(TypeError) as info:
        fs([], min_doc_freq=2.0)
    assert isinstance(info.value.__cause__, TypeError)
    assert str(info.value.__cause__) == "'float' object cannot be interpreted as an integer"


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


def run_python(script, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", script, *args], env=env, check=True,
                          capture_output=True, text=True).stdout


# ---------------------------------------------------------------- failure mapping

def test_internal_fault_is_a_base_exception_of_its_own():
    # The private _check_internal_fault() raises a broken invariant's fault
    # inside an entry point, as the core's checks do.
    assert "_check_internal_fault" not in _korrin.__all__
    with pytest.raises(BaseException) as info:
        _korrin._check_internal_fault()
    cls = type(info.value)
    assert (cls.__module__, cls.__name__, cls.__bases__) == ("_korrin", "InternalError",
                                                              (BaseException,))
    assert not issubclass(cls, Exception)  # `except Exception` must not swallow it
    assert re.fullmatch(r"internal fault: raised on request by _check_internal_fault\(\) "
                        r"at \S*/src/python/module_functions\.cpp:\d+", str(info.value))
    assert small_model().get_doc_topics(1) == small_model().doc_topic_matrix()[1]


# In a fresh interpreter: limits the address space to 128 MiB above its size,
# makes the call, then checks that the module still works.
OUT_OF_MEMORY_SCRIPT = """
import resource, sys
from _korrin import Corpus, train
model = train(Corpus.from_strings(["apple banana cherry", "falcon eagle hawk"] * 3),
              num_topics=3, iterations=10, seed=1)
rows = [[1.0, 2.0, 0.0, 3.0, 1.0, 0.0]]
before = model.infer(rows, 5, 1)
with open("/proc/self/status") as f:
    size = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (128 << 20), resource.RLIM_INFINITY))
call = eval("lambda: " + sys.argv[1])
try:
    call()
    print("returned")
except MemoryError as e:
    print("MemoryError", repr(str(e)))
assert model.infer(rows, 5, 1) == before
print(train(Corpus.from_strings(["apple banana"] * 3), num_topics=2, iterations=5).top_words(1))
"""


@pytest.mark.parametrize("call", [
    "model.infer([[1e8] + [0.0] * 5], 1, 1)",  # 400 MB of token topics
    "Corpus.from_dtm([[1e8]])",                 # 400 MB of word ids
], ids=["infer", "from_dtm"])
def test_out_of_memory_is_a_memory_error_and_the_process_goes_on(call):
    out = run_python(OUT_OF_MEMORY_SCRIPT, call)
    assert out == "MemoryError ''\n[['apple'], ['banana']]\n"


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
    growth = int(run_python(PEAK_SCRIPT, call)) * 1024
    assert growth < 64 * MB, f"peak memory rose by {growth // MB} MiB"


# ---------------------------------------------------------------- interrupts

# A FIFO blocks a reader until a writer opens it, and a writer until a reader
# does: each call below waits inside the core until a signal ends it.
# (call, a shell command that opens the other end)
BLOCKING_FILE_CALLS = [
    ("from_text_file", lambda p: Corpus.from_text_file(p), ': > "$0"'),
    ("from_tsv_file", lambda p: Corpus.from_tsv_file(p), ': > "$0"'),
    ("load", lambda p: Corpus.load(p), ': > "$0"'),
    ("load_stopwords", lambda p: load_stopwords(p), ': > "$0"'),
    ("save", lambda p: fs(["apple banana"]).save(p), 'cat "$0" > /dev/null'),
]


def ends_by_signal_before_release(call, fifo, opened):
    """Calls call(fifo) with a SIGALRM due in 0.2 s; True when the call ends
    with the signal's KeyboardInterrupt before the other end was opened."""
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            call(fifo)
        except KeyboardInterrupt:
            return not opened.exists()
        except Exception:
            pass
        # A call that ignored the signal returned or failed once released;
        # the handler, still pending, raises at the latest in this call.
        opened.exists()
    except KeyboardInterrupt:
        pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return False


@pytest.mark.parametrize("call,other_end", [c[1:] for c in BLOCKING_FILE_CALLS],
                         ids=[c[0] for c in BLOCKING_FILE_CALLS])
def test_a_signal_ends_a_call_blocked_on_a_file(tmp_path, call, other_end):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    opened = tmp_path / "other-end-opened"
    # The call holds the interpreter lock while it waits, so no thread of this
    # process could unblock it.  Another process opens the other end after a
    # few seconds, leaving a mark first, so that a call that ignores the
    # signal ends and fails the test instead of hanging it.
    releaser = subprocess.Popen(
        ["sh", "-c", 'sleep 5 && : > "$1" && ' + other_end, fifo, str(opened)],
        start_new_session=True)
    try:
        assert ends_by_signal_before_release(call, fifo, opened)
    finally:
        os.killpg(releaser.pid, signal.SIGKILL)  # the shell and its sleep
        releaser.wait()
