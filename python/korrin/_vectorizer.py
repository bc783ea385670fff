"""``korrin.TextVectorizer``: texts to a sparse count matrix with korrin's tokenizer."""

from __future__ import annotations

import copy
import math
import numbers
import os
import reprlib
import sys
from collections.abc import Iterable, Sequence
from typing import Any, Self

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp  # type: ignore[import-untyped, unused-ignore]

import _korrin

from ._compat import EstimatorBase, NotFittedError, TransformerBase, sklearn_sparse_interface
from ._params import InvalidParameterError
from ._phrases import Phrases
from .stopwords import resolve as resolve_stop_words

__all__ = ["TextVectorizer"]


class TextVectorizer(TransformerBase, EstimatorBase, auto_wrap_output_keys=None):
    """Convert texts to a matrix of token counts with korrin's tokenizer.

    The vocabulary is learned exactly as ``korrin.Corpus.from_strings`` builds
    it with the same options: same words, in the same order (word ``i`` of
    the corpus is column ``i`` here). Texts are split by a Unicode pattern
    and lower-cased, stopwords are dropped, and words found in too few or too
    many texts (`min_df`, `max_df`) are pruned, with the meaning
    scikit-learn's ``CountVectorizer`` gives these parameters. Tokenizing
    and counting run in native code in one pass over the texts.

    Parameters
    ----------
    token_pattern : str or None, default=None
        The token pattern (RE2 syntax). None: korrin's default, a letter,
        then letters or ``-`` ``'`` ``’`` ``.`` ``·``, ending in a letter.
    stop_words : {"english"}, list of str, str, os.PathLike or None, default=None
        Words to drop (compared lower-cased): "english" for korrin's
        built-in English list (``korrin.stopwords.english()``), a list of
        words, or the path of a stopword file (one word per line, ``#``
        comments) read with ``korrin.load_stopwords`` (a file named
        "english" is given as ``pathlib.Path("english")``).
    min_df : float in [0.0, 1.0] or int >= 1, default=1
        Keep words that occur in at least this many texts (an int) or in at
        least this proportion of them (a float), as scikit-learn's
        ``CountVectorizer`` counts it.
    max_df : float in [0.0, 1.0] or int >= 1, default=1.0
        Keep words that occur in at most this many texts (an int) or in at
        most this proportion of them (a float); ``max_df=2`` drops a word
        found in three texts, ``max_df=0.5`` one found in more than half.
    phrases : korrin.Phrases or None, default=None
        Multi-word terms: `fit` learns phrases from the tokens of the texts
        (a copy of this `Phrases` is fitted, kept as `phrases_`), and both
        `fit` and `transform` join them into one token ("new_york") before
        counting. Stopwords break phrases (none spans one) unless they are
        the `Phrases`' connector words; `min_df` and `max_df` then apply to
        words and phrases alike.

    Attributes
    ----------
    vocabulary_ : dict of str to int
        Word to column index.
    phrases_ : korrin.Phrases
        The fitted phrases (only with `phrases`).

    See Also
    --------
    korrin.LDA : The topic model to feed the counts to.

    Notes
    -----
    `transform` returns a ``scipy.sparse.csr_matrix``, as scikit-learn's own
    vectorizers do, or a ``scipy.sparse.csr_array`` when scikit-learn is set
    to return sparse arrays (``sklearn.set_config(sparse_interface="sparray")``,
    scikit-learn 1.9 and newer). Counts are int64. With
    ``set_output(transform="pandas")`` (also set by a Pipeline's
    ``set_output`` or ``sklearn.set_config(transform_output="pandas")``) it
    returns a pandas DataFrame of sparse int64 columns named by the words: a
    ``korrin.LDA`` fitted on it, as in
    ``Pipeline([("counts", TextVectorizer()), ("lda", LDA())]).set_output(transform="pandas")``,
    knows its words (``top_words``, ``korrin.metrics.coherence`` and
    ``korrin.vis.report`` need no vocabulary).

    Examples
    --------
    >>> import korrin
    >>> vectorizer = korrin.TextVectorizer()
    >>> X = vectorizer.fit_transform(["The cat sat.", "The cat and the dog."])
    >>> vectorizer.get_feature_names_out()
    array(['the', 'cat', 'sat', 'and', 'dog'], dtype=object)
    >>> X.toarray()
    array([[1, 1, 1, 0, 0],
           [2, 1, 0, 1, 1]])
    """

    def __init__(
        self,
        *,
        token_pattern: str | None = None,
        stop_words: Sequence[str] | str | os.PathLike[str] | None = None,
        min_df: float | int = 1,
        max_df: float | int = 1.0,
        phrases: Phrases | None = None,
    ) -> None:
        self.token_pattern = token_pattern
        self.stop_words = stop_words
        self.min_df = min_df
        self.max_df = max_df
        self.phrases = phrases

    vocabulary_: dict[str, int]
    _words: list[str]
    phrases_: Phrases
    _breaks: list[str]

    def fit(self, raw_documents: Iterable[str], y: object = None) -> Self:
        """Learn the vocabulary of the texts.

        Parameters
        ----------
        raw_documents : iterable of str
            The texts.
        y : None
            Ignored.

        Returns
        -------
        self : TextVectorizer
            The fitted vectorizer.
        """
        self._fit(raw_documents)
        return self

    def fit_transform(self, raw_documents: Iterable[str], y: object = None) -> Any:
        """Learn the vocabulary and return the counts, in one pass over the texts.

        Parameters
        ----------
        raw_documents : iterable of str
            The texts.
        y : None
            Ignored.

        Returns
        -------
        X : sparse matrix of shape (n_texts, n_words)
            Token counts (int64), one row per text (see the class notes for
            the sparse type).
        """
        return self._output(self._fit(raw_documents))

    def set_output(self, *, transform: str | None = None) -> Self:
        """Choose what `transform` and `fit_transform` return.

        Parameters
        ----------
        transform : {"default", "pandas"} or None, default=None
            "default": a SciPy sparse matrix; "pandas": a DataFrame of sparse
            columns named by the vocabulary's words; None leaves the choice
            as it is. Without a choice here, scikit-learn's global
            ``transform_output`` setting decides.

        Returns
        -------
        self : TextVectorizer
        """
        if transform is None:
            return self
        if transform not in ("default", "pandas"):
            raise ValueError(
                f"TextVectorizer.set_output: transform must be 'default' or 'pandas' (sparse "
                f"counts have no dense output), got {transform!r}"
            )
        # The attribute scikit-learn's clone copies to the clone.
        self._sklearn_output_config = {"transform": transform}
        return self

    def _output(self, X: Any) -> Any:
        """X as the configured output: as it is, or a DataFrame of sparse columns."""
        config = getattr(self, "_sklearn_output_config", {}).get("transform")
        if config is None:
            sklearn = sys.modules.get("sklearn")
            config = sklearn.get_config().get("transform_output") if sklearn else "default"
        if config != "pandas":
            return X
        import pandas as pd  # type: ignore[import-untyped, unused-ignore]

        return pd.DataFrame.sparse.from_spmatrix(
            sp.csr_matrix(X), columns=pd.Index(self._words, dtype=object)
        )

    def transform(self, raw_documents: Iterable[str]) -> Any:
        """Count the known words of each text.

        Tokens are found and lower-cased as in `fit`; words outside the
        vocabulary are ignored.

        Parameters
        ----------
        raw_documents : iterable of str
            The texts.

        Returns
        -------
        X : sparse matrix of shape (n_texts, n_words)
            Token counts (int64), one row per text.
        """
        if "vocabulary_" not in self.__dict__:
            raise NotFittedError(
                f"This {type(self).__name__} instance is not fitted yet. Call 'fit' with "
                "appropriate arguments before using this estimator."
            )
        texts = _texts(raw_documents)
        pattern = self.token_pattern
        if "phrases_" in self.__dict__:
            texts = self._joined(texts, self.phrases_, self._breaks)
            pattern = _JOINED_TOKEN
        indptr, indices, data = _korrin._count_texts(texts, self._words, pattern)
        return self._output(_sparse(indptr, indices, data, (len(texts), len(self._words))))

    def get_feature_names_out(self, input_features: Any = None) -> npt.NDArray[np.object_]:
        """The vocabulary, in column order.

        Parameters
        ----------
        input_features : None
            Ignored.

        Returns
        -------
        feature_names_out : ndarray of str objects
        """
        if "vocabulary_" not in self.__dict__:
            raise NotFittedError(
                f"This {type(self).__name__} instance is not fitted yet. Call 'fit' with "
                "appropriate arguments before using this estimator."
            )
        return np.asarray(self._words, dtype=object)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.string = True
        tags.input_tags.two_d_array = False
        return tags

    def _fit(self, raw_documents: Iterable[str]) -> Any:
        texts = _texts(raw_documents)
        options = self._checked_options()
        low, high = options.pop("min_df"), options.pop("max_df")
        phrases = options.pop("phrases")
        fitted_phrases: dict[str, Any] = {}
        if phrases is not None:
            breaks = [w.lower() for w in options["stopwords"] or ()]
            phrases = copy.deepcopy(phrases)
            tokens = _korrin._tokenize_texts(texts, options["token_regex"])
            phrases._fit(tokens, breaks)
            texts = self._joined(texts, phrases, breaks, tokens)
            options["token_regex"] = _JOINED_TOKEN
            fitted_phrases = {"phrases_": phrases, "_breaks": breaks}
        words, indptr_view, indices_view, data_view = _korrin._vectorize(texts, **options)
        if not words:
            raise ValueError(
                "empty vocabulary: no token is left after the stopwords; perhaps the "
                "texts only contain stopwords"
            )
        n_texts = len(texts)
        # An int counts texts, a float is a proportion of them (floats stay
        # unrounded, compared with each word's count of texts as they are).
        lowest: float = low if isinstance(low, int) else low * n_texts
        highest: float = high if isinstance(high, int) else high * n_texts
        if highest < lowest:
            raise ValueError("max_df corresponds to < documents than min_df")
        words, indptr, indices, data = _prune(
            list(words), np.asarray(indptr_view), np.asarray(indices_view),
            np.asarray(data_view), lowest, highest,
        )
        if not words:
            raise ValueError(
                "empty vocabulary: after pruning, no terms remain. Try a lower min_df "
                "or a higher max_df."
            )
        matrix = _sparse(indptr, indices, data, (n_texts, len(words)))
        # Later ids win for a repeated word, as in transform's counting.
        for name in ("phrases_", "_breaks"):
            self.__dict__.pop(name, None)
        self.__dict__.update(
            vocabulary_={word: i for i, word in enumerate(words)}, _words=list(words),
            **fitted_phrases,
        )
        return matrix

    def _joined(self, texts: list[str], phrases: Phrases, breaks: list[str],
                tokens: list[list[str]] | None = None) -> list[str]:
        """Each text as its tokens with phrases joined, separated by NUL."""
        if tokens is None:
            tokens = _korrin._tokenize_texts(texts, self.token_pattern)
        return [_JOINER.join(doc) for doc in phrases._apply(tokens, breaks)]

    def _checked_options(self) -> dict[str, Any]:
        name = type(self).__name__
        if self.token_pattern is not None and not isinstance(self.token_pattern, str):
            raise InvalidParameterError(
                f"The 'token_pattern' parameter of {name} must be a str or None. "
                f"Got {self.token_pattern!r} instead."
            )
        if self.phrases is not None and not isinstance(self.phrases, Phrases):
            raise InvalidParameterError(
                f"The 'phrases' parameter of {name} must be a korrin.Phrases or None. "
                f"Got {self.phrases!r} instead."
            )
        return {
            "stopwords": resolve_stop_words(self.stop_words, name),
            "token_regex": self.token_pattern,
            "min_df": _document_limit(name, "min_df", self.min_df),
            "max_df": _document_limit(name, "max_df", self.max_df),
            "phrases": self.phrases,
        }


# Texts with phrases joined are counted as their tokens separated by NUL,
# a character no token pattern worth using matches.
_JOINER = "\x00"
_JOINED_TOKEN = "[^\\x00]+"


def _document_limit(estimator: str, name: str, value: Any) -> int | float:
    """A document-frequency limit: an int >= 1 (texts) or a float in [0, 1] (a proportion)."""
    if isinstance(value, numbers.Integral) and not isinstance(value, bool) and int(value) >= 1:
        return int(value)
    if (
        isinstance(value, numbers.Real)
        and not isinstance(value, (bool, numbers.Integral))
        and 0.0 <= float(value) <= 1.0
    ):
        return float(value)
    raise InvalidParameterError(
        f"The {name!r} parameter of {estimator} must be a float in the range [0.0, 1.0] "
        f"or an int in the range [1, inf). Got {value!r} instead."
    )


def _prune(
    words: list[str],
    indptr: npt.NDArray[Any],
    indices: npt.NDArray[Any],
    data: npt.NDArray[Any],
    lowest: float,
    highest: float,
) -> tuple[list[str], npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any]]:
    """Keep the columns found in `lowest` to `highest` rows; survivors keep their order."""
    # Canonical CSR holds each (row, column) once: a column's entries are its rows.
    doc_freq = np.bincount(indices, minlength=len(words))
    keep = (doc_freq >= lowest) & (doc_freq <= highest)
    if keep.all():
        return words, indptr, indices, data
    new_column = np.cumsum(keep) - 1
    kept_entry = keep[indices]
    row_of_entry = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    kept_per_row = np.bincount(row_of_entry[kept_entry], minlength=len(indptr) - 1)
    new_indptr = np.zeros(len(indptr), dtype=indptr.dtype)
    np.cumsum(kept_per_row, out=new_indptr[1:])
    kept_words = [word for word, kept in zip(words, keep) if kept]
    return (kept_words, new_indptr, new_column[indices[kept_entry]].astype(indices.dtype),
            data[kept_entry])


def _texts(raw_documents: Iterable[str]) -> list[str]:
    if isinstance(raw_documents, (str, bytes)):
        raise ValueError("Iterable over raw text documents expected, string object received.")
    texts = list(raw_documents)
    if not all(type(text) is str for text in texts):
        # NumPy and pandas hand out str subclasses, made plain str here.
        for i, text in enumerate(texts):
            if not isinstance(text, str):
                missing = text is None or (isinstance(text, float) and math.isnan(text))
                hint = (' (a missing text? fill missing texts with "" first)' if missing
                        else "; convert the texts to str first")
                raise TypeError(
                    f"TextVectorizer takes texts (str), but text {i} is "
                    f"{type(text).__name__} {reprlib.repr(text)}{hint}"
                )
        texts = [str(text) for text in texts]
    return texts


def _sparse(indptr: Any, indices: Any, data: Any, shape: tuple[int, int]) -> Any:
    arrays = (np.asarray(data), np.asarray(indices), np.asarray(indptr))
    if sklearn_sparse_interface() == "sparray":
        return sp.csr_array(arrays, shape=shape)
    return sp.csr_matrix(arrays, shape=shape)
