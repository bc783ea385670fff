"""korrin: fast, exact, reproducible LDA topic models.

The native classes and function of the extension module ``_korrin``
(``Corpus``, ``TopicModel``, ``train``) are re-exported as they are;
``load_stopwords`` reads stopword files as the native one does and names the
file in its errors (``korrin.stopwords`` also has a built-in English list). The package adds NumPy and SciPy input and output and
scikit-learn estimators:

- `LDA`: the topic model as a scikit-learn transformer over count matrices.
- `TextVectorizer`: texts to sparse counts with korrin's tokenizer.
- `to_csr`: a `Corpus` as a SciPy CSR array, with word and document
  frequencies.
- `load`: read an estimator written by ``LDA.save``.
- `korrin.metrics`, `korrin.vis`: topic coherence and held-out likelihood;
  an HTML report of a model and pyLDAvis's inputs.

NumPy and SciPy are required; scikit-learn, pandas and tqdm are used when
installed. The estimators are imported on first use (``korrin.LDA``), so
``import korrin`` stays quick and does not import scikit-learn.
"""

from __future__ import annotations

import importlib
import os
from typing import TYPE_CHECKING, Any

from _korrin import Corpus, TopicModel, train

from ._counts import CorpusCounts, to_csr
from ._version import __version__
from .stopwords import load_stopwords

if TYPE_CHECKING:
    from ._labels import label_topics
    from ._lda import LDA
    from ._phrases import Phrases
    from ._vectorizer import TextVectorizer

# Names whose modules import scikit-learn (when installed): loaded on first use.
_LAZY = {"LDA": "._lda", "Phrases": "._phrases", "TextVectorizer": "._vectorizer",
         "label_topics": "._labels"}
# Submodules imported on first use: korrin.metrics (coherence, held-out
# likelihood), korrin.vis (the HTML report, pyLDAvis's inputs) and korrin.dask
# (the parallel sampler on a Dask cluster; needs the dask extra); korrin.scoring
# (scorers for GridSearchCV).
_SUBMODULES = ("metrics", "vis", "dask", "stopwords", "scoring")

__all__ = [
    "LDA",
    "Corpus",
    "CorpusCounts",
    "Phrases",
    "TextVectorizer",
    "TopicModel",
    "__version__",
    "label_topics",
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
    from ._lda import load as load_estimator

    return load_estimator(path)


def __getattr__(name: str) -> Any:
    if name in _SUBMODULES:
        return importlib.import_module(f".{name}", __name__)
    if name in _LAZY:
        value = getattr(importlib.import_module(_LAZY[name], __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
