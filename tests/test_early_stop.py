"""Early stop of the main sweeps on the log-likelihood trace: where it stops,
that the stopped model is the model of that many sweeps, the same stop for
any thread count and with or without a progress display, and the refusals."""

import numpy as np
import pytest

import _korrin
import korrin


def topic_counts():
    """80 rows drawn from 4 sparse topics: the trace flattens within a few hundred sweeps."""
    rng = np.random.default_rng(0)
    topics = rng.dirichlet(np.full(60, 0.1), 4)
    X = np.zeros((80, 60), dtype=np.int64)
    for row in X:
        words = rng.choice(60, size=40, p=rng.dirichlet(np.full(4, 0.3)) @ topics)
        np.add.at(row, words, 1)
    return X


X = topic_counts()
BASE = dict(n_components=4, max_iter=1000, burn_in=100, num_samples=2, sample_interval=5,
            random_state=1)


def same_model(a, b):
    np.testing.assert_array_equal(a.components_, b.components_)
    np.testing.assert_array_equal(a.doc_topic_, b.doc_topic_)
    np.testing.assert_array_equal(a.alpha_, b.alpha_)
    assert a.beta_ == b.beta_


@pytest.mark.parametrize("sampler", ["sequential", "parallel", "blocked"])
def test_a_stopped_fit_is_the_fit_of_the_sweeps_it_ran(sampler):
    stopped = korrin.LDA(sampler=sampler, early_stop=0.01, early_stop_window=2, **BASE).fit(X)
    # The stop falls on a checkpoint past burn-in, after `window` of them.
    assert 200 <= stopped.n_iter_ < 1000 and stopped.n_iter_ % 50 == 0
    trace = stopped.log_likelihood_trace_
    assert trace["sweep"].tolist() == list(range(50, stopped.n_iter_ + 1, 50))
    assert np.all(np.isfinite(trace["ll_per_token"])) and np.all(trace["ll_per_token"] < 0)
    plain = korrin.LDA(sampler=sampler, **dict(BASE, max_iter=stopped.n_iter_)).fit(X)
    assert plain.n_iter_ == stopped.n_iter_
    assert not hasattr(plain, "log_likelihood_trace_")  # not computed without early stop
    same_model(stopped, plain)
    # Shown or not, the run stops at the same sweep with the same bits.
    shown = korrin.LDA(sampler=sampler, early_stop=0.01, early_stop_window=2, verbose=True,
                       **BASE).fit(X)
    assert shown.n_iter_ == stopped.n_iter_
    np.testing.assert_array_equal(shown.log_likelihood_trace_, trace)
    same_model(shown, stopped)


@pytest.mark.parametrize("sampler", ["parallel", "blocked"])
def test_the_threaded_stop_does_not_depend_on_the_threads(sampler):
    fits = [korrin.LDA(sampler=sampler, n_jobs=n, early_stop=0.003, early_stop_window=2,
                       **BASE).fit(X) for n in (1, 2, 3)]
    assert fits[0].n_iter_ < 1000
    for fit in fits[1:]:
        assert fit.n_iter_ == fits[0].n_iter_
        same_model(fit, fits[0])


@pytest.mark.parametrize("tolerance, window, runs_all", [
    (None, 3, True),      # off by default: the schedule's sweeps, whatever the trace
    (1e-9, 1, True),      # never quiet enough
    (0.5, 50, True),      # a window longer than the run
    (0.5, 1, False),
])
def test_when_the_main_sweeps_run_in_full(tolerance, window, runs_all):
    lda = korrin.LDA(early_stop=tolerance, early_stop_window=window,
                     **dict(BASE, max_iter=400)).fit(X)
    assert (lda.n_iter_ == 400) == runs_all
    if not runs_all:  # quiet at once: the first checkpoint past burn-in
        assert lda.n_iter_ == 150


@pytest.mark.parametrize("params, message", [
    (dict(early_stop=0.0), "'early_stop' parameter of LDA must be None or a float in the range "
                           r"\(0.0, 1.0\). Got 0.0 instead."),
    (dict(early_stop=1.0), "Got 1.0 instead"),
    (dict(early_stop=float("nan")), "Got nan instead"),
    (dict(early_stop=True), "Got True instead"),
    (dict(early_stop="0.01"), "Got '0.01' instead"),
    (dict(early_stop=0.01, early_stop_window=0),
     r"'early_stop_window' parameter of LDA must be an int in the range \[1, 2\*\*64\)"),
])
def test_refusals(params, message):
    with pytest.raises(ValueError, match=message):
        korrin.LDA(**params).fit(X)


def test_the_native_trainers_refuse_bad_settings():
    corpus = korrin.Corpus.from_strings(["apple banana cherry", "banana cherry date"])
    with pytest.raises(ValueError, match="^early_stop_window must be >= 1$"):
        _korrin._train(corpus, early_stop_tolerance=0.1, early_stop_window=0)
    with pytest.raises(ValueError, match="^early_stop_tolerance must be a finite number >= 0, got -1$"):
        _korrin._train_parallel(corpus, early_stop_tolerance=-1.0)


def test_saved_and_loaded_with_its_settings_and_sweeps(tmp_path):
    lda = korrin.LDA(early_stop=0.01, early_stop_window=2, **BASE).fit(X)
    lda.save(tmp_path / "stopped.klda")
    loaded = korrin.load(tmp_path / "stopped.klda")
    assert loaded.get_params() == lda.get_params()
    assert loaded.n_iter_ == lda.n_iter_ < 1000
