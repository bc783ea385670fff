"""``korrin.LDA``: the topic model as a scikit-learn estimator.

Training and inference run in the native core (``_korrin``); this module
converts inputs to canonical CSR arrays, checks parameters, and lays the
model's matrices out as NumPy arrays (views of the model's memory, no copy).
"""

from __future__ import annotations

import functools
import hashlib
import math
import operator
import os
from collections.abc import Callable
from typing import Any, Self

import numpy as np
import numpy.typing as npt

import _korrin
from _korrin import Corpus, TopicModel

from ._compat import EstimatorBase, NotFittedError, TransformerBase
from ._counts import (
    CsrCounts,
    check_counts,
    corpus_counts,
    feature_name_problem,
    feature_names_of,
    integer_counts,
)
from ._fitted import DERIVED, PRIVATE, fitted_state, model_arrays
from ._params import (
    PARAM_NAMES,
    check_int,
    checked_settings,
    in_estimator_terms,
    seed_from,
    threads,
)
from ._persistence import load_estimator, save_estimator
from ._progress import fit_progress

__all__ = ["LDA"]

# Entries scored at once by `score`: bounds its scratch memory to about
# _SCORE_CHUNK float64 values whatever the size of X.
_SCORE_CHUNK = 1 << 20


class LDA(TransformerBase, EstimatorBase):
    """Latent Dirichlet allocation fitted by collapsed Gibbs sampling.

    A scikit-learn estimator (when scikit-learn is installed) over korrin's
    Gibbs samplers: for a given `random_state` the fitted model, `transform`
    and `score` are reproducible bit for bit, whatever `n_jobs`. With
    ``sampler="sequential"``, fitting a count matrix gives the same model as
    ``korrin.train`` on ``Corpus.from_dtm`` of the same rows with the same
    settings.

    Parameters
    ----------
    n_components : int, default=10
        Number of topics.
    doc_topic_prior : float or None, default=None
        Prior weight alpha of each topic in a document. None means 1.0,
        that is a total of ``n_components`` (the engine's default). The
        sampler re-estimates the priors during training (see
        `optimize_interval`); the learned values are in `alpha_`.
    topic_word_prior : float, default=0.01
        Prior weight beta of each word in a topic (re-estimated with alpha).
    max_iter : int, default=1000
        Number of main Gibbs sweeps over the training data.
    burn_in : int, default=200
        Sweeps before the priors are first re-estimated.
    optimize_interval : int, default=50
        Sweeps between re-estimations of the priors; 0 keeps them fixed.
    num_samples : int, default=5
        Number of samples averaged into the fitted distributions after the
        main sweeps.
    sample_interval : int, default=25
        Sweeps between those samples.
    infer_iter : int, default=50
        Sweeps per document when `transform` infers topic mixtures.
    random_state : int, numpy.random.RandomState, numpy.random.Generator or None, default=None
        Seed of the run. An int in ``[0, 2**64)`` is used as it is; None
        draws a fresh seed; a NumPy generator gives one seed drawn from it.
        The seed used is stored in `seed_`.
    sampler : {"blocked", "sequential", "parallel"}, default="blocked"
        The Gibbs chain. "blocked" cuts the vocabulary and the documents
        into as many parts each (`n_blocks`) and runs a sweep as rounds of
        blocks that share no word and no document, every count exact but
        the topic totals, which a round freezes: the blocks of a round run
        on `n_jobs` threads. "sequential" samples the tokens one after
        another, exactly as ``korrin.train`` does (the same model, bit for
        bit), on one thread. "parallel" samples the documents of a sweep
        independently, each against the counts as they stood at the start
        of the sweep plus its own changes (the chain ``korrin.dask.LDA``
        runs on a cluster). Each chain gives its own model for a seed; the
        results of all three depend on the data, the settings and the seed
        only, never on `n_jobs`.
    n_jobs : int or None, default=None
        Threads of the blocked and parallel samplers: None means 1, -1 all
        cores, -2 all but one, and so on. Changes the speed only, never the
        result. The sequential sampler runs on one thread whatever its value.
    verbose : bool or int, default=False
        Show a progress bar over all sweeps while fitting (tqdm when it is
        installed, else a line on standard error), with the log-likelihood
        per token as it is computed. Nothing is printed otherwise.
    early_stop : float or None, default=None
        None runs all `max_iter` main sweeps. A tolerance in (0, 1) ends the
        main sweeps early once the training log-likelihood per token (taken
        every 50 sweeps) has changed by less than this fraction of its value
        at `early_stop_window` checkpoints in a row after `burn_in`; the
        samples are then taken as usual. The stop is deterministic: the same
        data, settings and seed stop at the same sweep, whatever `n_jobs`.
        `n_iter_` says how many main sweeps ran.
    early_stop_window : int, default=3
        Quiet checkpoints in a row that stop the main sweeps (with
        `early_stop`).
    n_blocks : int or None, default=None
        B, the number of vocabulary slices and of document stripes of the
        blocked sampler (1 to 4096; other samplers ignore it). None picks B
        from the corpus size: 1 below 20,000 tokens, 2 from there, then the
        largest power of two not above the square root of tokens / 50,000
        (4 from 800,000 tokens, 16 from 12.8 million). A round runs B blocks
        at once, so threads beyond B wait. B picks the chain, as the seed
        does; `n_jobs` never does.

    Attributes
    ----------
    components_ : ndarray of shape (n_components, n_features_in_)
        Topic-word probabilities, float64; each row sums to 1. A read-only
        view of the model's memory.
    doc_topic_ : ndarray of shape (n_rows, n_components)
        Topic mixtures of the training rows from the averaged samples; a row
        without tokens gets the prior mean ``alpha_ / alpha_.sum()``.
    alpha_ : ndarray of shape (n_components,)
        The learned per-topic document prior.
    beta_ : float
        The learned word prior.
    model_ : korrin.TopicModel
        The fitted native model.
    n_features_in_ : int
        Number of features (words) seen in fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        The words, as an object array; only present when they are known (X
        was a DataFrame with string column names, or a Corpus).
    vocabulary_ : list of str or None
        The words, or None when the features had no names.
    n_iter_ : int
        Number of main sweeps run: `max_iter`, or fewer after an early stop.
    seed_ : int
        The seed the model was trained with; `transform` uses it too.
    log_likelihood_trace_ : structured ndarray with fields ``sweep`` and ``ll_per_token``
        The training log-likelihood per token at every 50th main sweep, when
        it was computed (`early_stop` or `verbose` on); absent otherwise and
        after loading a saved estimator. Plot it to see convergence.

    See Also
    --------
    korrin.TextVectorizer : Texts to a count matrix with korrin's tokenizer.
    korrin.train : The same training on a ``korrin.Corpus``.

    Examples
    --------
    >>> import numpy as np
    >>> import korrin
    >>> X = np.array([[3, 0, 1, 0], [0, 2, 0, 3], [2, 0, 2, 0], [0, 3, 0, 1]])
    >>> lda = korrin.LDA(n_components=2, max_iter=50, random_state=0).fit(X)
    >>> lda.transform(X).shape
    (4, 2)
    """

    def __init__(
        self,
        n_components: int = 10,
        *,
        doc_topic_prior: float | None = None,
        topic_word_prior: float = 0.01,
        max_iter: int = 1000,
        burn_in: int = 200,
        optimize_interval: int = 50,
        num_samples: int = 5,
        sample_interval: int = 25,
        infer_iter: int = 50,
        random_state: Any = None,
        sampler: str = "blocked",
        n_jobs: int | None = None,
        verbose: bool | int = False,
        early_stop: float | None = None,
        early_stop_window: int = 3,
        n_blocks: int | None = None,
    ) -> None:
        self.n_components = n_components
        self.doc_topic_prior = doc_topic_prior
        self.topic_word_prior = topic_word_prior
        self.max_iter = max_iter
        self.burn_in = burn_in
        self.optimize_interval = optimize_interval
        self.num_samples = num_samples
        self.sample_interval = sample_interval
        self.infer_iter = infer_iter
        self.random_state = random_state
        self.sampler = sampler
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.early_stop = early_stop
        self.early_stop_window = early_stop_window
        self.n_blocks = n_blocks

    # ------------------------------------------------------------------
    # Fitting

    def fit(self, X: Any, y: object = None) -> Self:
        """Train the topic model on a count matrix or a corpus.

        Parameters
        ----------
        X : {array-like, sparse matrix, DataFrame, korrin.Corpus} of shape (n_rows, n_features)
            Word counts, one row per document: a SciPy sparse matrix or
            array of any format (never densified), a 2-D NumPy array or
            array-like, a pandas DataFrame (string column names become the
            vocabulary), or a ``korrin.Corpus`` (trained on as it is; its
            vocabulary gives the feature names). Counts are whole numbers of
            any integer, bool or float type; other values (TF-IDF weights,
            frequencies) are refused.
        y : None
            Ignored.

        Returns
        -------
        self : LDA
            The fitted estimator.

        Raises
        ------
        ValueError
            For a bad parameter value, negative counts ("Negative values in
            data passed to LDA.fit"), values that are not whole numbers, NaN
            or infinity, an empty matrix, or a matrix without any token.
        KeyboardInterrupt
            On Ctrl-C; the run stops after its current sweep.

        Notes
        -----
        A failed or interrupted fit leaves the estimator unfitted: the fitted
        attributes are only set once training has succeeded.
        """
        try:
            fitted = self._fit(X)
        except BaseException:
            self._forget_fit()
            raise
        self._forget_fit()
        # One dict update: the fitted attributes appear together.
        self.__dict__.update(fitted)
        return self

    def _fit(self, X: Any) -> dict[str, Any]:
        k, settings = self._checked_settings()
        num_threads = threads(type(self).__name__, self.n_jobs)
        seed = seed_from(self.random_state)
        if type(X) is Corpus:
            corpus = X
            n_rows = corpus.num_docs
            empty_rows = np.zeros(0, dtype=np.int64)
            feature_names: npt.NDArray[np.object_] | None = np.asarray(
                corpus.vocabulary, dtype=object
            )
        else:
            counts = check_counts(X, caller="LDA.fit", estimator=type(self).__name__)
            feature_names = counts.feature_names
            vocabulary = None if feature_names is None else feature_names.tolist()
            corpus, kept_view = Corpus._from_csr(*counts.buffers(), counts.n_features, vocabulary)
            n_rows = counts.n_rows
            kept = np.asarray(kept_view)
            empty_rows = np.setdiff1d(np.arange(n_rows, dtype=np.int64), kept, assume_unique=True)
            if corpus.num_docs == 0:
                raise ValueError(
                    "X holds no tokens: every row is empty "
                    "(LDA.fit needs at least one count of 1 or more)"
                )
        trainer: Callable[..., TopicModel] = _korrin._train
        if self.sampler == "parallel":
            trainer = functools.partial(_korrin._train_parallel, num_threads=num_threads)
        elif self.sampler == "blocked":
            trainer = functools.partial(
                _korrin._train_blocked, num_threads=num_threads,
                num_blocks=0 if self.n_blocks is None else int(self.n_blocks),
            )
        try:
            with fit_progress(f"{type(self).__name__}.fit", self.verbose, settings) as (main, hook):
                model = trainer(corpus, num_topics=k, seed=seed, progress=hook, **settings)
        except ValueError as error:
            renamed = in_estimator_terms(error)
            if renamed is None:
                raise
            raise renamed from None
        return fitted_state(
            model, seed=seed, n_iter=main.count, n_rows=n_rows,
            empty_rows=empty_rows, feature_names=feature_names, trace=main.trace,
        )

    def _forget_fit(self) -> None:
        for name in [n for n in vars(self) if n.endswith("_") and not n.startswith("__")]:
            delattr(self, name)
        for name in PRIVATE:
            self.__dict__.pop(name, None)

    def _checked_settings(self) -> tuple[int, dict[str, Any]]:
        """Check every parameter; return K and the trainer's keyword arguments."""
        params = {name: getattr(self, name) for name in PARAM_NAMES}
        return checked_settings(type(self).__name__, params)

    # ------------------------------------------------------------------
    # Using a fitted model

    def transform(self, X: Any) -> npt.NDArray[np.float64]:
        """Infer the topic mixture of each row.

        Each row is inferred on its own with the fitted word distributions
        held fixed, from a random stream keyed by `seed_` and the row's own
        counts: a row's result depends only on the row, the model and the
        seed, never on the other rows of X, its position among them or
        `n_jobs`. Each token is drawn from the same conditional as
        ``TopicModel.infer``'s step, by a walk over the document's topics
        and a table look-up instead of a walk over all topics.

        Parameters
        ----------
        X : {array-like, sparse matrix, DataFrame, korrin.Corpus} of shape (n_rows, n_features_in_)
            Word counts over the fitted features (as for `fit`). A Corpus is
            matched to the fitted vocabulary word by word; its words the
            model does not know are ignored.

        Returns
        -------
        doc_topic : ndarray of shape (n_rows, n_components)
            float64 topic mixtures; each row sums to 1. A row without tokens
            gets the prior mean ``alpha_ / alpha_.sum()``.

        Raises
        ------
        NotFittedError
            Before `fit`.
        ValueError
            For X with another number of features than in fit, other feature
            names, negative counts, NaN or infinity.
        """
        self._check_fitted()
        counts = self._counts_of(X, "LDA.transform")
        return self._infer(counts)

    def fit_transform(self, X: Any, y: object = None) -> npt.NDArray[np.float64]:
        """Fit the model on X, then return ``transform(X)``.

        The averaged estimate of the training chain stays available as
        `doc_topic_`; the result here is inferred, as `transform` infers it,
        so that ``fit(X).transform(X)`` and ``fit_transform(X)`` agree.

        Parameters
        ----------
        X : {array-like, sparse matrix, DataFrame, korrin.Corpus} of shape (n_rows, n_features)
            Word counts, as for `fit`.
        y : None
            Ignored.

        Returns
        -------
        doc_topic : ndarray of shape (n_rows, n_components)
            float64 topic mixtures; each row sums to 1.
        """
        return self.fit(X).transform(X)

    def score(self, X: Any, y: object = None) -> float:
        """Log-likelihood of X under the model.

        With ``theta = transform(X)`` and ``phi = components_``, the sum over
        the entries of X of ``count * log(theta[d] @ phi[:, w])``. The entries are scored in bounded chunks, so the
        memory used does not grow with the size of X.

        Parameters
        ----------
        X : {array-like, sparse matrix, DataFrame, korrin.Corpus} of shape (n_rows, n_features_in_)
            Word counts, as for `transform`.
        y : None
            Ignored.

        Returns
        -------
        score : float
            The log-likelihood (0.0 when X holds no token).

        See Also
        --------
        korrin.metrics.heldout_log_likelihood : Document completion.

        Notes
        -----
        Every token scored here also informed the mixture it is scored with,
        so the score favours models with more topics, which fit each
        document's own words more closely. To compare models on documents
        they were not trained on, use
        ``korrin.metrics.heldout_log_likelihood(lda, X_test)``: it infers
        each document's mixture from half of its tokens and scores the other
        half, per token.
        """
        self._check_fitted()
        counts = self._counts_of(X, "LDA.score")
        return self._log_likelihood(counts)[0]

    def perplexity(self, X: Any) -> float:
        """Perplexity of X: ``exp(-score(X) / number of tokens in X)``.

        Parameters
        ----------
        X : {array-like, sparse matrix, DataFrame, korrin.Corpus} of shape (n_rows, n_features_in_)
            Word counts, as for `transform`.

        Returns
        -------
        perplexity : float
            Lower is better.

        Raises
        ------
        ValueError
            If X holds no token.
        """
        self._check_fitted()
        counts = self._counts_of(X, "LDA.perplexity")
        log_likelihood, tokens = self._log_likelihood(counts)
        if tokens == 0:
            raise ValueError("X holds no tokens: the perplexity is undefined")
        return math.exp(-log_likelihood / tokens)

    def get_feature_names_out(self, input_features: Any = None) -> npt.NDArray[np.object_]:
        """Names of the output columns: ``"lda0"``, ``"lda1"``, ...

        Parameters
        ----------
        input_features : array-like of str or None, default=None
            Only checked against the feature names seen in fit.

        Returns
        -------
        feature_names_out : ndarray of str objects, shape (n_components,)
        """
        self._check_fitted()
        if input_features is not None:
            given = np.asarray(input_features, dtype=object)
            known = getattr(self, "feature_names_in_", None)
            if known is not None and not (
                len(known) == len(given) and bool(np.all(known == given))
            ):
                raise ValueError("input_features is not equal to feature_names_in_")
            if known is None and len(given) != self.n_features_in_:
                raise ValueError(
                    f"input_features should have length equal to number of features "
                    f"({self.n_features_in_}), got {len(given)}"
                )
        prefix = type(self).__name__.lower()
        k = self.model_.num_topics
        return np.asarray([f"{prefix}{i}" for i in range(k)], dtype=object)

    def digest(self) -> str:
        """A fingerprint of the fitted model: SHA-256 of its bytes, in hex.

        Two estimators have the same digest exactly when their models are
        the same bit for bit: the topic-word and document-topic estimates,
        the priors, the vocabulary and the document names, in the bytes of
        a compact model file (``save(..., compact=True)``). Comparing digests
        tells whether two fits, a save and a load (full or compact), or a
        fit in one process and on a cluster gave the same model.

        Returns
        -------
        digest : str
            64 hexadecimal digits.

        Raises
        ------
        NotFittedError
            Before `fit`.

        Examples
        --------
        >>> import numpy as np
        >>> import korrin
        >>> X = np.array([[3, 0, 1, 0], [0, 2, 0, 3], [2, 0, 2, 0], [0, 3, 0, 1]])
        >>> a = korrin.LDA(n_components=2, max_iter=20, random_state=0).fit(X)
        >>> b = korrin.LDA(n_components=2, max_iter=20, random_state=0).fit(X)
        >>> a.digest() == b.digest(), len(a.digest())
        (True, 64)
        """
        self._check_fitted()
        return hashlib.sha256(self.model_._to_bytes(compact=True)).hexdigest()

    def top_words(
        self, n: int = 10, *, feature_names: npt.ArrayLike | None = None
    ) -> list[list[str]]:
        """The `n` most probable words of each topic.

        Parameters
        ----------
        n : int, default=10
            Words per topic.
        feature_names : array-like of str, optional
            Names of the ``n_features_in_`` columns, used instead of the
            fitted vocabulary: for instance
            ``vectorizer.get_feature_names_out()`` when the estimator was
            fitted on the vectorizer's matrix.

        Returns
        -------
        words : list of list of str
            One list per topic, most probable first (equal probabilities in
            column order). Without `feature_names`, the fitted vocabulary's
            words, or feature indices as strings (``"0"``, ``"1"``, ...)
            when the features have no names.
        """
        self._check_fitted()
        if feature_names is None:
            return self.model_.top_words(n)
        names = np.asarray(feature_names, dtype=object).ravel()
        if names.shape[0] != self.n_features_in_:
            raise ValueError(
                f"feature_names has {names.shape[0]} entries, but the estimator was "
                f"fitted on {self.n_features_in_} features"
            )
        count = operator.index(n)
        if count < 0:
            raise ValueError(f"n must be >= 0, got {count}")
        # A stable sort of the negated probabilities ranks ties by column,
        # as the model's own top_words does.
        order = np.argsort(-self.components_, axis=1, kind="stable")[:, :count]
        return [[str(names[j]) for j in row] for row in order]

    # ------------------------------------------------------------------
    # Saving

    def save(self, path: str | os.PathLike[str], *, compact: bool = False) -> None:
        """Save the fitted estimator to a file (read it back with ``korrin.load``).

        The file holds the estimator's parameters and fitted extras as a
        small JSON header and the model's own file format; it contains no
        pickle. The file is replaced atomically: a failed save leaves an
        existing file as it was.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write.
        compact : bool, default=False
            Leave out what only the training log-likelihood needs (see
            ``TopicModel.save``); `transform`, `score` and every fitted
            attribute are unchanged after loading.
        """
        self._check_fitted()
        save_estimator(self, path, compact=compact)

    def __getstate__(self) -> dict[str, Any]:
        state = dict(super().__getstate__())
        for name in DERIVED:
            state.pop(name, None)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        super().__setstate__(state)
        if "model_" in state:
            self.__dict__.update(
                model_arrays(
                    self.model_,
                    self._n_rows,
                    self._empty_rows,
                    "feature_names_in_" in state,
                )
            )

    # ------------------------------------------------------------------
    # scikit-learn protocol

    def __sklearn_is_fitted__(self) -> bool:
        return "model_" in self.__dict__

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        tags.input_tags.positive_only = True
        tags.transformer_tags.preserves_dtype = ["float64"]
        return tags

    # ------------------------------------------------------------------
    # Helpers

    model_: TopicModel
    components_: npt.NDArray[np.float64]
    doc_topic_: npt.NDArray[np.float64]
    alpha_: npt.NDArray[np.float64]
    beta_: float
    vocabulary_: list[str] | None
    feature_names_in_: npt.NDArray[np.object_]
    seed_: int
    n_iter_: int
    n_features_in_: int
    _n_rows: int
    _empty_rows: npt.NDArray[np.int64]

    def _check_fitted(self) -> None:
        if not self.__sklearn_is_fitted__():
            raise NotFittedError(
                f"This {type(self).__name__} instance is not fitted yet. Call 'fit' with "
                "appropriate arguments before using this estimator."
            )

    def _counts_of(self, X: Any, caller: str) -> CsrCounts:
        """X as canonical CSR over the fitted features, checked against fit."""
        name = type(self).__name__
        if type(X) is Corpus:
            return corpus_counts(X, self.model_)
        # Names first: columns renamed or reordered are the clearer message.
        feature_name_problem(getattr(self, "feature_names_in_", None), feature_names_of(X), name)
        counts = check_counts(X, caller=caller, estimator=name)
        if counts.n_features != self.n_features_in_:
            raise ValueError(
                f"X has {counts.n_features} features, but {name} is expecting "
                f"{self.n_features_in_} features as input."
            )
        return counts

    def _infer(self, counts: CsrCounts) -> npt.NDArray[np.float64]:
        name = type(self).__name__
        infer_iter = check_int(name, "infer_iter", self.infer_iter, 0)
        num_threads = threads(name, self.n_jobs)
        # The fast per-document sampler: the same conditional per token as
        # TopicModel.infer's step, drawn in O(topics of the document) plus a
        # table look-up instead of a walk over every topic, on `num_threads`
        # threads; a row's result depends on the row, the model and seed_ only.
        view = self.model_._infer_csr_fast(*counts.buffers(), infer_iter, self.seed_,
                                           num_threads=num_threads)
        return np.asarray(view)

    def _log_likelihood(self, counts: CsrCounts) -> tuple[float, int]:
        """(log-likelihood, number of tokens) of canonical CSR counts."""
        theta = self._infer(counts)
        indptr, indices, tokens = integer_counts(counts)
        word_topic = np.asarray(self.model_._word_topic_view())
        k = word_topic.shape[1]
        chunk = max(1, _SCORE_CHUNK // k)
        total = 0.0
        for start in range(0, len(indices), chunk):
            stop = min(start + chunk, len(indices))
            positions = np.arange(start, stop, dtype=np.int64)
            rows = np.searchsorted(indptr, positions, side="right") - 1
            probability = np.einsum("ij,ij->i", theta[rows], word_topic[indices[start:stop]])
            total += float(np.dot(tokens[start:stop], np.log(probability)))
        return total, int(tokens.sum())



def load(path: str | os.PathLike[str]) -> LDA:
    """Read an estimator written by ``LDA.save``; see ``korrin.load``."""
    params, state = load_estimator(path)
    # Files written before the blocked sampler became the default and
    # without a sampler were fitted by the sequential one.
    params.setdefault("sampler", "sequential")
    estimator = LDA(**params)
    estimator.__dict__.update(state)
    return estimator
