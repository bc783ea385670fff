"""A fitted model's topics as the reporting tools read them: the topic-word
weights (topics by words) and the words, from a fitted ``korrin.LDA`` or a
``korrin.TopicModel``. Shared by ``korrin.vis`` and ``korrin.label_topics``."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from _korrin import TopicModel


def topic_words(model: Any, vocabulary: Sequence[str] | None) -> tuple[
        npt.NDArray[np.float64], list[str]]:
    """The topics' word weights, shape (topics, words), and the words.

    `vocabulary` replaces the model's own words when given. Raises TypeError for
    anything but a fitted LDA or a TopicModel, and ValueError for an estimator
    without words or a vocabulary of the wrong length.
    """
    from ._lda import LDA

    if isinstance(model, LDA):
        model._check_fitted()
        words = vocabulary if vocabulary is not None else model.vocabulary_
        if words is None:
            raise ValueError(
                "the LDA estimator has no vocabulary (it was fitted on a matrix without "
                "feature names): pass vocabulary=vectorizer.get_feature_names_out(), or fit "
                "it after a TextVectorizer set to pandas output "
                "(pipeline.set_output(transform='pandas')) so that it keeps them"
            )
        phi = np.asarray(model.components_, dtype=np.float64)
    elif type(model) is TopicModel:
        words = vocabulary if vocabulary is not None else model.vocabulary
        phi = np.asarray(model._word_topic_view(), dtype=np.float64).T
    else:
        raise TypeError(
            f"model must be a fitted korrin.LDA or a korrin.TopicModel, not {type(model).__name__}"
        )
    if len(words) != phi.shape[1]:
        raise ValueError(f"vocabulary has {len(words)} words, but the model has {phi.shape[1]}")
    return phi, [str(w) for w in words]
