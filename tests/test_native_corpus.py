"""The corpus side of the private native API: Corpus._from_csr against
Corpus.from_dtm, Corpus._to_csr against a plain count of the documents, and
_vectorize / _count_texts against the text pipeline and a pure-Python
tokeniser."""
import inspect
import math
import os
import re
import struct
import subprocess
import sys
import textwrap
import threading
from collections import Counter

import numpy as np
import pytest
import scipy.sparse as sp

import _korrin
from _korrin import Corpus

NAN = float("nan")
INF = float("inf")


def record_bytes(corpus):
    """The corpus file's bytes: all six arrays of the record."""
    return corpus.__reduce__()[1][0]


def assert_same_record(got, want):
    assert got.vocabulary == want.vocabulary
    assert got.doc_names == want.doc_names
    assert got.doc_labels == want.doc_labels
    assert record_bytes(got) == record_bytes(want)


def rows_of(indptr, indices, data):
    """CSR arrays as a list of {column: count} dicts; checks the layout."""
    indptr, indices, data = (np.asarray(a) for a in (indptr, indices, data))
    rows = []
    for r in range(len(indptr) - 1):
        cols = indices[indptr[r]:indptr[r + 1]]
        vals = data[indptr[r]:indptr[r + 1]]
        assert np.all(np.diff(cols) > 0), f"row {r}: column ids not strictly increasing"
        assert np.all(vals >= 1), f"row {r}: a stored count below 1"
        rows.append(dict(zip(cols.tolist(), vals.tolist())))
    return rows


# A pure-Python stand-in for the tokeniser: for the characters these tests
# use, [^\W\d_] is exactly the letters (general category L), and str.lower()
# is the full lower-case mapping with Final_Sigma.
LETTER = r"[^\W\d_]"
DEFAULT_PATTERN = LETTER + r"(?:" + LETTER + r"|[-'\u2019.\u00b7])*" + LETTER


def tokens(text, pattern=None):
    pattern = DEFAULT_PATTERN if pattern is None else pattern
    return [m.group(0).lower() for m in re.finditer(pattern, text)]


def count_rows(texts, vocabulary, pattern=None, stopwords=()):
    """Each text's tokens (minus stopwords) counted under their vocabulary id;
    a word listed twice counts under its later id; other tokens ignored."""
    ids = {word: j for j, word in enumerate(vocabulary)}
    stop = {w.lower() for w in stopwords}
    return [dict(Counter(ids[t] for t in tokens(text, pattern) if t not in stop and t in ids))
            for text in texts]


# ----------------------------------------------------------- signatures

@pytest.mark.parametrize("function,signature", [
    (Corpus._from_csr, "(indptr, indices, data, num_columns, vocabulary=None)"),
    (Corpus._to_csr, "(self, /)"),
    (_korrin._vectorize,
     "(texts, stopwords=None, min_doc_freq=1, max_doc_fraction=1.0, token_regex=None)"),
    (_korrin._count_texts, "(texts, vocabulary, token_regex=None)"),
    (_korrin._doc_freq_upper_limit, "(max_doc_fraction, num_docs, /)"),
], ids=["_from_csr", "_to_csr", "_vectorize", "_count_texts", "_doc_freq_upper_limit"])
def test_private_signatures(function, signature):
    assert str(inspect.signature(function)) == signature
    assert function.__name__ not in _korrin.__all__


# ---------------------------------------------- _doc_freq_upper_limit

# (max_doc_fraction, num_docs, the largest document frequency kept).
DOC_FREQ_LIMITS = [
    (0.5, 10, 5),            # exact product
    (0.15, 9, 2),            # 1.35 rounds up, not down
    (0.1, 3, 1),             # 0.30000000000000004 in double precision: still 1
    (1.0, 0, 0),
    (0.0, 7, 0),
    (-0.5, 7, 0),            # negative products keep nothing
    (NAN, 7, 0),
    (INF, 7, 4294967295),    # saturated to 32 bits
    (1e6, 10**5, 4294967295),
    (1.0, 2**63, 4294967295),
]


@pytest.mark.parametrize("fraction,num_docs,limit", DOC_FREQ_LIMITS)
def test_doc_freq_upper_limit(fraction, num_docs, limit):
    assert _korrin._doc_freq_upper_limit(fraction, num_docs) == limit


@pytest.mark.parametrize("fraction", [0.0, 0.15, 0.2, 1 / 3, 0.5, 0.99, 1.0, NAN])
def test_doc_freq_upper_limit_is_the_pipelines_rule(fraction):
    texts = ["a b c d e f", "a b c d e", "a b c d", "a b c", "a b", "a", "g", "g h", "h i j"]
    unpruned = Corpus.from_strings(texts)
    doc_freqs = np.asarray(unpruned._to_csr()[4])
    limit = _korrin._doc_freq_upper_limit(fraction, unpruned.num_docs)
    kept = [w for w, df in zip(unpruned.vocabulary, doc_freqs.tolist()) if df <= limit]
    assert Corpus.from_strings(texts, max_doc_fraction=fraction).vocabulary == kept


@pytest.mark.parametrize("args,error", [
    ((0.5,), TypeError),
    ((0.5, 3, 1), TypeError),
    (("0.5", 3), TypeError),
    ((0.5, -1), OverflowError),
])
def test_doc_freq_upper_limit_refuses_bad_arguments(args, error):
    with pytest.raises(error):
        _korrin._doc_freq_upper_limit(*args)


# --------------------------------------------------------- _from_csr

MATRICES = {
    "basic": [[1, 0, 2], [0, 0, 0], [0.5, 3, 0]],
    "empty first and last rows": [[0, 0], [1, 0], [0, 1], [0, 0]],
    "halves round away from zero": [[0.5, 1.5, 2.5, 0.4, 3.5, 0.49999999999999994]],
    "NaN and negatives give nothing": [[NAN, -1, 2, -0.5], [0, NAN, 0, 1]],
    "no row has tokens": [[0, 0], [-2, NAN]],
    "no columns": [[], []],
    "wide and sparse": [[0] * 150 + [2] + [0] * 49, [0] * 200, [1] + [0] * 198 + [1]],
    "random": (np.random.default_rng(3).poisson(0.7, (20, 15))
               * (np.random.default_rng(4).random((20, 15)) < 0.5)).tolist(),
}
DATA_TYPES = ["float64", "float32", "int64", "int32", "uint8", "int8", "bool"]
INDEX_TYPES = ["int32", "int64"]


def as_csr(dense, data_type, index_type, store_zeros):
    """(indptr, indices, data, num_columns) of dense in the given dtypes, and
    the dense rows as from_dtm reads the same values (as floats); (None, None)
    when an integer or bool data_type cannot hold the values."""
    dense = np.array(dense, dtype=np.float64).reshape(len(dense), -1)
    with np.errstate(invalid="ignore"):
        typed = dense.astype(data_type)
    seen = typed.astype(np.float64)
    if not data_type.startswith("float") and not np.array_equal(seen, dense):
        return None, None
    rows, cols = dense.shape
    if store_zeros:
        indptr = np.arange(rows + 1) * cols
        indices = np.tile(np.arange(cols), rows)
        data = typed.ravel()
    else:
        x = sp.csr_matrix(typed)
        indptr, indices, data = x.indptr, x.indices, x.data
    csr = (np.ascontiguousarray(indptr, dtype=index_type),
           np.ascontiguousarray(indices, dtype=index_type),
           np.ascontiguousarray(data), cols)
    return csr, seen.tolist()


def count_of(v):
    """A count as from_dtm rounds an entry: halves away from zero, nothing
    for negatives and NaN (finite entries only)."""
    if not v > 0:
        return 0
    whole = math.floor(v)
    return whole + (1 if v - whole >= 0.5 else 0)


# Every matrix in every index type, and in every data type that holds its
# values (all of them for the float types), stored sparse or with its zeros.
FROM_CSR_CASES = [
    pytest.param(dense, data_type, index_type, store_zeros,
                 id=f"{name}-{data_type}-{index_type}-{'zeros stored' if store_zeros else 'sparse'}")
    for name, dense in MATRICES.items()
    for data_type in DATA_TYPES
    for index_type in INDEX_TYPES
    for store_zeros in (False, True)
    if as_csr(dense, data_type, index_type, store_zeros)[0] is not None
]


@pytest.mark.parametrize("dense,data_type,index_type,store_zeros", FROM_CSR_CASES)
def test_from_csr_equals_from_dtm(dense, data_type, index_type, store_zeros):
    csr, rows = as_csr(dense, data_type, index_type, store_zeros)
    want = Corpus.from_dtm(rows)
    got, kept = Corpus._from_csr(*csr)
    assert_same_record(got, want)
    kept = np.asarray(kept)
    assert kept.dtype == np.int64
    assert kept.tolist() == [r for r, row in enumerate(rows) if sum(map(count_of, row)) > 0]
    assert [f"doc_{r}" for r in kept] == got.doc_names


@pytest.mark.parametrize("vocabulary", [["a", "b", "c"], ["x", "x", "Ω"]],
                         ids=["distinct", "repeated word"])
def test_from_csr_with_vocabulary(vocabulary):
    dense = [[1, 0, 2], [0, 0, 0], [0, 1, 0]]
    x = sp.csr_matrix(np.array(dense, dtype=np.int64))
    got, kept = Corpus._from_csr(x.indptr, x.indices, x.data, 3, vocabulary=vocabulary)
    assert_same_record(got, Corpus.from_dtm(dense, vocabulary))
    assert np.asarray(kept).tolist() == [0, 2]


def test_from_csr_reads_scipy_int64_indices_and_memoryviews():
    x = sp.csr_matrix(np.array([[0, 3], [2, 0]], dtype=np.float64))
    x.indptr = x.indptr.astype(np.int64)
    x.indices = x.indices.astype(np.int64)
    got, _ = Corpus._from_csr(memoryview(x.indptr), memoryview(x.indices), memoryview(x.data),
                              2)
    assert_same_record(got, Corpus.from_dtm(x.toarray().tolist()))


I64 = np.int64


def arrays(indptr, indices, data, index_type=I64, data_type=np.float64):
    return (np.array(indptr, dtype=index_type), np.array(indices, dtype=index_type),
            np.array(data, dtype=data_type))


STRUCTURE_ERRORS = {
    "unsorted indices": (arrays([0, 2], [1, 0], [1, 1]), 2,
                         "X: the column indices of row 0 are not strictly increasing "
                         "(1 then 0); sort the indices and sum duplicates first"),
    "duplicate index": (arrays([0, 1, 3], [0, 1, 1], [1, 1, 1]), 2,
                        "X: the column indices of row 1 are not strictly increasing "
                        "(1 then 1); sort the indices and sum duplicates first"),
    "index out of range": (arrays([0, 1], [2], [1]), 2,
                           "X: row 0 has column index 2, outside [0, 2)"),
    "negative index": (arrays([0, 1], [-1], [1]), 2,
                       "X: row 0 has column index -1, outside [0, 2)"),
    "empty indptr": (arrays([], [], []), 2, "X: indptr must have at least one entry"),
    "indptr not from 0": (arrays([1, 1], [0], [1]), 2, "X: indptr[0] must be 0, not 1"),
    "indptr decreases": (arrays([0, 2, 1, 2], [0, 1], [1, 1]), 2,
                         "X: indptr decreases at row 1 (2 > 1)"),
    "indptr short of indices": (arrays([0, 1], [0, 1], [1, 1]), 2,
                                "X: indptr ends at 1, but indices has 2 entries"),
    "data shorter than indices": (arrays([0, 2], [0, 1], [1]), 2,
                                  "X: indices has 2 entries, but data has 1"),
    "float indptr": ((np.array([0.0, 1.0]), np.array([0]), np.array([1.0])), 2,
                     "X: indptr must hold integers, not float64"),
    "float32 indices": ((np.array([0, 1]), np.array([0.0], dtype=np.float32),
                         np.array([1.0])), 2, "X: indices must hold integers, not float32"),
}


@pytest.mark.parametrize("args,num_columns,message", STRUCTURE_ERRORS.values(),
                         ids=STRUCTURE_ERRORS.keys())
def test_from_csr_structure_errors(args, num_columns, message):
    # A vocabulary of the wrong length is reported only after the structure.
    for vocabulary in (None, ["a"]):
        with pytest.raises(ValueError) as info:
            Corpus._from_csr(*args, num_columns, vocabulary=vocabulary)
        assert str(info.value) == message


@pytest.mark.parametrize("vocabulary,message", [
    (None, "X has 4294967297 columns, more than the 4294967296 word ids a corpus can hold"),
    (["a"], "vocabulary length (1) must equal number of columns in X (4294967297)"),
], ids=["no vocabulary", "vocabulary length first"])
def test_from_csr_more_columns_than_word_ids(vocabulary, message):
    with pytest.raises(ValueError) as info:
        Corpus._from_csr(*arrays([0, 0], [], []), 2**32 + 1, vocabulary=vocabulary)
    assert str(info.value) == message


def test_from_csr_refuses_a_width_beyond_memory():
    # Half the physical memory at 48 bytes a column (a string and three counts).
    limit = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2 // 48
    if limit >= 2**32:
        pytest.skip("this machine can hold a record of 2**32 columns")
    with pytest.raises(ValueError) as info:
        Corpus._from_csr(*arrays([0, 0], [], []), 2**32)
    assert str(info.value) == (f"X has 4294967296 columns, more than the {limit} that can "
                               "sensibly be held in memory")


DTM_ERRORS = {
    "no rows": ([], None),
    "no rows, vocabulary of another length": ([], ["a"]),
    "vocabulary length": ([[1, 2]], ["a"]),
    "column total above a word count": ([[4294967295.0, 0], [1, 0], [0, 1]], None),
    "first overflowing column": ([[0, 3e9, 3e9], [0, 3e9, 3e9]], None),
    "infinite entries saturate": ([[INF], [INF]], None),
    # 64 columns of 4294967295 tokens each: beyond the token limit of any
    # machine with less than about 2 TB of memory.
    "token limit": ([[4294967295.0] * 64], None),
}


@pytest.mark.parametrize("dense,vocabulary,data_type", [
    pytest.param(dense, vocabulary, data_type, id=f"{name}-{data_type}")
    for name, (dense, vocabulary) in DTM_ERRORS.items()
    for data_type in ("float64", "int64")
    if data_type == "float64" or INF not in (v for row in dense for v in row)
])
def test_from_csr_refuses_as_from_dtm(dense, vocabulary, data_type):
    with pytest.raises(ValueError) as want:
        Corpus.from_dtm(dense, vocabulary)
    if dense:
        x = sp.csr_matrix(np.array(dense).astype(data_type))
        args = (x.indptr, x.indices, x.data, x.shape[1])
    else:
        args = (np.zeros(1, dtype=I64), np.zeros(0, dtype=I64), np.zeros(0), 2)
    with pytest.raises(ValueError) as got:
        Corpus._from_csr(*args, vocabulary=vocabulary)
    assert str(got.value) == str(want.value)


def _ok_arrays():
    return np.array([0, 1], dtype=I64), np.array([0], dtype=I64), np.array([1.0])


def _with(position, value):
    args = list(_ok_arrays()) + [1]
    args[position] = value
    return args


BINDING_ERRORS = {
    "list instead of an array": (_with(0, [0, 1]), {}, TypeError,
                                 "argument 'indptr': 'list' object cannot be converted to "
                                 "'1-D contiguous array of numbers'"),
    "object without a buffer": (_with(2, None), {}, TypeError,
                                "argument 'data': 'NoneType' object cannot be converted to "
                                "'1-D contiguous array of numbers'"),
    "non-contiguous array": (_with(1, np.arange(4, dtype=I64)[::2]), {}, TypeError,
                             "argument 'indices': 'ndarray' object cannot be converted to "
                             "'1-D contiguous array of numbers'"),
    "2-D array": (_with(0, np.array([[0, 1]], dtype=I64)), {}, TypeError,
                  "argument 'indptr': a 1-D contiguous array of numbers is needed, not a "
                  "2-D buffer"),
    "byte-swapped": (_with(1, np.array([0], dtype=">i8")), {}, TypeError,
                     "argument 'indices': unsupported element format '>q' of item size 8"),
    "complex data": (_with(2, np.array([1j])), {}, TypeError,
                     "argument 'data': unsupported element format 'Zd' of item size 16"),
    "num_columns as str": (_with(3, "1"), {}, TypeError,
                           "argument 'num_columns': 'str' object cannot be interpreted as an "
                           "integer"),
    "negative num_columns": (_with(3, -1), {}, OverflowError,
                             "can't convert negative int to unsigned"),
    "vocabulary as str": (_with(3, 1), {"vocabulary": "a"}, TypeError,
                          "argument 'vocabulary': 'str' object cannot be converted to "
                          "'PySequence'"),
    "missing num_columns": (list(_ok_arrays()), {}, TypeError,
                            "Corpus._from_csr() missing 1 required positional argument: "
                            "'num_columns'"),
}


@pytest.mark.parametrize("args,kwargs,error,message", BINDING_ERRORS.values(),
                         ids=BINDING_ERRORS.keys())
def test_from_csr_binding_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        Corpus._from_csr(*args, **kwargs)
    assert str(info.value) == message


def test_from_csr_does_not_copy_a_wide_sparse_matrix():
    # 1000 rows over 5,000,000 columns hold 5e9 cells (40 GB as float64);
    # the record needs the vocabulary and the few tokens.  The child builds
    # the input first, then measures the peak growth of the build alone.
    script = textwrap.dedent("""
        import resource, sys
        import numpy as np
        import _korrin
        rows, cols = 1000, 5_000_000
        indptr = np.zeros(rows + 1, dtype=np.int64)
        indptr[1:] = np.arange(1, rows + 1) // 10       # every 10th row has one entry
        indices = (np.arange(indptr[-1], dtype=np.int64) * 49_999) % cols
        data = np.full(indptr[-1], 3.0)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        corpus, kept = _korrin.Corpus._from_csr(indptr, indices, data, cols)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        assert corpus.num_types == cols and corpus.total_tokens == 300, corpus
        assert len(np.asarray(kept)) == 100
        print((after - before) * 1024)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    growth = int(result.stdout)
    # The vocabulary ("0" ... "4999999") and the per-column tables take about
    # 50 bytes a column; a dense row or matrix would be far above the bound.
    assert growth < 100 * 5_000_000, f"grew by {growth} bytes"


# ------------------------------------------------------------ _to_csr

TEXTS = ["The cat sat on the mat.", "A cat! A dog?", "", "1 2 3",
         "dogs and cats, the cat's toys", "rock--n--roll U.S.A. e-mail", "the the the cat"]


@pytest.mark.parametrize("options", [
    {},
    {"stopwords": ["THE", "a"]},
    {"min_doc_freq": 2},
    {"max_doc_fraction": 0.3},
    {"token_regex": "[a-z]+"},
], ids=["defaults", "stopwords", "min_doc_freq", "max_doc_fraction", "custom pattern"])
def test_to_csr_counts_the_documents(options):
    corpus = Corpus.from_strings(TEXTS, **options)
    indptr, indices, data, word_counts, doc_freqs = (np.asarray(a) for a in corpus._to_csr())
    assert (indptr.dtype, indices.dtype, data.dtype) == (np.int64, np.int32, np.int64)
    assert word_counts.dtype == doc_freqs.dtype == np.int64
    # The documents are the texts left with tokens of the final vocabulary.
    want = [row for row in count_rows(TEXTS, corpus.vocabulary, options.get("token_regex"),
                                      options.get("stopwords", ())) if row]
    assert rows_of(indptr, indices, data) == want
    assert len(want) == corpus.num_docs
    totals, in_docs = Counter(), Counter()
    for row in want:
        totals.update(row)
        in_docs.update(row.keys())
    assert word_counts.tolist() == [totals[j] for j in range(corpus.num_types)]
    assert doc_freqs.tolist() == [in_docs[j] for j in range(corpus.num_types)]


def test_to_csr_counts_a_loaded_record_from_its_documents():
    corpus = Corpus.from_strings(["apple banana apple", "banana"])
    data = bytearray(record_bytes(corpus))
    # The first word's stored doc_freq and word_count follow "CRP2", the two
    # u32 counts and the word ("apple", a u16 length and 5 bytes).
    offset = 4 + 4 + 4 + 2 + 5
    data[offset:offset + 8] = struct.pack("<II", 99, 99)
    loaded = Corpus._from_bytes(bytes(data))
    assert record_bytes(loaded) != record_bytes(corpus)
    _, _, _, word_counts, doc_freqs = (np.asarray(a) for a in loaded._to_csr())
    assert word_counts.tolist() == [2, 2]
    assert doc_freqs.tolist() == [1, 2]


def test_to_csr_round_trips_through_from_csr():
    corpus = Corpus.from_strings(TEXTS)
    indptr, indices, data, _, _ = corpus._to_csr()
    back, kept = Corpus._from_csr(indptr, indices, data, corpus.num_types,
                                  vocabulary=corpus.vocabulary)
    # Same counts per document; the tokens of each come back in word order.
    assert np.asarray(kept).tolist() == list(range(corpus.num_docs))
    assert [np.asarray(a).tolist() for a in back._to_csr()] == \
        [np.asarray(a).tolist() for a in corpus._to_csr()]
    assert back.total_tokens == corpus.total_tokens
    # A corpus whose documents are already in word order comes back whole.
    dtm = Corpus.from_dtm([[1, 0, 2], [0, 3, 1]], ["x", "y", "z"])
    again, _ = Corpus._from_csr(*dtm._to_csr()[:3], dtm.num_types, vocabulary=dtm.vocabulary)
    assert_same_record(again, dtm)


def test_to_csr_of_an_empty_corpus_and_views_outliving_it():
    corpus = Corpus.from_dtm([[0, 0, 0]])
    views = corpus._to_csr()
    del corpus
    arrays = [np.asarray(v) for v in views]
    assert [a.tolist() for a in arrays] == [[0], [], [], [0, 0, 0], [0, 0, 0]]
    assert not any(a.flags.writeable for a in arrays)


# ---------------------------------------------------------- _vectorize

VECTORIZE_TEXTS = ["The cat sat on the mat.", "A cat! A dog?", "", "1 2 3",
                   "dogs and cats, the cat's toys", "ΟΔΟΣ οδός ΟΔΟΣ", "l’homme e-mail U.S.A.",
                   "İstanbul café cafe\u0301", "the the the", "rock--n--roll mat"]

VECTORIZE_CASES = {
    "defaults": (VECTORIZE_TEXTS, {}),
    "stopwords lower-cased, not trimmed": (VECTORIZE_TEXTS,
                                           {"stopwords": ["THE", "a", " cat", "ΟΔΟΣ"]}),
    "min_doc_freq empties texts": (VECTORIZE_TEXTS, {"min_doc_freq": 2}),
    "max_doc_fraction": (VECTORIZE_TEXTS, {"max_doc_fraction": 0.2}),
    "everything pruned": (VECTORIZE_TEXTS, {"max_doc_fraction": 0.0}),
    "options together": (VECTORIZE_TEXTS, {"stopwords": ["mat"], "min_doc_freq": 2,
                                           "max_doc_fraction": 0.5}),
    "custom pattern": (VECTORIZE_TEXTS, {"token_regex": "[a-z]+"}),
    "empty pattern": (["ab", "", "ba"], {"token_regex": ""}),
    "no texts": ([], {}),
    "only empty texts": (["", " ", "42"], {}),
}


@pytest.mark.parametrize("texts,options", VECTORIZE_CASES.values(),
                         ids=VECTORIZE_CASES.keys())
def test_vectorize_is_the_pipeline_vocabulary_and_counts_every_text(texts, options):
    vocabulary, indptr, indices, data = _korrin._vectorize(texts, **options)
    assert vocabulary == Corpus.from_strings(texts, **options).vocabulary
    assert len(np.asarray(indptr)) == len(texts) + 1
    assert np.asarray(indices).dtype == np.int32
    assert rows_of(indptr, indices, data) == count_rows(
        texts, vocabulary, options.get("token_regex"), options.get("stopwords", ()))


def test_vectorize_pins_a_small_case():
    vocabulary, *csr = _korrin._vectorize(["The cat sat.", "", "A cat, the CAT"],
                                          stopwords=["the"])
    assert vocabulary == ["cat", "sat"]
    assert [np.asarray(a).tolist() for a in csr] == [[0, 2, 2, 3], [0, 1, 0], [1, 1, 2]]


# --------------------------------------------------------- _count_texts

COUNT_CASES = {
    "words and unknown tokens": (["The cat sat on the cat", "", "dog"],
                                 ["cat", "the", "mat"], None),
    "a repeated word counts under its later id": (["cat cat the"], ["cat", "the", "cat"], None),
    "capitals in the vocabulary never match": (["Cat cat CAT"], ["Cat", "cat"], None),
    "full lower-casing": (["ΟΔΟΣ İstanbul"], ["οδος", "οδοσ", "i̇stanbul"], None),
    "empty vocabulary": (["a cat", "the"], [], None),
    "custom pattern matches before lower-casing": (["Hello hello 12"], ["ello", "hello", "12"],
                                                   "[a-z0-9]+"),
    "empty word of the empty pattern": (["ab"], ["", "ab"], ""),
}


@pytest.mark.parametrize("texts,vocabulary,pattern", COUNT_CASES.values(),
                         ids=COUNT_CASES.keys())
def test_count_texts(texts, vocabulary, pattern):
    indptr, indices, data = _korrin._count_texts(texts, vocabulary, token_regex=pattern)
    assert rows_of(indptr, indices, data) == count_rows(texts, vocabulary, pattern)


def test_count_texts_pins_a_small_case():
    csr = _korrin._count_texts(["the cat, the CAT", "dog"], ["cat", "the", "cat"])
    assert [np.asarray(a).tolist() for a in csr] == [[0, 2, 2], [1, 2], [2, 2]]


# --------------------------------------------------------- shared errors

TEXT_CALLS = {
    "_vectorize": lambda texts, **kw: _korrin._vectorize(texts, **kw),
    "_count_texts": lambda texts, **kw: _korrin._count_texts(texts, ["a"], **kw),
}
TEXT_ERRORS = {
    "pattern does not compile": (["text"], {"token_regex": "("}),
    "pattern too large": (["text"], {"token_regex": "((a{100}){100}){100}"}),
    "lone surrogate in a text": (["ok", "bad \ud800"], {}),
    "a str for the texts": ("text", {}),
    "a number among the texts": (["ok", 3], {}),
}


@pytest.mark.parametrize("call", TEXT_CALLS.values(), ids=TEXT_CALLS.keys())
@pytest.mark.parametrize("texts,options", TEXT_ERRORS.values(), ids=TEXT_ERRORS.keys())
def test_text_errors_as_from_strings(call, texts, options):
    with pytest.raises(Exception) as want:
        Corpus.from_strings(texts, **options)
    with pytest.raises(type(want.value)) as got:
        call(texts, **options)
    assert str(got.value) == str(want.value).replace("argument 'docs'", "argument 'texts'")


def test_count_texts_vocabulary_errors():
    with pytest.raises(UnicodeEncodeError):
        _korrin._count_texts(["a"], ["ok", "\udc80"])
    with pytest.raises(TypeError) as info:
        _korrin._count_texts(["a"], "ab")
    assert str(info.value) == ("argument 'vocabulary': 'str' object cannot be converted to "
                               "'PySequence'")


# ----------------------------------------------------------- threads

def test_calls_from_several_threads_agree():
    # _vectorize, _count_texts and _to_csr run without the GIL; _from_csr
    # keeps it.  Every thread must see the results of a lone call.
    texts = VECTORIZE_TEXTS * 50
    x = sp.random(300, 400, density=0.05, format="csr", random_state=1) * 7
    corpus = Corpus.from_strings(texts)

    def results():
        vocabulary, *rows = _korrin._vectorize(texts)
        counted = _korrin._count_texts(texts, vocabulary)
        return ([np.asarray(a).tolist() for a in rows + list(counted) + list(corpus._to_csr())],
                record_bytes(Corpus._from_csr(x.indptr, x.indices, x.data, 400)[0]))

    want = results()
    agreed = []

    def work():
        for _ in range(5):
            agreed.append(results() == want)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert agreed == [True] * 20
