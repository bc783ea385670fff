"""``korrin.Phrases``: multi-word terms found by how often their words occur together."""

from __future__ import annotations

import contextlib
import math
import numbers
from collections.abc import Iterable, Iterator, Sequence
from typing import Any, Self

import _korrin

from ._compat import EstimatorBase, NotFittedError, TransformerBase
from ._params import InvalidParameterError

__all__ = ["ENGLISH_CONNECTOR_WORDS", "Phrases"]

#: Short English words that often join the words of a name or term ("bank of
#: america", "state of the art"): ``Phrases(connector_words="english")``.
ENGLISH_CONNECTOR_WORDS: frozenset[str] = frozenset(
    "a an and as at by for from in into of on or the to with without".split()
)


class Phrases(TransformerBase, EstimatorBase, auto_wrap_output_keys=None):
    """Join adjacent tokens that occur together often into one token.

    `fit` counts, over token lists, each token and each pair of adjacent
    tokens (a pair may have connector words between its two tokens), scores
    every pair, and keeps those whose score is above `threshold` as
    phrases. `transform` walks each token list from left to right and
    replaces each phrase by its tokens joined with `delimiter`
    (``["new", "york"]`` becomes ``["new_york"]``). Phrases never span two
    token lists, and never start or end with a connector word. Counting
    runs in native code; the result does not depend on the order of the
    token lists.

    Parameters
    ----------
    min_count : int >= 0, default=5
        Pairs seen fewer times score low: the count-based score subtracts
        it from the pair's count, and "npmi" ignores pairs seen fewer times.
    threshold : float, default=10.0
        Pairs scoring above it are phrases. For "npmi", in [-1, 1].
    scoring : {"default", "npmi"}, default="default"
        "default": ``(count(a b) - min_count) / (count(a) * count(b)) * V``,
        V the number of distinct tokens and pairs (the score gensim's
        ``Phrases`` uses by default, and its "npmi" too). "npmi": the
        normalised pointwise mutual information of the two tokens, in
        [-1, 1], with probabilities over all tokens.
    connector_words : "english" or iterable of str, default=()
        Words that may stand inside a phrase but never at its ends
        ("english": `ENGLISH_CONNECTOR_WORDS`).
    delimiter : str, default="_"
        Joins the words of a phrase.
    max_length : int >= 2, default=2
        The most words (not counting connector words) a phrase may hold.
        Above 2, `fit` runs again over its own output, so that phrases grow
        from phrases ("new_york" + "city"), until a pass finds no new
        phrase or ``max_length - 1`` passes have run.

    Attributes
    ----------
    phrases_ : dict of str to float
        Each phrase learned (its words joined by `delimiter`) and its score
        (in the pass that found it).

    Examples
    --------
    >>> import korrin
    >>> docs = [["new", "york", "is", "big"], ["i", "love", "new", "york"],
    ...         ["new", "york", "city"], ["a", "new", "idea"]]
    >>> phrases = korrin.Phrases(min_count=1, threshold=1.0).fit(docs)
    >>> phrases.phrases_
    {'new_york': 2.833333333333333}
    >>> phrases.transform([["visit", "new", "york", "now"]])
    [['visit', 'new_york', 'now']]
    """

    def __init__(
        self,
        *,
        min_count: int = 5,
        threshold: float = 10.0,
        scoring: str = "default",
        connector_words: str | Iterable[str] = (),
        delimiter: str = "_",
        max_length: int = 2,
    ) -> None:
        self.min_count = min_count
        self.threshold = threshold
        self.scoring = scoring
        self.connector_words = connector_words
        self.delimiter = delimiter
        self.max_length = max_length

    phrases_: dict[str, float]
    _passes: list[list[tuple[tuple[str, ...], float]]]
    _connectors: list[str]

    def fit(self, documents: Iterable[Sequence[str]], y: object = None) -> Self:
        """Learn the phrases of token lists.

        Parameters
        ----------
        documents : iterable of sequences of str
            The token lists (already split and normalised).
        y : None
            Ignored.

        Returns
        -------
        self : Phrases
        """
        self._fit(_documents(documents), None)
        return self

    def transform(self, documents: Iterable[Sequence[str]]) -> list[list[str]]:
        """Join the learned phrases in token lists.

        Parameters
        ----------
        documents : iterable of sequences of str

        Returns
        -------
        documents : list of lists of str
            New token lists; the input is not changed.
        """
        return self._apply(_documents(documents), None)

    def fit_transform(self, documents: Iterable[Sequence[str]], y: object = None,
                      **fit_params: Any) -> list[list[str]]:
        """`fit`, then `transform` the same token lists."""
        docs = _documents(documents)
        self._fit(docs, None)
        return self._apply(docs, None)

    def _fit(self, docs: Sequence[Sequence[str]], breaks: list[str] | None) -> None:
        options = self._checked()
        with _token_list_errors(docs):
            passes = _korrin._learn_phrases(docs, breaks=breaks, **options)
        self._set_fitted(passes, options)

    def _set_fitted(self, passes: list[list[tuple[tuple[str, ...], float]]],
                    options: dict[str, Any]) -> None:
        """Keep passes learned with options (as `_checked` gives them)."""
        delimiter = options["delimiter"]
        found: dict[str, float] = {}
        for pass_ in passes:
            for parts, score in pass_:
                found.setdefault(delimiter.join(parts), score)
        self.__dict__.update(phrases_=found, _passes=passes,
                             _connectors=options["connector_words"])

    def _apply(self, docs: Sequence[Sequence[str]], breaks: list[str] | None) -> list[list[str]]:
        if "phrases_" not in self.__dict__:
            raise NotFittedError(
                f"This {type(self).__name__} instance is not fitted yet. Call 'fit' with "
                "appropriate arguments before using this estimator."
            )
        with _token_list_errors(docs):
            result: list[list[str]] = _korrin._apply_phrases(
                docs, self._passes, self._connectors, self.delimiter, breaks=breaks
            )
        return result

    def _checked(self) -> dict[str, Any]:
        name = type(self).__name__

        def bad(param: str, expected: str, value: Any) -> InvalidParameterError:
            return InvalidParameterError(
                f"The {param!r} parameter of {name} must be {expected}. Got {value!r} instead."
            )

        def is_int(v: Any) -> bool:
            return isinstance(v, numbers.Integral) and not isinstance(v, bool)

        if not is_int(self.min_count) or self.min_count < 0:
            raise bad("min_count", "an int in the range [0, inf)", self.min_count)
        if self.scoring not in ("default", "npmi"):
            raise bad("scoring", "a str among {'default', 'npmi'}", self.scoring)
        threshold = self.threshold
        if (not isinstance(threshold, numbers.Real) or isinstance(threshold, bool)
                or math.isnan(threshold)):
            raise bad("threshold", "a float", threshold)
        if self.scoring == "npmi" and not -1.0 <= float(threshold) <= 1.0:
            raise bad("threshold", "a float in the range [-1, 1] for scoring='npmi'", threshold)
        if not isinstance(self.delimiter, str) or not self.delimiter:
            raise bad("delimiter", "a non-empty str", self.delimiter)
        if not is_int(self.max_length) or self.max_length < 2:
            raise bad("max_length", "an int in the range [2, inf)", self.max_length)
        connectors: Any = self.connector_words
        if connectors == "english":
            connectors = ENGLISH_CONNECTOR_WORDS
        if isinstance(connectors, str) or not all(isinstance(w, str) for w in connectors):
            raise bad("connector_words", "'english' or an iterable of str", connectors)
        return {
            "connector_words": sorted(connectors),
            "delimiter": self.delimiter,
            "scoring": self.scoring,
            "threshold": float(threshold),
            "min_count": int(self.min_count),
            "max_length": min(int(self.max_length), 2**32 - 1),
        }


def _documents(documents: Iterable[Sequence[str]]) -> Sequence[Sequence[str]]:
    if isinstance(documents, (str, bytes)):
        raise ValueError("Phrases takes token lists (an iterable of lists of str), "
                         "not a single string.")
    return documents if isinstance(documents, list) else list(documents)


@contextlib.contextmanager
def _token_list_errors(docs: Sequence[Sequence[str]]) -> Iterator[None]:
    """Explain a TypeError of the native reader when a document is a string.

    The native code reads every document anyway and refuses a str (it is no
    sequence of str to it); only then are the documents looked over here for
    the likelier mistake, so that reading them stays out of Python.
    """
    try:
        yield
    except TypeError as error:
        for i, doc in enumerate(docs):
            if isinstance(doc, (str, bytes)):
                raise TypeError(f"Phrases takes token lists, but document {i} is a "
                                f"{type(doc).__name__}; split it into tokens first") from error
        raise
