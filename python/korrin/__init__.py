"""korrin: fast, exact, reproducible LDA topic models.

The native classes and functions of the extension module ``_korrin``
(``Corpus``, ``TopicModel``, ``train``, ``load_stopwords``) are re-exported
as they are. The package adds NumPy and SciPy input and output and
scikit-learn estimators:

- `LDA`: the topic model as a scikit-learn transformer over count matrices.
- `TextVectorizer`: texts to sparse counts with korrin's tokenizer.
- `to_csr`: a `Corpus` as a SciPy CSR array, with word and document
  frequencies.
- `load`: read an estimator written by ``LDA.save``.

NumPy and SciPy are required; scikit-learn, pandas and tqdm are used when
installed.
"""

from __future__ import annotations

import os

from _korrin import Corpus, TopicModel, load_stopwords, train

from ._counts import CorpusCounts, to_csr
from ._lda import LDA
from ._vectorizer import TextVectorizer
from ._version import __version__

__all__ = [
    "LDA",
    "Corpus",
    "CorpusCounts",
    "TextVectorizer",
    "TopicModel",
    "__version__",
    "load",
    "load_stopwords",
    "to_csr",
    "train",
]


def load(path: str | os.PathLike[str]) -> LDA:
    """Read an estimator written by ``LDA.save``.

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Returns
    -------
    estimator : LDA
        The fitted estimator, identical to the saved one: its parameters,
        every fitted attribute and its model bit for bit, so `transform` and
        `score` give the same results. A NumPy generator given as
        ``random_state`` comes back as None (``seed_`` keeps the seed drawn
        from it).

    Raises
    ------
    ValueError
        If the file is not an estimator file, is truncated or damaged, or was
        written in a newer format than this korrin reads.
    OSError
        If the file cannot be read.
    """
    from ._persistence import load_estimator

    return load_estimator(path)
