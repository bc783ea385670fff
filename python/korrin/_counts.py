"""Count matrices in and out: any accepted X to canonical CSR, a corpus to SciPy.

``check_counts`` turns what the estimator accepts (a SciPy sparse matrix or
array of any format, a 2-D NumPy array or array-like, a pandas DataFrame with
dense or sparse columns) into canonical CSR arrays: indices sorted within each
row, duplicates summed, as ``scipy.sparse``'s ``sum_duplicates`` leaves them.
Sparse input is never densified, and a matrix that already is canonical CSR is
passed on without a copy. A sparse matrix's arrays are checked for structure
(`check_sparse_structure`) before SciPy or the core converts them; the core
checks the CSR arrays it reads once more. What the estimator refuses on top
(negative values, values that are not whole numbers, NaN and infinity,
complex numbers, wrong shapes) is checked here too.

``to_csr`` is the other direction: a ``korrin.Corpus`` as a SciPy CSR array,
built natively. ``corpus_counts`` matches a corpus's words to a model's
vocabulary, and ``integer_counts`` rounds counts as the core rounds them.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, NamedTuple, cast, overload

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp  # type: ignore[import-untyped, unused-ignore]

from _korrin import Corpus, TopicModel

if TYPE_CHECKING:
    from typing_extensions import Buffer

__all__ = ["CorpusCounts", "to_csr"]


class CorpusCounts(NamedTuple):
    """A corpus's counts as SciPy and NumPy arrays (see `to_csr`).

    Attributes
    ----------
    matrix : scipy.sparse.csr_array of shape (num_docs, num_types)
        Token counts, int64: rows are documents, columns word ids, indices
        sorted within each row.
    word_counts : ndarray of shape (num_types,), int64
        How often each word occurs in the corpus (the column sums).
    doc_freqs : ndarray of shape (num_types,), int64
        In how many documents each word occurs.
    """

    matrix: Any
    word_counts: npt.NDArray[np.int64]
    doc_freqs: npt.NDArray[np.int64]


@overload
def to_csr(corpus: Corpus, *, return_frequencies: Literal[False] = ...) -> Any: ...
@overload
def to_csr(corpus: Corpus, *, return_frequencies: Literal[True]) -> CorpusCounts: ...
def to_csr(corpus: Corpus, *, return_frequencies: bool = False) -> Any:
    """Return a corpus's token counts as a SciPy CSR array.

    The arrays are built in native code in one pass over the corpus and
    handed to SciPy without a copy.

    Parameters
    ----------
    corpus : korrin.Corpus
        The corpus.
    return_frequencies : bool, default=False
        Also return each word's total count and document frequency.

    Returns
    -------
    matrix : scipy.sparse.csr_array of shape (corpus.num_docs, corpus.num_types)
        int64 counts; row ``d`` is document ``d`` (``corpus.doc_names[d]``),
        column ``w`` the word ``corpus.vocabulary[w]``. Returned when
        `return_frequencies` is False.
    counts : CorpusCounts
        ``(matrix, word_counts, doc_freqs)`` when `return_frequencies` is
        True; ``word_counts[w]`` is how often word ``w`` occurs,
        ``doc_freqs[w]`` in how many documents.

    Raises
    ------
    TypeError
        If `corpus` is not a ``korrin.Corpus``.

    Examples
    --------
    >>> import korrin
    >>> corpus = korrin.Corpus.from_strings(["the cat", "the cat and the dog"])
    >>> corpus.vocabulary
    ['the', 'cat', 'and', 'dog']
    >>> korrin.to_csr(corpus).toarray()
    array([[1, 1, 0, 0],
           [2, 1, 1, 1]])
    >>> korrin.to_csr(corpus, return_frequencies=True).doc_freqs
    array([2, 2, 1, 1])
    """
    if type(corpus) is not Corpus:
        raise TypeError(f"to_csr expects a korrin.Corpus, got {type(corpus).__name__}")
    indptr, indices, data, word_counts, doc_freqs = (np.asarray(v) for v in corpus._to_csr())
    matrix = sp.csr_array((data, indices, indptr), shape=(corpus.num_docs, corpus.num_types))
    if not return_frequencies:
        return matrix
    return CorpusCounts(matrix, word_counts, doc_freqs)


@dataclass(frozen=True)
class CsrCounts:
    """Canonical CSR arrays of a count matrix, ready for the native functions.

    ``indptr`` and ``indices`` are int32 or int64, ``data`` a bool, integer or
    floating type; all three are 1-D, C-contiguous and in native byte order,
    with ``len(indices) == len(data) == indptr[-1]``.
    """

    indptr: npt.NDArray[Any]
    indices: npt.NDArray[Any]
    data: npt.NDArray[Any]
    n_rows: int
    n_features: int
    # Column names when X is a DataFrame whose column names are all strings.
    feature_names: npt.NDArray[np.object_] | None

    def buffers(self) -> tuple[Buffer, Buffer, Buffer]:
        """``(indptr, indices, data)`` for the native functions, which read them in place."""
        # NumPy arrays export the buffer protocol; NumPy's stubs declare it
        # from Python 3.12 only.
        return cast("Buffer", self.indptr), cast("Buffer", self.indices), cast("Buffer", self.data)


def check_counts(X: Any, *, caller: str, estimator: str) -> CsrCounts:
    """Validate a count matrix and return it as canonical CSR arrays.

    Parameters
    ----------
    X : sparse matrix or array, ndarray, array-like or DataFrame
        The counts, one row per document.
    caller : str
        The method named in messages, such as ``"LDA.fit"``.
    estimator : str
        The estimator's class name, for the messages about empty input.

    Raises
    ------
    ValueError
        For input that is not a 2-D matrix, has no rows or no columns, holds
        complex numbers, NaN, infinity, negative values or values that are
        not whole numbers.
    TypeError
        For entries that are not numbers.
    """
    frame_type = _dataframe_type()
    if frame_type is not None and isinstance(X, frame_type):
        feature_names = _frame_feature_names(X)
        csr = _frame_to_csr(X, estimator)
    elif sp.issparse(X):
        feature_names = None
        csr = _sparse_to_csr(X, estimator)
    else:
        feature_names = None
        _refuse_texts(X, caller)
        csr = _dense_to_csr(X, estimator)
    indptr, indices, data, n_rows, n_features = csr
    _check_values(data, caller)
    _check_whole(indptr, indices, data, caller)
    return CsrCounts(indptr, indices, data, n_rows, n_features, feature_names)


def _refuse_texts(X: Any, caller: str) -> None:
    """Refuse texts given where counts belong, saying how to count them."""
    if isinstance(X, (str, bytes)):
        found = "a string"
    else:
        if not isinstance(X, (list, tuple, np.ndarray)) and type(X).__name__ != "Series":
            return
        items = np.asarray(X, dtype=object).ravel()
        if items.size == 0 or not isinstance(items[0], (str, bytes)):
            return
        found = f"{items.size} strings"
    raise ValueError(
        f"{caller} takes word counts (one row per document), but X holds {found}. "
        "Count the words of the texts first: X = korrin.TextVectorizer().fit_transform(texts), "
        "or put korrin.TextVectorizer() before the estimator in a Pipeline."
    )


_Csr = tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any], int, int]


def _sparse_to_csr(X: Any, estimator: str) -> _Csr:
    if X.ndim != 2:
        raise ValueError(f"Expected a 2-D sparse matrix, got {X.ndim} dimensions")
    _check_shape(X.shape, estimator)
    check_sparse_structure(X)
    csr = X.tocsr()
    if csr.dtype.kind == "c":
        raise ValueError("Complex data not supported")
    if not _native_number_type(csr.dtype):
        csr = csr.astype(np.float64)
    if not csr.has_canonical_format:
        # tocsr() returns a CSR input itself: never sort the caller's matrix.
        if csr is X:
            csr = csr.copy()
        csr.sum_duplicates()
    nnz = int(csr.indptr[-1])
    indptr = _native(csr.indptr)
    indices = _native(csr.indices[:nnz])
    data = _native(csr.data[:nnz])
    return indptr, indices, data, csr.shape[0], csr.shape[1]


def check_sparse_structure(X: Any) -> None:
    """Refuse a sparse matrix whose arrays do not describe a matrix of its shape.

    SciPy's constructors accept arrays they never look into (an ``indptr``
    that decreases, indices past the shape), and its compiled conversions
    then read out of bounds. Every array is checked here, in NumPy, before
    any conversion touches it; a malformed matrix is a ValueError that says
    what is wrong.
    """
    fmt = X.format
    shape = tuple(int(n) for n in X.shape)
    if len(shape) != 2 or min(shape) < 0:
        raise ValueError(f"malformed sparse matrix: shape {X.shape} is not that of a matrix")
    if fmt not in ("csr", "csc", "bsr", "coo", "lil", "dia"):
        return  # dok: a dictionary SciPy checks key by key as it is built
    data = _structure_array(X, "data", None)
    if fmt in ("csr", "csc", "bsr"):
        if fmt == "bsr":
            r, c = (int(b) for b in X.blocksize)
            if data.ndim != 3 or data.shape[1:] != (r, c) or r < 1 or c < 1:
                raise ValueError(
                    f"malformed sparse matrix: bsr data of shape {data.shape} does not hold "
                    f"blocks of {X.blocksize}"
                )
            if shape[0] % r or shape[1] % c:
                raise ValueError(
                    f"malformed sparse matrix: blocks of {X.blocksize} do not tile shape {shape}"
                )
            major, minor = shape[0] // r, shape[1] // c
        else:
            major, minor = shape if fmt == "csr" else shape[::-1]
            if data.ndim != 1:
                raise ValueError(f"malformed sparse matrix: data has {data.ndim} dimensions, not 1")
        indptr = _structure_array(X, "indptr", 1)
        indices = _structure_array(X, "indices", 1)
        if len(indptr) != major + 1:
            raise ValueError(
                f"malformed sparse matrix: indptr has {len(indptr)} entries, "
                f"expected {major + 1} for shape {shape}"
            )
        if indptr[0] != 0:
            raise ValueError(f"malformed sparse matrix: indptr[0] is {int(indptr[0])}, not 0")
        steps = np.diff(indptr)
        if steps.size and steps.min() < 0:
            at = int(np.argmax(steps < 0))
            raise ValueError(
                f"malformed sparse matrix: indptr decreases at entry {at + 1} "
                f"({int(indptr[at])} then {int(indptr[at + 1])})"
            )
        nnz = int(indptr[-1])
        if nnz > len(indices) or nnz > len(data):
            raise ValueError(
                f"malformed sparse matrix: indptr[-1] is {nnz}, but indices has "
                f"{len(indices)} entries and data {len(data)}"
            )
        _check_index_range(indices[:nnz], minor, "indices")
    elif fmt == "coo":
        coords = getattr(X, "coords", None)
        if coords is None:
            coords = (X.row, X.col)
        if len(coords) != 2:
            raise ValueError(f"malformed sparse matrix: {len(coords)} coordinate arrays, not 2")
        if data.ndim != 1:
            raise ValueError(f"malformed sparse matrix: data has {data.ndim} dimensions, not 1")
        for name, axis in (("row", 0), ("col", 1)):
            values = np.asarray(coords[axis])
            _check_index_dtype(values, name)
            if values.ndim != 1 or len(values) != len(data):
                raise ValueError(
                    f"malformed sparse matrix: {name} has shape {values.shape}, "
                    f"but data has {len(data)} entries"
                )
            _check_index_range(values, shape[axis], name)
    elif fmt == "lil":
        rows, values = np.asarray(X.rows, dtype=object), np.asarray(X.data, dtype=object)
        if rows.shape != (shape[0],) or values.shape != (shape[0],):
            raise ValueError(
                f"malformed sparse matrix: lil rows and data must each hold {shape[0]} lists"
            )
        for i in range(shape[0]):
            cols = np.asarray(rows[i])
            if len(cols) != len(values[i]):
                raise ValueError(
                    f"malformed sparse matrix: lil row {i} has {len(cols)} columns "
                    f"and {len(values[i])} values"
                )
            if len(cols):
                _check_index_dtype(cols, f"rows[{i}]")
                _check_index_range(cols, shape[1], f"rows[{i}]")
    elif fmt == "dia":
        offsets = _structure_array(X, "offsets", 1)
        if data.ndim != 2 or data.shape[0] != len(offsets):
            raise ValueError(
                f"malformed sparse matrix: dia data of shape {data.shape} does not match "
                f"{len(offsets)} offsets"
            )


def _structure_array(X: Any, name: str, ndim: int | None) -> npt.NDArray[Any]:
    value = np.asarray(getattr(X, name))
    if name != "data":
        _check_index_dtype(value, name)
    if ndim is not None and value.ndim != ndim:
        raise ValueError(f"malformed sparse matrix: {name} has {value.ndim} dimensions, not {ndim}")
    return value


def _check_index_dtype(values: npt.NDArray[Any], name: str) -> None:
    if values.dtype.kind not in "iu":
        raise ValueError(f"malformed sparse matrix: {name} has dtype {values.dtype}, not integer")


def _check_index_range(values: npt.NDArray[Any], bound: int, name: str) -> None:
    if values.size == 0:
        return
    low, high = int(values.min()), int(values.max())
    if low < 0 or high >= bound:
        bad = low if low < 0 else high
        raise ValueError(
            f"malformed sparse matrix: {name} holds {bad}, outside [0, {bound})"
        )


def _dense_to_csr(X: Any, estimator: str) -> _Csr:
    array = np.asarray(X)
    if array.dtype.kind == "c":
        raise ValueError("Complex data not supported")
    if not _native_number_type(array.dtype):
        # Objects and strings become float64 as NumPy converts them (an entry
        # that is not a number raises NumPy's TypeError or ValueError), and
        # so do float16, long double and non-native byte orders.
        array = array.astype(np.float64)
    if array.ndim != 2:
        if array.ndim == 0:
            raise ValueError(
                f"Expected 2D array, got scalar array instead:\narray={array}.\n"
                "Reshape your data either using array.reshape(-1, 1) if your data has a "
                "single feature or array.reshape(1, -1) if it contains a single sample."
            )
        if array.ndim == 1:
            raise ValueError(
                f"Expected 2D array, got 1D array instead:\narray={array}.\n"
                "Reshape your data either using array.reshape(-1, 1) if your data has a "
                "single feature or array.reshape(1, -1) if it contains a single sample."
            )
        raise ValueError(f"Found array with dim {array.ndim}. {estimator} expected <= 2.")
    _check_shape(array.shape, estimator)
    # Check before building the CSR arrays, which would keep NaN but hide
    # where it came from; csr_array keeps the non-zero entries only.
    _check_values(array, None)
    csr = sp.csr_array(array)
    return _native(csr.indptr), _native(csr.indices), _native(csr.data), *array.shape


def _frame_to_csr(X: Any, estimator: str) -> _Csr:
    _check_shape(X.shape, estimator)
    if any(_is_complex_dtype(dtype) for dtype in X.dtypes):
        raise ValueError("Complex data not supported")
    sparse_columns = [_is_sparse_dtype(dtype) for dtype in X.dtypes]
    if not any(sparse_columns):
        numeric = all(isinstance(dtype, np.dtype) and dtype.kind in "biuf" for dtype in X.dtypes)
        if numeric:
            return _dense_to_csr(X.to_numpy(), estimator)
        # Extension types (nullable integers, ...) and mixed columns: missing
        # values become NaN, which is then refused like any NaN.
        return _dense_to_csr(X.to_numpy(dtype=np.float64, na_value=np.nan), estimator)
    # At least one sparse column: gather every column's non-zero entries as
    # (row, column, value) without materialising the dense frame.
    rows: list[npt.NDArray[Any]] = []
    cols: list[npt.NDArray[Any]] = []
    values: list[npt.NDArray[Any]] = []
    for j, (is_sparse, column) in enumerate(zip(sparse_columns, X.items())):
        series = column[1]
        if is_sparse and _is_zero_fill(series.array.fill_value):
            sparse_array = series.array
            r = np.asarray(sparse_array.sp_index.to_int_index().indices, dtype=np.int64)
            v = np.asarray(sparse_array.sp_values)
        else:
            dense = np.asarray(series.to_numpy(dtype=np.float64, na_value=np.nan))
            r = np.flatnonzero(dense)
            v = dense[r]
        if v.dtype.kind == "c":
            raise ValueError("Complex data not supported")
        rows.append(r)
        cols.append(np.full(r.shape, j, dtype=np.int64))
        values.append(v if _native_number_type(v.dtype) else v.astype(np.float64))
    data = np.concatenate(values) if values else np.zeros(0)
    coo = sp.coo_array(
        (data, (np.concatenate(rows), np.concatenate(cols))), shape=X.shape
    )
    return _sparse_to_csr(coo, estimator)


# The element types the native functions read: bool, 8- to 64-bit integers,
# float32 and float64, in native byte order.
_NATIVE_TYPES = frozenset(
    np.dtype(t)
    for t in (np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
              np.uint64, np.float32, np.float64)
)


def _native_number_type(dtype: np.dtype[Any]) -> bool:
    return dtype.isnative and dtype in _NATIVE_TYPES


def _dataframe_type() -> type | None:
    # Imported here: korrin._compat imports scikit-learn, and to_csr, which
    # lives in this module, must not.
    from ._compat import pandas_dataframe_type

    return pandas_dataframe_type()


def _is_complex_dtype(dtype: Any) -> bool:
    """A complex column, dense or sparse: converting it to float drops the imaginary part."""
    inner = getattr(dtype, "subtype", dtype)
    return getattr(np.dtype(inner) if isinstance(inner, np.dtype) else inner, "kind", "") == "c"


def _is_sparse_dtype(dtype: Any) -> bool:
    return type(dtype).__name__ == "SparseDtype"


def _is_zero_fill(fill_value: Any) -> bool:
    try:
        return bool(fill_value == 0)
    except (TypeError, ValueError):
        return False


def feature_names_of(X: Any) -> npt.NDArray[np.object_] | None:
    """The column names of a DataFrame whose column names are all strings, else None."""
    frame_type = _dataframe_type()
    if frame_type is not None and isinstance(X, frame_type):
        return _frame_feature_names(X)
    return None


def _frame_feature_names(X: Any) -> npt.NDArray[np.object_] | None:
    """The column names when all are strings; None when none is a string."""
    columns = np.asarray(X.columns, dtype=object)
    kinds = sorted({type(c).__name__ for c in columns})
    are_str = [isinstance(c, str) for c in columns]
    if len(columns) and all(are_str):
        return np.asarray([str(c) for c in columns], dtype=object)
    if any(are_str):
        raise TypeError(
            "Feature names are only supported if all input features have string names, "
            f"but your input has {kinds} as feature name / column name types. "
            "If you want feature names to be stored and validated, you must convert "
            "them all to strings, by using X.columns = X.columns.astype(str) for "
            "example. Otherwise you can remove feature / column names from your input "
            "data, or convert them all to a non-string data type."
        )
    return None


def _check_shape(shape: tuple[int, ...], estimator: str) -> None:
    if shape[0] < 1:
        raise ValueError(
            f"Found array with 0 sample(s) (shape={tuple(shape)}) while a minimum of 1 "
            f"is required by {estimator}."
        )
    if shape[1] < 1:
        raise ValueError(
            f"Found array with 0 feature(s) (shape={tuple(shape)}) while a minimum of 1 "
            f"is required by {estimator}."
        )


def _check_values(values: npt.NDArray[Any], caller: str | None) -> None:
    """Refuse NaN and infinity, then (with a caller) negative values."""
    if values.size == 0:
        return
    if values.dtype.kind == "f":
        if np.isnan(values).any():
            raise ValueError("Input X contains NaN.")
        if np.isinf(values).any():
            raise ValueError(f"Input X contains infinity or a value too large for {values.dtype!r}.")
    if caller is not None and values.dtype.kind in "if" and values.min() < 0:
        raise ValueError(f"Negative values in data passed to {caller}")


def _check_whole(
    indptr: npt.NDArray[Any], indices: npt.NDArray[Any], data: npt.NDArray[Any], caller: str
) -> None:
    """Refuse values that are not whole numbers: weights are not counts.

    A TF-IDF matrix or normalised frequencies would otherwise be rounded
    into a few stray tokens and train a meaningless model without a word.
    """
    if data.dtype.kind != "f" or data.size == 0:
        return
    fractional = np.flatnonzero(data != np.floor(data))
    if fractional.size == 0:
        return
    first = int(fractional[0])
    row = int(np.searchsorted(indptr, first, side="right")) - 1
    raise ValueError(
        f"{caller} needs word counts (whole numbers), but X holds {fractional.size} "
        f"value(s) that are not, such as {float(data[first])!r} at row {row}, column "
        f"{int(indices[first])}: it looks like TF-IDF weights or frequencies. LDA models "
        "counts: build X with korrin.TextVectorizer or "
        "sklearn.feature_extraction.text.CountVectorizer (not TfidfVectorizer)."
    )


def _native(array: Any) -> npt.NDArray[Any]:
    """A 1-D C-contiguous array in native byte order (a view when it already is one)."""
    out = np.asarray(array)
    if not out.dtype.isnative:
        out = out.astype(out.dtype.newbyteorder("="))
    return np.ascontiguousarray(out)


def feature_name_problem(
    fitted: npt.NDArray[np.object_] | None,
    given: npt.NDArray[np.object_] | None,
    estimator: str,
) -> None:
    """Compare the feature names of X with those seen in fit, as scikit-learn does.

    Different names raise ValueError; names on one side only warn (UserWarning).
    """
    if fitted is None and given is None:
        return
    if given is not None and fitted is None:
        warnings.warn(
            f"X has feature names, but {estimator} was fitted without feature names",
            UserWarning,
            stacklevel=3,
        )
        return
    if given is None:
        warnings.warn(
            f"X does not have valid feature names, but {estimator} was fitted with "
            "feature names",
            UserWarning,
            stacklevel=3,
        )
        return
    assert fitted is not None
    if len(fitted) == len(given) and bool(np.all(fitted == given)):
        return
    message = "The feature names should match those that were passed during fit.\n"
    fitted_set, given_set = set(fitted.tolist()), set(given.tolist())
    unexpected = sorted(given_set - fitted_set)
    missing = sorted(fitted_set - given_set)

    def listed(names: list[str], limit: int = 5) -> str:
        shown = "".join(f"- {name}\n" for name in names[:limit])
        return shown + ("- ...\n" if len(names) > limit else "")

    if unexpected:
        message += "Feature names unseen at fit time:\n" + listed(unexpected)
    if missing:
        message += "Feature names seen at fit time, yet now missing:\n" + listed(missing)
    if not unexpected and not missing:
        message += "Feature names must be in the same order as they were in fit.\n"
    raise ValueError(message)


def corpus_counts(corpus: Corpus, model: TopicModel) -> CsrCounts:
    """A corpus's counts over the model's vocabulary, matched word by word."""
    matrix = to_csr(corpus)
    words = corpus.vocabulary
    fitted = model.vocabulary
    if words != fitted:
        # Column j of the corpus goes to the model's column of the same word
        # (the last one, if the model lists a word twice); unknown words drop.
        column_of = {word: j for j, word in enumerate(fitted)}
        target = np.asarray([column_of.get(word, -1) for word in words], dtype=np.int64)
        known = np.flatnonzero(target >= 0)
        mapping = sp.csr_array(
            (np.ones(len(known), dtype=np.int64), (known, target[known])),
            shape=(len(words), len(fitted)),
        )
        matrix = sp.csr_array(matrix @ mapping)
        matrix.sum_duplicates()
    return CsrCounts(
        np.ascontiguousarray(matrix.indptr),
        np.ascontiguousarray(matrix.indices),
        np.ascontiguousarray(matrix.data),
        matrix.shape[0],
        len(fitted),
        None,
    )


def integer_counts(
    counts: CsrCounts, *, bounded: bool = False
) -> tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[np.int64]]:
    """(indptr, indices, token counts) with counts rounded as the core rounds them.

    With `bounded`, integer counts go through the core too, which refuses
    totals past what a corpus holds (per word, and in all as far as memory
    allows): for callers that make one element per token.
    """
    if counts.data.dtype.kind in "biu" and not bounded:
        return counts.indptr, counts.indices, counts.data.astype(np.int64)
    # Floating counts: let the core round them (it is the one rule for all
    # of korrin) by building a corpus and reading its counts back.
    corpus, kept_view = Corpus._from_csr(*counts.buffers(), counts.n_features, None)
    kept = np.asarray(kept_view)
    indptr, indices, data = (np.asarray(v) for v in corpus._to_csr()[:3])
    lengths = np.zeros(counts.n_rows, dtype=np.int64)
    lengths[kept] = np.diff(indptr)
    full_indptr = np.zeros(counts.n_rows + 1, dtype=np.int64)
    np.cumsum(lengths, out=full_indptr[1:])
    return full_indptr, indices, data
