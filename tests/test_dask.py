"""korrin.dask on a LocalCluster of two worker processes: fits equal the
one-process parallel fit byte for byte whatever the partitioning, the
progress shows the same log-likelihoods, transform equals the one-machine
transform row for row, from_texts equals Corpus.from_strings, and a worker
killed mid-fit gives the same model or a ChainLostError."""
import os
import signal
import threading

import numpy as np
import pytest
import scipy.sparse as sp

import _korrin
import korrin
import korrin.stopwords
import korrin.dask as kd
import korrin._progress
from korrin import Corpus

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")
db = pytest.importorskip("dask.bag")

# Few sweeps, with the priors re-estimated three times and two samples.
PARAMS = dict(n_components=4, max_iter=12, burn_in=2, optimize_interval=3, num_samples=2,
              sample_interval=2, random_state=11)


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def counts_matrix():
    """40 rows over 30 words with two topics' worth of structure and 3 empty rows."""
    rng = np.random.default_rng(5)
    X = np.zeros((40, 30), dtype=np.int64)
    for r in range(40):
        words = rng.integers(0, 15, 8) + (15 if r % 2 else 0)
        np.add.at(X[r], words, 1)
    X[[3, 17, 38]] = 0
    return X


X = counts_matrix()


@pytest.fixture(scope="module")
def one_process():
    return korrin.LDA(sampler="parallel", **PARAMS).fit(X)


def model_bytes(lda):
    return lda.model_._to_bytes()


def dense_chunks(rows):
    return da.from_array(X, chunks=(rows, (X.shape[1],)))


def sparse_chunks(rows):
    return da.from_array(sp.csr_matrix(X), chunks=(rows, (X.shape[1],)), asarray=False,
                         fancy=False)


def bag_of_rows(npartitions):
    return db.from_sequence(list(X), npartitions=npartitions)


INPUTS = {
    "1 partition": lambda: dense_chunks((40,)),
    "2 partitions": lambda: dense_chunks((20, 20)),
    "3 uneven partitions": lambda: dense_chunks((1, 30, 9)),
    "7 partitions, one empty": lambda: dense_chunks((5, 6, 0, 7, 8, 9, 5)),
    "sparse blocks": lambda: sparse_chunks((12, 12, 16)),
    "bag of rows": lambda: bag_of_rows(3),
}


@pytest.mark.parametrize("make", INPUTS.values(), ids=INPUTS.keys())
def test_fit_equals_the_one_process_parallel_fit(client, one_process, make):
    lda = kd.LDA(**PARAMS).fit(make())
    assert model_bytes(lda) == model_bytes(one_process)
    # The estimator's arrays too, empty rows in their places.
    np.testing.assert_array_equal(lda.doc_topic_, one_process.doc_topic_)
    np.testing.assert_array_equal(lda.components_, one_process.components_)
    assert lda.n_features_in_ == one_process.n_features_in_
    assert lda.seed_ == one_process.seed_


def test_early_stop_stops_at_the_one_process_sweep(client):
    # On this trace the tolerance 0.01 decides at sweep 650 of 1000.
    params = dict(PARAMS, max_iter=1000, burn_in=0, optimize_interval=50, early_stop=0.01,
                  early_stop_window=2)
    local = korrin.LDA(sampler="parallel", **params).fit(X)
    lda = kd.LDA(**params).fit(dense_chunks((1, 30, 9)))
    assert lda.n_iter_ == local.n_iter_ == 650
    assert model_bytes(lda) == model_bytes(local)
    # The trace the stop was decided on is the one-process trace.
    np.testing.assert_array_equal(lda.log_likelihood_trace_, local.log_likelihood_trace_)


def test_a_different_seed_gives_a_different_model(client, one_process):
    lda = kd.LDA(**dict(PARAMS, random_state=12)).fit(dense_chunks((20, 20)))
    assert model_bytes(lda) != model_bytes(one_process)


class Recorder:
    """Stands in for the progress bar; keeps every call."""

    calls = []

    def __init__(self, desc):
        self.calls = Recorder.calls

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None

    def __call__(self, sweep, total, ll_per_token):
        self.calls.append((sweep, total, ll_per_token))


def test_progress_reports_the_same_sweeps_and_log_likelihoods(client, monkeypatch):
    # One display serves both estimators.
    monkeypatch.setattr(korrin._progress, "SweepProgress", Recorder)
    # The log-likelihood comes with the 50th main sweep.
    params = dict(PARAMS, max_iter=50, optimize_interval=10, num_samples=1, sample_interval=1)
    Recorder.calls = []
    korrin.LDA(sampler="parallel", verbose=True, **params).fit(X)
    want = list(Recorder.calls)
    Recorder.calls = []
    kd.LDA(verbose=True, **params).fit(dense_chunks((13, 14, 13)))
    assert Recorder.calls == want
    assert [c[2] for c in want if c[2] is not None]  # the 50th sweep's log-likelihood


def test_transform_of_dask_arrays_and_bags_equals_the_local_transform(client, one_process):
    lda = kd.LDA(**PARAMS).fit(dense_chunks((20, 20)))
    want = one_process.transform(X)
    got = lda.transform(dense_chunks((7, 0, 33)))
    assert isinstance(got, da.Array)
    np.testing.assert_array_equal(got.compute(), want)
    np.testing.assert_array_equal(lda.transform(sparse_chunks((25, 15))).compute(), want)
    rows = lda.transform(bag_of_rows(4)).compute()
    np.testing.assert_array_equal(np.vstack(rows), want)


def test_transform_of_a_dask_dataframe_equals_the_local_transform(client):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    frame = pd.DataFrame(X, columns=[f"w{j}" for j in range(X.shape[1])])
    named = korrin.LDA(sampler="parallel", **PARAMS).fit(frame)
    out = kd.LDA(**PARAMS).fit(frame).transform(dd.from_pandas(frame, npartitions=3))
    np.testing.assert_array_equal(out.compute().to_numpy(), named.transform(frame))
    assert list(out.columns) == ["lda0", "lda1", "lda2", "lda3"]


TEXTS = ["the cat sat on the mat", "the dog sat", "", "a cat and a dog",
         "the the the", "mat mat cat dog", "nothing here but words", "dog dog dog cat",
         "sat on a mat", "a b c"]
TEXT_OPTIONS = {
    "defaults": {},
    "stopwords": dict(stopwords=["the", "a"]),
    "pruned": dict(min_doc_freq=2, max_doc_fraction=0.5),
    "fraction rounded up": dict(max_doc_fraction=0.15),
    "regex": dict(token_regex=r"\w+", min_doc_freq=2),
}


def corpus_bytes(corpus):
    return corpus.__reduce__()[1][0]


@pytest.mark.parametrize("options", TEXT_OPTIONS.values(), ids=TEXT_OPTIONS.keys())
@pytest.mark.parametrize("npartitions", [1, 3, 10])
def test_from_texts_equals_from_strings(client, options, npartitions):
    want = Corpus.from_strings(TEXTS, **options)
    built = kd.from_texts(db.from_sequence(TEXTS, npartitions=npartitions), **options)
    assert built.vocabulary == want.vocabulary
    assert built.num_docs == want.num_docs
    assert corpus_bytes(built.gather()) == corpus_bytes(want)


def test_from_texts_with_phrases_is_the_same_for_any_partitioning(client):
    rng = np.random.default_rng(8)
    pieces = ["new york", "machine learning", "bank of america", "state of the art",
              "the", "of", "cat", "dog", "stock", "market", "city", "in"]
    texts = [" ".join(rng.choice(pieces, size=rng.integers(0, 14))) for _ in range(90)]
    phrases = korrin.Phrases(min_count=2, threshold=0.5, connector_words="english",
                             max_length=3)
    vectorizer = korrin.TextVectorizer(stop_words="english", min_df=2, phrases=phrases)
    vectorizer.fit(texts)
    stop = korrin.stopwords.english()
    joined = ["\x00".join(doc) for doc in
              vectorizer.phrases_._apply(_korrin._tokenize_texts(texts), stop)]
    want = Corpus.from_strings(joined, stopwords=stop, min_doc_freq=2, token_regex="[^\\x00]+")
    assert want.vocabulary == list(vectorizer.get_feature_names_out())
    assert {"new_york", "bank_of_america", "state_of_the_art"} <= set(want.vocabulary)
    for npartitions in (1, 4, 9):
        built = kd.from_texts(db.from_sequence(texts, npartitions=npartitions), stopwords=stop,
                              min_doc_freq=2, phrases=phrases)
        assert list(built.phrases_.phrases_.items()) == list(vectorizer.phrases_.phrases_.items())
        assert built.vocabulary == want.vocabulary
        assert corpus_bytes(built.gather()) == corpus_bytes(want)


def test_from_texts_takes_a_series_and_fits_as_the_gathered_corpus(client):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    words = ["ant", "bee", "cat", "dog", "eel", "fox", "gnu", "hen"]
    texts = [f"{w} {v} {w}" for w, v in zip(words * 5, words[::-1] * 5)]
    series = dd.from_pandas(pd.Series(texts), npartitions=4)
    built = kd.from_texts(series)
    want = Corpus.from_strings(texts)
    assert corpus_bytes(built.gather()) == corpus_bytes(want)
    params = dict(PARAMS, n_components=3, max_iter=12)
    got = kd.LDA(**params).fit(built)
    assert model_bytes(got) == model_bytes(korrin.LDA(sampler="parallel", **params).fit(want))


@pytest.mark.parametrize("missing", [None, float("nan"), "pd.NA"])
def test_from_texts_refuses_what_is_not_text_as_from_strings_does(client, missing):
    pd = pytest.importorskip("pandas")
    texts = ["ant bee", pd.NA if missing == "pd.NA" else missing, "bee cat"]
    with pytest.raises(TypeError):
        Corpus.from_strings(texts)
    with pytest.raises(TypeError):  # not the words "none", "nan", "na"
        kd.from_texts(db.from_sequence(texts, npartitions=2))


def test_fit_on_a_bag_of_texts_says_to_count_them_first(client):
    with pytest.raises(TypeError, match="count the words of texts first"):
        kd.LDA(**PARAMS).fit(db.from_sequence(["ant bee", "bee cat"], npartitions=1))


REFUSALS = {
    "sequential sampler": (dict(sampler="sequential"), lambda: dense_chunks((20, 20)),
                           "must be 'parallel'"),
    "no tokens": ({}, lambda: da.zeros((6, 4), chunks=(3, 4), dtype=np.int64),
                  "X holds no tokens"),
    "negative counts": ({}, lambda: da.from_array(-X, chunks=(20, 30)),
                        "Negative values in data passed to LDA.fit"),
    "weights, not counts": ({}, lambda: da.from_array(X / 4, chunks=(20, 30)),
                            r"LDA.fit needs word counts \(whole numbers\)"),
    "bad prior": (dict(topic_word_prior=0.0), lambda: dense_chunks((40,)),
                  "topic_word_prior"),
    "prior times vocabulary": (dict(topic_word_prior=1e300), lambda: dense_chunks((40,)),
                               "topic_word_prior times the number of features"),
}


@pytest.mark.parametrize("changes, make, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals_match_the_estimator(client, changes, make, message):
    lda = kd.LDA(**dict(PARAMS, **changes))
    with pytest.raises(ValueError, match=message):
        lda.fit(make())
    assert not hasattr(lda, "model_")


def test_ctrl_c_stops_the_fit_and_leaves_the_cluster_usable(client, one_process, monkeypatch):
    class InterruptAtSweep(Recorder):
        def __call__(self, sweep, total, ll_per_token):
            if sweep == 3:
                raise KeyboardInterrupt

    monkeypatch.setattr(korrin._progress, "SweepProgress", InterruptAtSweep)
    lda = kd.LDA(verbose=True, **PARAMS)
    with pytest.raises(KeyboardInterrupt):
        lda.fit(dense_chunks((20, 20)))
    assert not hasattr(lda, "model_")
    # The cancelled work leaves nothing behind that changes the next fit.
    monkeypatch.setattr(korrin._progress, "SweepProgress", Recorder)
    assert model_bytes(lda.fit(dense_chunks((20, 20)))) == model_bytes(one_process)


def test_a_worker_killed_mid_fit_gives_the_same_model_or_a_clear_error(client, one_process,
                                                                       monkeypatch):
    pids = list(client.run(os.getpid).values())

    class KillAtSweep(Recorder):
        def __call__(self, sweep, total, ll_per_token):
            if sweep == 4:
                os.kill(pids[0], signal.SIGKILL)

    monkeypatch.setattr(korrin._progress, "SweepProgress", KillAtSweep)
    lda = kd.LDA(verbose=True, **PARAMS)
    outcome: dict = {}

    def fit():
        try:
            lda.fit(dense_chunks((10, 10, 10, 10)))
        except BaseException as error:  # reported below
            outcome["error"] = error

    # A daemon thread, so that a fit that never returns fails this test
    # instead of hanging the run (an executor would be joined at exit).
    thread = threading.Thread(target=fit, daemon=True)
    thread.start()
    thread.join(120)
    assert not thread.is_alive(), "the fit neither ended nor failed within 120 s of a lost worker"
    if "error" in outcome:
        assert isinstance(outcome["error"], kd.ChainLostError), outcome["error"]
        assert not hasattr(lda, "model_")
        return
    assert model_bytes(lda) == model_bytes(one_process)
