"""korrin.vis: pyLDAvis's inputs from every form of documents, the distance
map's geometry, and the HTML report: self-contained, its numbers those of
korrin.metrics, and in a real headless browser the topics render and the
lambda slider reorders the words."""

import html.parser
import json
import re
import shutil
import subprocess

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.spatial.distance import jensenshannon, pdist, squareform

import korrin
from korrin import metrics, vis
from korrin.vis import _classical_mds, _jensen_shannon

TOPIC_WORDS = {
    "pets": "cat dog mouse leash kitten puppy collar vet fur paw",
    "money": "stock bond market price trader profit bank loan share fund",
    "sky": "rain cloud storm wind snow sun thunder fog frost breeze",
}
# Words every topic uses: likely in each topic, but no more than overall.
COMMON = "day time year people thing way".split()


def make_texts(seed=0, n_docs=90):
    rng = np.random.default_rng(seed)
    texts = []
    for d in range(n_docs):
        words = TOPIC_WORDS[list(TOPIC_WORDS)[d % 3]].split()
        weights = 1.0 / np.arange(1, len(words) + 1)
        own = rng.choice(words, size=18, p=weights / weights.sum())
        shared = rng.choice(COMMON, size=8)
        tokens = list(own) + list(shared)
        rng.shuffle(tokens)
        texts.append(" ".join(tokens))
    return texts


TEXTS = make_texts()


@pytest.fixture(scope="module")
def fitted():
    corpus = korrin.Corpus.from_strings(TEXTS)
    lda = korrin.LDA(n_components=3, max_iter=150, burn_in=50, random_state=0).fit(corpus)
    return lda, corpus


def document_forms(corpus):
    return {"corpus": corpus, "texts": TEXTS, "tokens": [t.split() for t in TEXTS],
            "count matrix": korrin.to_csr(corpus)}


def test_pyldavis_data_is_the_models_and_the_documents_counts(fitted):
    lda, corpus = fitted
    counts = korrin.to_csr(corpus, return_frequencies=True)
    expected = {
        "topic_term_dists": lda.components_,
        "doc_topic_dists": lda.transform(corpus),
        "doc_lengths": np.asarray(counts.matrix.sum(axis=1)).ravel(),
        "vocab": np.asarray(corpus.vocabulary, dtype=object),
        "term_frequency": counts.word_counts,
    }
    for name, documents in document_forms(corpus).items():
        data = vis.pyldavis_data(lda, documents)
        assert sorted(data) == sorted(expected), name
        for key, value in expected.items():
            np.testing.assert_array_equal(data[key], value, err_msg=f"{name}: {key}")
        assert data["doc_lengths"].dtype == data["term_frequency"].dtype == np.int64


def test_pyldavis_data_of_a_topic_model_and_of_a_vocabulary_given_apart(fitted):
    lda, corpus = fitted
    model_data = vis.pyldavis_data(lda.model_, TEXTS)
    np.testing.assert_array_equal(model_data["topic_term_dists"], lda.components_)
    np.testing.assert_allclose(model_data["doc_topic_dists"].sum(axis=1), 1.0, rtol=1e-12)
    # An estimator fitted on a bare matrix takes its words from the vectorizer.
    vectorizer = korrin.TextVectorizer()
    X = vectorizer.fit_transform(TEXTS)
    nameless = korrin.LDA(n_components=3, max_iter=50, random_state=0).fit(X)
    data = vis.pyldavis_data(nameless, TEXTS, vocabulary=vectorizer.get_feature_names_out())
    np.testing.assert_array_equal(data["doc_topic_dists"], nameless.transform(X))
    np.testing.assert_array_equal(data["term_frequency"], np.asarray(X.sum(axis=0)).ravel())
    with pytest.raises(ValueError, match="pass vocabulary="):
        vis.pyldavis_data(nameless, TEXTS)


def test_pyldavis_prepares_the_data(fitted):
    pyLDAvis = pytest.importorskip(
        "pyLDAvis", reason="pyLDAvis is not installable with this NumPy and pandas")
    lda, corpus = fitted
    prepared = pyLDAvis.prepare(**vis.pyldavis_data(lda, corpus), sort_topics=False, n_jobs=1)
    assert prepared.topic_coordinates.shape[0] == 3
    # Its topic frequencies are the documents' tokens per topic.
    data = vis.pyldavis_data(lda, corpus)
    share = data["doc_topic_dists"].T @ data["doc_lengths"] / data["doc_lengths"].sum()
    np.testing.assert_allclose(prepared.topic_coordinates.sort_index()["Freq"] / 100, share,
                               rtol=1e-9)


def test_jensen_shannon_divergences_are_scipys_squared_distances():
    rng = np.random.default_rng(0)
    p = rng.dirichlet(np.full(12, 0.3), size=5)
    p[0, :6] = 0.0  # zeros on one side only
    p[0] /= p[0].sum()
    expected = squareform(pdist(p, metric=lambda a, b: jensenshannon(a, b) ** 2))
    np.testing.assert_allclose(_jensen_shannon(p), expected, rtol=1e-10, atol=1e-15)
    disjoint = np.array([[0.5, 0.5, 0.0, 0.0], [0.0, 0.0, 0.5, 0.5]])
    assert _jensen_shannon(disjoint)[0, 1] == pytest.approx(np.log(2), rel=1e-15)


@pytest.mark.parametrize("points", [
    np.array([[0.0, 0.0], [3.0, 0.0], [0.0, 4.0], [3.0, 4.0], [1.0, 2.0]]),
    np.random.default_rng(1).normal(size=(8, 2)),
    np.array([[0.0, 0.0], [1.0, 0.0]]),
], ids=["rectangle", "random", "two points"])
def test_classical_scaling_recovers_a_planar_configuration(points):
    distances = squareform(pdist(points))
    placed = _classical_mds(distances)
    assert placed.shape == (len(points), 2)
    np.testing.assert_allclose(squareform(pdist(placed)), distances, atol=1e-9)


def report_data(page):
    found = re.search(r'<script type="application/json" id="korrin-data">(.*?)</script>',
                      page, re.S)
    return json.loads(found.group(1))


def expected_words(data, topic, lam, n=30):
    """The report's ranking computed here: relevance over every word that
    occurs, then probability, then vocabulary order."""
    phi = data["topic_term_dists"][topic]
    frequency = data["term_frequency"]
    seen = np.flatnonzero(frequency > 0)
    log_phi = np.log(phi[seen])
    log_lift = log_phi - np.log(frequency[seen] / frequency.sum())
    relevance = lam * log_phi + (1.0 - lam) * log_lift
    order = np.lexsort((seen, -log_phi, -relevance))[:n]
    return [str(data["vocab"][seen[i]]) for i in order]


@pytest.mark.parametrize("form", ["corpus", "texts", "tokens"])
def test_report_is_self_contained_and_shows_the_metrics(fitted, form, tmp_path):
    lda, corpus = fitted
    documents = document_forms(corpus)[form]
    path = vis.report(lda, documents, tmp_path / "report.html", title="Pets & <money>")
    page = path.read_text(encoding="utf-8")
    # Nothing is fetched: no external script, style, image or font.
    assert not re.search(r"""(src|href)\s*=|<link|@import|url\(""", page)
    assert "<title>Pets &amp; &lt;money&gt;</title>" in page
    data = report_data(page)
    topics = data["topics"]
    assert len(topics) == 3
    assert sum(t["prevalence"] for t in topics) == pytest.approx(1.0, rel=1e-12)
    scores = metrics.coherence(lda, documents if form != "corpus" else corpus, measure="c_v")
    np.testing.assert_array_equal([t["coherence"] for t in topics], scores)
    assert data["mean_coherence"] == pytest.approx(scores.mean(), rel=1e-15)
    # The page holds what the slider needs to rank words for any lambda.
    lda_data = vis.pyldavis_data(lda, corpus)
    for k, topic in enumerate(topics):
        words = {data["vocab"][i] for i in topic["words"]}
        for lam in (0.0, 0.6, 1.0):
            assert set(expected_words(lda_data, k, lam)) <= words
        assert len(topic["docs"]) == 3
        assert topic["top"] == lda.top_words(10)[k]


def test_report_refuses_a_count_matrix(fitted, tmp_path):
    lda, corpus = fitted
    with pytest.raises(TypeError, match="not a count matrix"):
        vis.report(lda, korrin.to_csr(corpus), tmp_path / "r.html")


# ----------------------------------------------------------------------
# In a headless browser


def browser():
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    pytest.skip("no headless browser: Debian's chromium (scripts/bootstrap.sh installs it) "
                "is not installed here")


class RenderedPage(html.parser.HTMLParser):
    """The words of the bar chart in order, and the map's circles and table rows."""

    def __init__(self):
        super().__init__()
        self.words, self.circles, self.rows, self.title = [], 0, 0, ""
        self._in_title = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        classes = (a.get("class") or "").split()
        if tag == "g" and "word" in classes:
            self.words.append(a["data-word"])
        self.circles += tag == "circle" and "topic-circle" in classes
        self.rows += tag == "tr" and "topic-row" in classes
        self._in_title = tag == "h2" and a.get("id") == "topic-title"

    def handle_data(self, data):
        if self._in_title:
            self.title += data

    def handle_endtag(self, tag):
        self._in_title = False


def render(path, fragment, profile):
    command = [browser(), "--headless", "--no-sandbox", "--disable-gpu",
               "--disable-dev-shm-usage", f"--user-data-dir={profile}", "--dump-dom",
               path.as_uri() + fragment]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    page = RenderedPage()
    page.feed(done.stdout)
    return page


def test_report_in_a_browser_renders_and_the_slider_reorders_words(fitted, tmp_path):
    lda, corpus = fitted
    path = vis.report(lda, TEXTS, tmp_path / "report.html")
    data = vis.pyldavis_data(lda, corpus)
    topic = 1
    by_probability = render(path, f"#topic={topic}&lambda=1", tmp_path / "profile")
    by_lift = render(path, f"#topic={topic}&lambda=0", tmp_path / "profile")
    for page in (by_probability, by_lift):
        assert page.circles == 3 and page.rows == 3
        assert page.title.startswith(f"Topic {topic} ")
    assert by_probability.words == expected_words(data, topic, 1.0)
    assert by_lift.words == expected_words(data, topic, 0.0)
    assert by_probability.words != by_lift.words
    # The shared everyday words lead by probability and fall back by lift.
    assert set(by_probability.words[:10]) & set(COMMON)
    assert not set(by_lift.words[:10]) & set(COMMON)
