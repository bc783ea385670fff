"""``korrin.TextVectorizer``: texts to a sparse count matrix with korrin's tokenizer."""

from __future__ import annotations

import numbers
import os
from collections.abc import Iterable, Sequence
from typing import Any, Self

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp  # type: ignore[import-untyped, unused-ignore]

import _korrin
from _korrin import load_stopwords

from ._compat import EstimatorBase, NotFittedError, TransformerBase, sklearn_sparse_interface
from ._params import InvalidParameterError

__all__ = ["TextVectorizer"]


class TextVectorizer(TransformerBase, EstimatorBase, auto_wrap_output_keys=None):
    """Convert texts to a matrix of token counts with korrin's tokenizer.

    The vocabulary is learned exactly as ``korrin.Corpus.from_strings`` builds
    it with the same options: same words, in the same order (word ``i`` of
    the corpus is column ``i`` here). Texts are split by a Unicode pattern
    and lower-cased, stopwords are dropped, and words in fewer than `min_df`
    texts or in more than a fraction `max_df` of them are pruned. All of this
    runs in native code in one pass over the texts.

    Parameters
    ----------
    token_pattern : str or None, default=None
        The token pattern (RE2 syntax). None: korrin's default, a letter,
        then letters or ``-`` ``'`` ``’`` ``.`` ``·``, ending in a letter.
    stop_words : list of str, str, os.PathLike or None, default=None
        Words to drop (compared lower-cased), or the path of a stopword file
        (one word per line, ``#`` comments) read with
        ``korrin.load_stopwords``.
    min_df : int, default=1
        Keep words that occur in at least this many texts.
    max_df : float, default=1.0
        Keep words that occur in at most this fraction of the texts.

    Attributes
    ----------
    vocabulary_ : dict of str to int
        Word to column index.

    See Also
    --------
    korrin.LDA : The topic model to feed the counts to.

    Notes
    -----
    `transform` returns a ``scipy.sparse.csr_matrix``, as scikit-learn's own
    vectorizers do, or a ``scipy.sparse.csr_array`` when scikit-learn is set
    to return sparse arrays (``sklearn.set_config(sparse_interface="sparray")``,
    scikit-learn 1.9 and newer). Counts are int64.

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
        min_df: int = 1,
        max_df: float = 1.0,
    ) -> None:
        self.token_pattern = token_pattern
        self.stop_words = stop_words
        self.min_df = min_df
        self.max_df = max_df

    vocabulary_: dict[str, int]
    _words: list[str]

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
        return self._fit(raw_documents)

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
        indptr, indices, data = _korrin._count_texts(texts, self._words, self.token_pattern)
        return _sparse(indptr, indices, data, (len(texts), len(self._words)))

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
        words, indptr, indices, data = _korrin._vectorize(texts, **options)
        if not words:
            raise ValueError(
                "empty vocabulary: no token is left after the stopwords and the "
                "document-frequency limits"
            )
        matrix = _sparse(indptr, indices, data, (len(texts), len(words)))
        # Later ids win for a repeated word, as in transform's counting.
        self.__dict__.update(
            vocabulary_={word: i for i, word in enumerate(words)}, _words=list(words)
        )
        return matrix

    def _checked_options(self) -> dict[str, Any]:
        name = type(self).__name__
        if self.token_pattern is not None and not isinstance(self.token_pattern, str):
            raise InvalidParameterError(
                f"The 'token_pattern' parameter of {name} must be a str or None. "
                f"Got {self.token_pattern!r} instead."
            )
        if not isinstance(self.min_df, numbers.Integral) or isinstance(self.min_df, bool):
            raise InvalidParameterError(
                f"The 'min_df' parameter of {name} must be an int. Got {self.min_df!r} instead."
            )
        if not isinstance(self.max_df, numbers.Real) or isinstance(self.max_df, bool):
            raise InvalidParameterError(
                f"The 'max_df' parameter of {name} must be a float. Got {self.max_df!r} instead."
            )
        return {
            "stopwords": _stopwords(self.stop_words, name),
            "min_doc_freq": int(self.min_df),
            "max_doc_fraction": float(self.max_df),
            "token_regex": self.token_pattern,
        }


def _texts(raw_documents: Iterable[str]) -> list[str]:
    if isinstance(raw_documents, (str, bytes)):
        raise ValueError("Iterable over raw text documents expected, string object received.")
    texts = list(raw_documents)
    if not all(type(text) is str for text in texts):
        # NumPy and pandas hand out str subclasses; anything else is refused
        # by the tokenizer with the position of the offending entry.
        texts = [str(text) if isinstance(text, str) else text for text in texts]
    return texts


def _stopwords(stop_words: Any, estimator: str) -> list[str] | None:
    if stop_words is None:
        return None
    if isinstance(stop_words, (str, os.PathLike)):
        return load_stopwords(os.fspath(stop_words))
    if isinstance(stop_words, Iterable) and not isinstance(stop_words, bytes):
        return list(stop_words)
    raise InvalidParameterError(
        f"The 'stop_words' parameter of {estimator} must be a list of str, a path or None. "
        f"Got {stop_words!r} instead."
    )


def _sparse(indptr: Any, indices: Any, data: Any, shape: tuple[int, int]) -> Any:
    arrays = (np.asarray(data), np.asarray(indices), np.asarray(indptr))
    if sklearn_sparse_interface() == "sparray":
        return sp.csr_array(arrays, shape=shape)
    return sp.csr_matrix(arrays, shape=shape)
