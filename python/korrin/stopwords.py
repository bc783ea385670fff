"""Stopwords: the built-in English list and stopword files.

`load_stopwords` reads a stopword file as ``_korrin.load_stopwords`` does (one
word per line, ``#`` comments, lower-cased) and names the file in its errors.
`english` is korrin's own English list (function words and their
contractions; MIT, like korrin), the list ``TextVectorizer(stop_words="english")``
drops.
"""

from __future__ import annotations

import functools
import os
from collections.abc import Iterable
from typing import Any

import _korrin

from ._params import InvalidParameterError

__all__ = ["english", "load_stopwords"]

# The data file of the English list, beside this module in the package.
ENGLISH_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "english_stop_words.txt")


def load_stopwords(path: str | os.PathLike[str]) -> list[str]:
    """Read a stopword file: one word per line, ``#`` starts a comment.

    Lines are trimmed of white space and lower-cased; empty lines and
    comments are skipped. The list goes to the ``stopwords`` argument of the
    corpus builders or to ``TextVectorizer(stop_words=...)``.

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Returns
    -------
    words : list of str
        The words, in the file's order.

    Raises
    ------
    ValueError
        If the file cannot be read or is not UTF-8; the message starts with
        the path, for instance ``"stop.txt: No such file or directory (os
        error 2)"``.
    """
    source = os.fspath(path)
    if not isinstance(source, str):
        raise TypeError(f"path must be str or os.PathLike[str], not {type(path).__name__}")
    try:
        return _korrin.load_stopwords(source)
    except ValueError as error:
        raise ValueError(f"{source}: {error}") from error


@functools.cache
def _english() -> tuple[str, ...]:
    words = load_stopwords(ENGLISH_FILE)
    # Texts write "don't" with either apostrophe; the tokenizer keeps both.
    curly = [word.replace("'", "\u2019") for word in words if "'" in word]
    return tuple(words + curly)


def english() -> list[str]:
    """korrin's English stopwords (a new list on each call).

    Function words (articles, pronouns, auxiliary and modal verbs,
    prepositions, conjunctions, common adverbs and determiners) and their
    contractions, each with a straight and a typographic apostrophe. The
    list was written for korrin and is distributed under its MIT licence.

    Returns
    -------
    words : list of str
        Lower-case words.

    Examples
    --------
    >>> import korrin.stopwords
    >>> words = korrin.stopwords.english()
    >>> "the" in words, "don't" in words, "don\u2019t" in words, "cat" in words
    (True, True, True, False)
    """
    return list(_english())


def resolve(stop_words: Any, estimator: str) -> list[str] | None:
    """The word list a ``stop_words`` parameter names: None, "english", a path or words."""
    if stop_words is None:
        return None
    if isinstance(stop_words, str) and stop_words == "english":
        return english()
    if isinstance(stop_words, (str, os.PathLike)):
        return load_stopwords(stop_words)
    if isinstance(stop_words, Iterable) and not isinstance(stop_words, bytes):
        return list(stop_words)
    raise InvalidParameterError(
        f"The 'stop_words' parameter of {estimator} must be \"english\", a list of str, "
        f"a path or None. Got {stop_words!r} instead."
    )
