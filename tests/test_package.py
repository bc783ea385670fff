"""The korrin package: what it exports, its version, to_csr, paths, the
estimator file (save/load), pickling and copying, and importing without the
optional dependencies."""

import ast
import contextlib
import copy
import doctest
import faulthandler
import importlib
import inspect
import os
import pathlib
import pickle
import struct
import subprocess
import sys
import textwrap
import time
import tomllib
import zlib

import joblib
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import _korrin
import korrin
from korrin import _persistence

ROOT = pathlib.Path(__file__).resolve().parents[1]
FAST = dict(n_components=3, max_iter=20, burn_in=4, optimize_interval=4, num_samples=2,
            sample_interval=2, infer_iter=15)
X = np.array([[2, 1, 0, 0, 1], [0, 0, 3, 1, 0], [0, 0, 0, 0, 0], [1, 2, 0, 0, 2],
              [0, 1, 2, 2, 0], [0, 0, 0, 0, 0]])
WORDS = ["apple", "banana", "cherry", "date", "egg"]


def test_reexports_are_the_native_objects():
    for name in ("Corpus", "TopicModel", "train"):
        assert getattr(korrin, name) is getattr(_korrin, name)
    assert sorted(korrin.__all__) == sorted([
        "Corpus", "CorpusCounts", "LDA", "Phrases", "TextVectorizer", "TopicModel",
        "__version__", "label_topics", "load", "load_stopwords", "to_csr", "train"])
    for name in korrin.__all__:
        assert hasattr(korrin, name)


@pytest.mark.parametrize("module", ["_counts", "_labels", "_lda", "_phrases", "_vectorizer",
                                    "stopwords"])
def test_docstring_examples_run(module):
    result = doctest.testmod(importlib.import_module(f"korrin.{module}"),
                             optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0


def package_imports():
    """(importer, imported module, name or None) for every import between korrin's
    modules, wherever it stands (module level, functions, TYPE_CHECKING blocks)."""
    root = pathlib.Path(korrin.__file__).parent
    packages, sources = set(), {}
    for path in root.rglob("*.py"):
        parts = ("korrin",) + path.relative_to(root).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
            packages.add(".".join(parts))
        sources[".".join(parts)] = path
    imports = []
    for module, path in sources.items():
        package = module if module in packages else module.rpartition(".")[0]
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                imports += [(module, a.name, None) for a in node.names if a.name in sources]
            elif isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    anchor = package.rsplit(".", node.level - 1)[0] if node.level > 1 else package
                    base = f"{anchor}.{base}" if base else anchor
                if base not in sources:
                    continue
                for alias in node.names:
                    if f"{base}.{alias.name}" in sources:
                        imports.append((module, f"{base}.{alias.name}", None))
                    else:
                        imports.append((module, base, alias.name))
    assert len(sources) > 10 and imports  # the walk saw the package
    return imports


def test_no_module_imports_another_ones_private_names():
    private = [(importer, f"{source}.{name}") for importer, source, name in package_imports()
               if name and name.startswith("_") and not name.startswith("__")]
    assert private == []


def test_the_package_has_no_import_cycle():
    graph = {}
    for importer, imported, _ in package_imports():
        if imported != importer:
            graph.setdefault(importer, set()).add(imported)
    # Depth-first search; a module met again while still on the path closes a cycle.
    state, path = {}, []

    def visit(module):
        state[module] = "open"
        path.append(module)
        for nxt in sorted(graph.get(module, ())):
            if state.get(nxt) == "open":
                raise AssertionError("import cycle: " + " -> ".join(path[path.index(nxt):] + [nxt]))
            if nxt not in state:
                visit(nxt)
        path.pop()
        state[module] = "done"

    for module in sorted(graph):
        if module not in state:
            visit(module)


def test_both_estimators_take_the_parameters_the_checks_and_the_file_know():
    import korrin.dask
    from korrin._params import PARAM_NAMES

    local = inspect.signature(korrin.LDA).parameters
    cluster = inspect.signature(korrin.dask.LDA).parameters
    assert tuple(local) == tuple(cluster) == PARAM_NAMES
    assert cluster["sampler"].default == "parallel"
    assert {n: p.default for n, p in local.items() if n != "sampler"} == {
        n: p.default for n, p in cluster.items() if n != "sampler"}


def test_version_is_the_projects():
    with open(ROOT / "pyproject.toml", "rb") as f:
        assert korrin.__version__ == tomllib.load(f)["project"]["version"]


def test_to_csr_gives_the_counts_and_frequencies():
    texts = ["the cat sat", "the cat and the dog", "dog"]
    corpus = korrin.Corpus.from_strings(texts)
    matrix = korrin.to_csr(corpus)
    assert isinstance(matrix, sp.csr_array) and matrix.dtype == np.int64
    assert matrix.shape == (corpus.num_docs, corpus.num_types) == (3, 5)
    dense = np.zeros((3, 5), dtype=np.int64)
    for d, text in enumerate(texts):
        for word in text.split():
            dense[d, corpus.vocabulary.index(word)] += 1
    assert np.array_equal(matrix.toarray(), dense)
    assert matrix.has_canonical_format
    counts = korrin.to_csr(corpus, return_frequencies=True)
    assert isinstance(counts, korrin.CorpusCounts)
    assert np.array_equal(counts.matrix.toarray(), dense)
    assert np.array_equal(counts.word_counts, dense.sum(axis=0))
    assert np.array_equal(counts.doc_freqs, (dense > 0).sum(axis=0))
    assert counts.word_counts.dtype == counts.doc_freqs.dtype == np.int64
    # The round trip through a count matrix gives the corpus back.
    again = korrin.Corpus.from_dtm(matrix.toarray().tolist(), corpus.vocabulary)
    assert np.array_equal(korrin.to_csr(again).toarray(), dense)
    with pytest.raises(TypeError, match="to_csr expects a korrin.Corpus, got ndarray"):
        korrin.to_csr(dense)


def fit_matrix():
    return korrin.LDA(**FAST, random_state=5).fit(sp.csr_array(X)), sp.csr_array(X)


def fit_frame():
    frame = pd.DataFrame(X, columns=WORDS)
    return korrin.LDA(**FAST, random_state=6, doc_topic_prior=0.3).fit(frame), frame


def fit_corpus():
    corpus = korrin.Corpus.from_strings(["apple banana apple", "cherry date", "egg apple date"])
    return korrin.LDA(**FAST, random_state=np.random.RandomState(1)).fit(corpus), corpus


def fit_parallel():
    lda = korrin.LDA(**FAST, random_state=8, sampler="parallel", n_jobs=2)
    return lda.fit(sp.csr_array(X)), sp.csr_array(X)


# Each makes (fitted estimator, input to transform).
ESTIMATORS = {"matrix with empty rows": fit_matrix, "named columns": fit_frame,
              "corpus, generator seed": fit_corpus, "parallel sampler": fit_parallel}


def saved_and_loaded(lda, tmp_path, path_type=str, **kwargs):
    path = tmp_path / "model.klda"
    lda.save(path_type(path), **kwargs)
    return korrin.load(path_type(path))


ROUND_TRIPS = {
    "save/load str": lambda lda, tmp: saved_and_loaded(lda, tmp, str),
    "save/load Path": lambda lda, tmp: saved_and_loaded(lda, tmp, pathlib.Path),
    "save/load compact": lambda lda, tmp: saved_and_loaded(lda, tmp, compact=True),
    "pickle": lambda lda, tmp: pickle.loads(pickle.dumps(lda, pickle.HIGHEST_PROTOCOL)),
    "pickle protocol 2": lambda lda, tmp: pickle.loads(pickle.dumps(lda, 2)),
    "deepcopy": lambda lda, tmp: copy.deepcopy(lda),
    "joblib": lambda lda, tmp: joblib.load(joblib.dump(lda, tmp / "lda.joblib")[0]),
}

FITTED = ["components_", "doc_topic_", "alpha_", "beta_", "n_features_in_", "vocabulary_",
          "n_iter_", "seed_"]


@pytest.mark.parametrize("fit", ESTIMATORS.values(), ids=ESTIMATORS.keys())
@pytest.mark.parametrize("round_trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_round_trip_keeps_every_bit(fit, round_trip, tmp_path):
    lda, Y = fit()
    copy_ = round_trip(lda, tmp_path)
    assert type(copy_) is korrin.LDA
    params, copied_params = lda.get_params(), copy_.get_params()
    if isinstance(params["random_state"], np.random.RandomState):
        del params["random_state"], copied_params["random_state"]  # see the next test
    assert params == copied_params
    for name in FITTED:
        a, b = getattr(lda, name), getattr(copy_, name)
        if isinstance(a, np.ndarray):
            assert a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b), name
        else:
            assert type(a) is type(b) and a == b, name
    assert hasattr(lda, "feature_names_in_") == hasattr(copy_, "feature_names_in_")
    if hasattr(lda, "feature_names_in_"):
        assert np.array_equal(lda.feature_names_in_, copy_.feature_names_in_)
        assert copy_.feature_names_in_.dtype == object
    # The copy's matrices are views of its own model, as after fit.
    assert np.shares_memory(copy_.components_, np.asarray(copy_.model_._word_topic_view()))
    assert copy_.model_._to_bytes(compact=True) == lda.model_._to_bytes(compact=True)
    if "compact" not in str(round_trip.__code__.co_consts):
        assert copy_.model_._to_bytes() == lda.model_._to_bytes()
    assert np.array_equal(lda.transform(Y), copy_.transform(Y))
    assert lda.score(Y) == copy_.score(Y)


def test_generator_random_state_is_saved_as_none(tmp_path):
    lda, _ = fit_corpus()
    loaded = saved_and_loaded(lda, tmp_path)
    assert loaded.random_state is None and loaded.seed_ == lda.seed_
    assert isinstance(pickle.loads(pickle.dumps(lda)).random_state, np.random.RandomState)


def test_pickle_does_not_store_the_matrices_twice():
    lda = korrin.LDA(n_components=20, max_iter=5, random_state=0).fit(
        np.random.default_rng(0).integers(0, 3, size=(300, 400)))
    payload = pickle.dumps(lda, pickle.HIGHEST_PROTOCOL)
    model_bytes = len(lda.model_._to_bytes())
    # components_ alone would add 400 * 20 * 8 = 64,000 bytes, doc_topic_ 48,000.
    assert len(payload) < model_bytes + 4000


@pytest.mark.parametrize("value", ["3", float("nan"), [1]], ids=["str", "nan", "list"])
def test_parameters_that_are_not_numbers_cannot_be_saved(value, tmp_path):
    lda, _ = fit_matrix()
    lda.set_params(doc_topic_prior=value)
    with pytest.raises(ValueError, match="cannot save parameter doc_topic_prior="):
        lda.save(tmp_path / "x")
    assert not os.listdir(tmp_path)


def test_unfitted_estimator_cannot_be_saved(tmp_path):
    with pytest.raises(korrin._compat.NotFittedError, match="not fitted yet"):
        korrin.LDA().save(tmp_path / "x")
    assert not os.listdir(tmp_path)


@pytest.fixture(scope="module")
def good_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("good") / "small.klda"
    korrin.LDA(n_components=2, max_iter=3, burn_in=0, num_samples=1, sample_interval=1,
               random_state=1).fit(np.array([[1, 2], [0, 0], [3, 0]])).save(path, compact=True)
    return path.read_bytes()


def _crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)
        table.append(c)
    return table


CRC32C_TABLE = _crc32c_table()


def crc32c(data):
    """CRC-32C (Castagnoli), written out here independently of the core."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc = CRC32C_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def with_crc32c(body):
    return body + struct.pack("<I", crc32c(body))


def with_crc(body):
    """The body and its checksum: zlib's CRC-32 in format 1, CRC-32C after."""
    major = struct.unpack_from("<H", body, 8)[0]
    crc = zlib.crc32(body) if major == 1 else crc32c(body)
    return body + struct.pack("<I", crc)


def reframed(blob, *, version=None, header=None):
    """The file with another version or header, lengths and checksum made right."""
    magic, major, minor, h_len, p_len = struct.unpack_from("<8sHHIQ", blob)
    old_header = blob[24:24 + h_len]
    payload = blob[24 + h_len:24 + h_len + p_len]
    major, minor = version or (major, minor)
    new_header = old_header if header is None else header
    return with_crc(struct.pack("<8sHHIQ", magic, major, minor, len(new_header), len(payload))
                    + new_header + payload)


def header_edit(blob, edit):
    import json
    h_len = struct.unpack_from("<I", blob, 12)[0]
    document = json.loads(blob[24:24 + h_len])
    edit(document)
    return reframed(blob, header=json.dumps(document).encode())


HOSTILE = {
    "empty file": (lambda b: b"", r"truncated korrin estimator file \(0 bytes\)"),
    "part of the magic": (lambda b: b[:5], r"truncated korrin estimator file \(5 bytes\)"),
    "a model file": (lambda b: None, r"^\S*bad.klda: this is a korrin model file \(TopicModel.save\), "
                     r"not an estimator file \(LDA.save\): read it with korrin.TopicModel.load$"),
    "PNG signature": (lambda b: b"\x89PNG\r\n\x1a\n" + b[8:], "not a korrin estimator file"),
    "text-mode mangled": (lambda b: b.replace(b"\r\n", b"\n", 1), "not a korrin estimator file"),
    "newer minor": (lambda b: reframed(b, version=(2, 1)), r"format 2\.1 \(offset 8\) is newer than this korrin reads \(up to 2\.0\)"),
    "newer major": (lambda b: reframed(b, version=(3, 0)), r"format 3\.0 \(offset 8\) is newer"),
    "older major": (lambda b: reframed(b, version=(0, 9)), r"unknown estimator file format 0\.9 \(offset 8\); this korrin reads 1\.0 and 2\.0"),
    "unknown minor of format 1": (lambda b: reframed(b, version=(1, 1)), r"unknown estimator file format 1\.1"),
    "format 1 with a CRC-32C": (lambda b: with_crc32c(b[:8] + b"\x01" + b[9:-4]), r"checksum mismatch \(the CRC-32 at"),
    "trailing bytes": (lambda b: b + b"\0", "bytes after the end"),
    "huge header length": (lambda b: b[:12] + struct.pack("<I", 2**31) + b[16:], "header length"),
    "huge payload length": (lambda b: b[:16] + struct.pack("<Q", 2**62) + b[24:], "truncated"),
    "header not JSON": (lambda b: reframed(b, header=b"{nope"), "not UTF-8 JSON"),
    "header not UTF-8": (lambda b: reframed(b, header=b"\xff\xfe"), "not UTF-8 JSON"),
    "header nested too deep": (lambda b: reframed(b, header=b"[" * 100000 + b"]" * 100000),
                               "not UTF-8 JSON"),
    "header not an object": (lambda b: reframed(b, header=b"[1, 2]"), "lacks 'params'"),
    "unknown parameter": (lambda b: header_edit(b, lambda d: d["params"].update(rm=1)), "unknown estimator parameters"),
    "parameter not a number": (lambda b: header_edit(b, lambda d: d["params"].update(max_iter="9")), "'max_iter' is not a number"),
    "fitted field missing": (lambda b: header_edit(b, lambda d: d["fitted"].pop("seed")), "incomplete"),
    "negative seed": (lambda b: header_edit(b, lambda d: d["fitted"].update(seed=-1)), "seed is not a non-negative"),
    "seed too large": (lambda b: header_edit(b, lambda d: d["fitted"].update(seed=2**64)), "seed is out of range"),
    "rows not counted": (lambda b: header_edit(b, lambda d: d["fitted"].update(n_rows=7)), "rows do not match"),
    "empty row out of range": (lambda b: header_edit(b, lambda d: d["fitted"].update(empty_rows=[3])), "empty_rows is not an increasing"),
    "features differ": (lambda b: header_edit(b, lambda d: d["fitted"].update(n_features_in=3)), "number of features differs"),
    "flag not boolean": (lambda b: header_edit(b, lambda d: d["fitted"].update(has_feature_names=1)), "not a boolean"),
}


@pytest.mark.parametrize("damage,message", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_files_are_refused(good_file, tmp_path, damage, message):
    path = tmp_path / "bad.klda"
    blob = damage(good_file)
    if blob is None:
        korrin.LDA(n_components=2, max_iter=2).fit(np.eye(3)).model_.save(path)
    else:
        path.write_bytes(blob)
    with pytest.raises(ValueError, match=message):
        korrin.load(path)


def test_every_truncation_and_every_flipped_byte_is_refused(good_file, tmp_path):
    path = tmp_path / "bad.klda"
    assert len(good_file) < 4000
    for end in range(len(good_file)):
        path.write_bytes(good_file[:end])
        with pytest.raises(ValueError, match="truncated|not a korrin estimator file"):
            korrin.load(path)
    for offset in range(len(good_file)):
        flipped = bytearray(good_file)
        flipped[offset] ^= 0x10
        path.write_bytes(bytes(flipped))
        with pytest.raises(ValueError):
            korrin.load(path)
    path.write_bytes(good_file)
    assert korrin.load(path).n_features_in_ == 2


def test_save_into_a_missing_folder_names_the_target(tmp_path):
    lda, _ = fit_matrix()
    target = tmp_path / "no" / "such" / "model.klda"
    with pytest.raises(FileNotFoundError) as caught:
        lda.save(target)
    assert caught.value.filename == str(target)
    assert str(caught.value) == (f"[Errno 2] no such folder to save into ({target.parent}): "
                                 f"'{target}'")
    assert not (tmp_path / "no").exists()


@contextlib.contextmanager
def file_size_limit(size):
    """A disk that fills part-way: writes past `size` bytes fail with EFBIG
    (the signal they would send is ignored meanwhile)."""
    import resource
    import signal

    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    previous = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, limits[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        signal.signal(signal.SIGXFSZ, previous)


def test_failed_saves_leave_the_old_file(tmp_path):
    lda, _ = fit_matrix()
    path = tmp_path / "model.klda"
    path.write_bytes(b"old contents")
    with file_size_limit(100), pytest.raises(OSError, match="File too large"):
        lda.save(path)
    assert path.read_bytes() == b"old contents"
    assert sorted(os.listdir(tmp_path)) == ["model.klda"]  # no temporary file left
    with pytest.raises(FileNotFoundError):
        lda.save(tmp_path / "missing" / "model.klda")
    with pytest.raises(IsADirectoryError):
        lda.save(tmp_path)
    lda.save(path)
    assert korrin.load(path).model_._to_bytes() == lda.model_._to_bytes()
    assert sorted(os.listdir(tmp_path)) == ["model.klda"]


GOLDEN = ROOT / "tests" / "data"
GOLDEN_X = np.array([[2, 1, 0, 0, 1], [0, 0, 3, 1, 0], [0, 0, 0, 0, 0], [1, 2, 0, 1, 0],
                     [0, 1, 1, 0, 2]])


@pytest.fixture(scope="module")
def golden_estimator():
    """The estimator the golden files hold (the sequential sampler's), fitted again now."""
    return korrin.LDA(n_components=2, max_iter=20, burn_in=5, optimize_interval=5,
                      num_samples=2, sample_interval=2, random_state=7,
                      sampler="sequential").fit(GOLDEN_X)


@pytest.mark.parametrize("name", ["estimator_format_1_0.klda", "estimator_format_2_0.klda"])
def test_golden_files_load_to_the_same_estimator(golden_estimator, name, tmp_path):
    loaded = korrin.load(GOLDEN / name)
    assert loaded.get_params() == golden_estimator.get_params()
    assert loaded.model_._to_bytes() == golden_estimator.model_._to_bytes()
    assert (loaded.seed_, loaded.n_iter_) == (golden_estimator.seed_, golden_estimator.n_iter_)
    assert np.array_equal(loaded.doc_topic_, golden_estimator.doc_topic_)  # the empty row too
    assert np.array_equal(loaded.transform(GOLDEN_X), golden_estimator.transform(GOLDEN_X))
    # Saving writes the current format, byte for byte the golden one.
    loaded.save(tmp_path / "again.klda")
    assert (tmp_path / "again.klda").read_bytes() == (GOLDEN / "estimator_format_2_0.klda").read_bytes()


def test_a_file_without_a_sampler_was_the_sequential_samplers(golden_estimator, tmp_path):
    # The default sampler changed; a file that names none must not refit with
    # the new default.
    blob = (GOLDEN / "estimator_format_2_0.klda").read_bytes()
    path = tmp_path / "no_sampler.klda"
    path.write_bytes(header_edit(blob, lambda d: d["params"].pop("sampler")))
    loaded = korrin.load(path)
    assert loaded.sampler == "sequential"
    assert loaded.get_params() == golden_estimator.get_params()
    refit = korrin.LDA(**loaded.get_params()).fit(GOLDEN_X)
    assert refit.model_._to_bytes() == golden_estimator.model_._to_bytes()


REPORT_TEXTS = ["apple banana apple", "cherry date cherry", "egg apple banana", "date cherry egg"]


def _write_report(path):
    from korrin import vis
    vectorizer = korrin.TextVectorizer()
    lda = korrin.LDA(n_components=2, max_iter=5, random_state=0).fit(
        vectorizer.fit_transform(REPORT_TEXTS))
    vis.report(lda, REPORT_TEXTS, path, vocabulary=vectorizer.get_feature_names_out())


def _report_corpus():
    return korrin.Corpus.from_strings(REPORT_TEXTS, max_doc_fraction=1.0)


# Each way the package writes a file, with how to tell its output.
WRITERS = {
    "LDA.save": (lambda path: fit_matrix()[0].save(path), b"\x89KLD"),
    "vis.report": (_write_report, b"<!DOCTYPE html>"),
    "TopicModel.save": (
        lambda path: korrin.train(_report_corpus(), num_topics=2, iterations=5).save(
            os.fspath(path)),
        b"\x89KMODEL\n",
    ),
    "Corpus.save": (lambda path: _report_corpus().save(os.fspath(path)), b"CRP2"),
}


@contextlib.contextmanager
def no_hang(seconds=120):
    """Ends the test run with every thread's traceback if the block takes longer:
    a FIFO whose other end never opens would otherwise hang the suite."""
    faulthandler.dump_traceback_later(seconds, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


@pytest.mark.parametrize("write,start", WRITERS.values(), ids=WRITERS.keys())
def test_writers_let_other_threads_run_while_they_wait(write, start, tmp_path):
    # A FIFO without a reader blocks the writer in open(): with the GIL held
    # there, this thread could never open the reading end (a deadlock).
    import threading

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=write, args=(fifo,), daemon=True)
    writer.start()
    deadline = time.monotonic() + 0.3
    ticks = 0
    while time.monotonic() < deadline:
        ticks += 1
        time.sleep(0.01)
    assert ticks >= 5
    with no_hang():
        assert fifo.read_bytes().startswith(start)
    writer.join(timeout=60)
    assert not writer.is_alive()


# Each reader of a file, with the start of its message for foreign bytes.
READERS = {
    "korrin.load": (korrin.load, "not a korrin estimator file"),
    "TopicModel.load": (korrin.TopicModel.load, "does not start with the model file magic"),
    "Corpus.load": (korrin.Corpus.load, "unrecognised corpus format"),
}


@pytest.mark.parametrize("read,message", READERS.values(), ids=READERS.keys())
def test_readers_refuse_endless_input_at_once(read, message, tmp_path):
    # A device, and a FIFO whose writer never stops: refused on the first
    # bytes, not after reading until memory runs out.
    import threading

    with pytest.raises(ValueError, match=message):
        read("/dev/zero")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    stop = threading.Event()

    def endless() -> None:
        with contextlib.suppress(BrokenPipeError), open(fifo, "wb") as f:
            while not stop.is_set():
                f.write(b"junk" * 4096)

    writer = threading.Thread(target=endless, daemon=True)
    writer.start()
    started = time.monotonic()
    try:
        with no_hang(), pytest.raises(ValueError, match=message):
            read(os.fspath(fifo))
    finally:
        stop.set()
    assert time.monotonic() - started < 10
    writer.join(timeout=10)


@pytest.mark.parametrize("read,message", READERS.values(), ids=READERS.keys())
def test_readers_open_a_fifo_once(read, message, tmp_path):
    # A writer that says a few bytes and goes: a reader that opened the FIFO a
    # second time (to look at its magic) would wait for a writer for ever.
    import threading

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def brief() -> None:
        with contextlib.suppress(BrokenPipeError), open(fifo, "wb") as f:
            f.write(b"junk" * 64)

    writer = threading.Thread(target=brief, daemon=True)
    writer.start()
    with no_hang(), pytest.raises(ValueError, match=message):
        read(os.fspath(fifo))
    writer.join(timeout=10)


@pytest.mark.parametrize("write,start", WRITERS.values(), ids=WRITERS.keys())
def test_writers_keep_mode_follow_links_and_write_fifos_in_place(write, start, tmp_path):
    import stat
    import threading

    private = tmp_path / "private"
    private.write_bytes(b"old")
    private.chmod(0o600)
    owner = (os.getuid(), os.getgid())
    if os.geteuid() == 0:  # root may keep another user's ownership, and must
        owner = (65534, 65534)
        os.chown(private, *owner)
    write(private)
    assert private.read_bytes().startswith(start)
    assert stat.S_IMODE(private.stat().st_mode) == 0o600  # not made world-readable
    assert (private.stat().st_uid, private.stat().st_gid) == owner

    target = tmp_path / "target"
    target.write_bytes(b"old")
    link = tmp_path / "link"
    link.symlink_to(target)
    write(link)
    assert link.is_symlink() and target.read_bytes().startswith(start)

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    with no_hang():
        write(fifo)
    reader.join(timeout=60)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)  # still a FIFO, not replaced
    assert received and received[0].startswith(start)
    assert sorted(os.listdir(tmp_path)) == ["fifo", "link", "private", "target"]


# The native classes' save reports a failed write as ValueError, as it always has.
WRITE_ERROR = {"TopicModel.save": ValueError, "Corpus.save": ValueError}


@pytest.mark.parametrize("name", WRITERS)
def test_writers_leave_the_old_file_on_a_full_disk(name, tmp_path):
    write, _ = WRITERS[name]
    path = tmp_path / "out"
    path.write_bytes(b"old contents")
    error = WRITE_ERROR.get(name, OSError)
    with file_size_limit(64), pytest.raises(error, match="File too large"):
        write(path)
    assert path.read_bytes() == b"old contents"
    assert os.listdir(tmp_path) == ["out"]


# Where a writer may not write, as the user who runs it: (id, the file's mode
# or None for no file, its owner is root, the folder is read-only, saved).
NOT_WRITABLE = [
    ("read-only-file", 0o444, False, False, False),
    ("another-users-file", 0o644, True, False, False),
    ("new-file-in-read-only-folder", None, False, True, False),
    ("open-file-in-read-only-folder", 0o666, True, True, True),  # written in place
]


@pytest.mark.parametrize("mode,of_root,read_only_folder,saved",
                         [c[1:] for c in NOT_WRITABLE], ids=[c[0] for c in NOT_WRITABLE])
@pytest.mark.parametrize("name", WRITERS)
def test_writers_refuse_where_the_user_may_not_write(name, mode, of_root, read_only_folder, saved,
                                                     shared_dir, as_another_user, tmp_path):
    # The rename that replaces a file needs only a writable folder: a writer
    # must not become a way around a read-only or another user's file.
    if of_root and os.geteuid() != 0:
        pytest.skip("needs a file of another user: run as root")
    write, start = WRITERS[name]
    write(tmp_path / "warm-up")  # what the writer imports lazily, imported with our rights
    folder = os.path.join(shared_dir, "folder")
    os.mkdir(folder)
    os.chmod(folder, 0o777)
    path = os.path.join(folder, "out")
    if mode is not None:
        with open(path, "wb") as f:
            f.write(b"old contents")
        if os.geteuid() == 0 and not of_root:
            os.chown(path, 65534, 65534)  # the user the child becomes
        os.chmod(path, mode)
    if read_only_folder:
        os.chmod(folder, 0o555)
    before = sorted(os.listdir(folder))

    outcome = as_another_user(lambda: write(path))

    if saved:
        assert outcome == "saved"
    elif name in WRITE_ERROR:
        assert outcome == "ValueError: Permission denied (os error 13)"
    else:  # the file name as the caller gave it, a str or a Path
        assert outcome.startswith("PermissionError: [Errno 13] Permission denied: ")
        assert path in outcome
    assert sorted(os.listdir(folder)) == before  # no temporary file left, nothing new
    if mode is not None:
        with open(path, "rb") as f:
            contents = f.read()
        assert contents.startswith(start) if saved else contents == b"old contents"
        assert os.stat(path).st_mode & 0o777 == mode


def test_loading_an_endless_device_fails_at_once():
    with pytest.raises(ValueError, match="/dev/zero: not a korrin estimator file"):
        korrin.load("/dev/zero")


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write read-only files")
def test_save_refuses_to_replace_a_read_only_file(tmp_path):
    path = tmp_path / "model.klda"
    path.write_bytes(b"old")
    path.chmod(0o444)
    with pytest.raises(PermissionError):
        fit_matrix()[0].save(path)
    assert path.read_bytes() == b"old"


def test_new_files_get_the_usual_mode(tmp_path):
    path = tmp_path / "model.klda"
    fit_matrix()[0].save(path)
    umask = os.umask(0)
    os.umask(umask)
    assert path.stat().st_mode & 0o777 == 0o666 & ~umask


def test_paths_accept_str_and_path_like(tmp_path):
    lda, _ = fit_matrix()

    class OwnPath:
        def __init__(self, path):
            self.path = path

        def __fspath__(self):
            return str(self.path)

    for path in (str(tmp_path / "a"), tmp_path / "b", OwnPath(tmp_path / "c")):
        lda.save(path)
        assert korrin.load(path).seed_ == lda.seed_
    stop = tmp_path / "stop.txt"
    stop.write_text("the\n# comment\na\n", encoding="utf-8")
    for path in (str(stop), stop, OwnPath(stop)):
        vectorizer = korrin.TextVectorizer(stop_words=path).fit(["the cat", "a dog"])
        assert vectorizer.get_feature_names_out().tolist() == ["cat", "dog"]
    with pytest.raises(TypeError, match="path must be str or os.PathLike"):
        lda.save(b"/tmp/bytes-path")


WITHOUT_OPTIONALS = textwrap.dedent("""
    import importlib.abc, io, sys

    class Block(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path, target=None):
            if name.split(".")[0] in ("sklearn", "pandas", "tqdm", "joblib"):
                raise ImportError(f"{name} is blocked")
            return None

    sys.meta_path.insert(0, Block())
    import numpy as np
    import korrin
    from korrin import _compat

    assert not _compat.SKLEARN_INSTALLED
    X = np.array([[2, 1, 0], [0, 0, 3], [0, 0, 0], [1, 2, 0]])
    lda = korrin.LDA(n_components=2, max_iter=60, burn_in=5, num_samples=1, random_state=3,
                     verbose=True)
    assert repr(lda) == ("LDA(burn_in=5, max_iter=60, n_components=2, num_samples=1, "
                         "random_state=3, verbose=True)"), repr(lda)
    assert lda.get_params()["n_components"] == 2
    assert lda.set_params(verbose=False) is lda and lda.verbose is False
    lda.set_params(verbose=True)
    try:
        lda.set_params(bogus=1)
    except ValueError as e:
        assert "Invalid parameter 'bogus'" in str(e)
    else:
        raise AssertionError("set_params took an unknown name")
    theta = lda.fit(X).transform(X)
    assert theta.shape == (4, 2)
    try:
        korrin.LDA().transform(X)
    except ValueError as e:
        assert "not fitted yet" in str(e) and isinstance(e, AttributeError)
    else:
        raise AssertionError("transform before fit")
    vectorizer = korrin.TextVectorizer()
    counts = vectorizer.fit_transform(["the cat", "the dog"])
    assert counts.format == "csr" and counts.shape == (2, 3)
    print(sorted(m for m in sys.modules if m.split(".")[0] in ("sklearn", "pandas", "tqdm")))
""")


def test_import_without_scikit_learn_pandas_or_tqdm():
    result = subprocess.run([sys.executable, "-c", WITHOUT_OPTIONALS], capture_output=True,
                            timeout=120, env=os.environ)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode().strip() == "[]"
    # verbose=True without tqdm: the plain line on standard error, redrawn
    # with carriage returns, over 60 main and 1 * 25 sampling sweeps.
    assert b"\rLDA.fit: sweep 85/85 (100%), log-likelihood/token -" in result.stderr


def test_import_leaves_scikit_learn_to_the_estimators():
    code = textwrap.dedent("""
        import sys
        import korrin
        assert "sklearn" not in sys.modules
        korrin.to_csr(korrin.Corpus.from_strings(["the cat"]))
        assert "sklearn" not in sys.modules
        from sklearn.base import BaseEstimator
        assert issubclass(korrin.LDA, BaseEstimator) and "sklearn" in sys.modules
        assert korrin.LDA is korrin._lda.LDA and "LDA" in dir(korrin)
        try:
            korrin.nothing
        except AttributeError as e:
            assert str(e) == "module 'korrin' has no attribute 'nothing'"
        else:
            raise AssertionError("korrin.nothing")
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=120, env=os.environ)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_plain_estimator_repr_shows_changed_parameters():
    from korrin._compat import PlainEstimator

    class Plain(PlainEstimator):
        def __init__(self, a=1, *, b=None, c="x"):
            self.a, self.b, self.c = a, b, c

    assert repr(Plain()) == "Plain()"
    assert repr(Plain(2, c="y")) == "Plain(a=2, c='y')"
    assert Plain().set_params(b=3).get_params() == {"a": 1, "b": 3, "c": "x"}


WITHOUT_DASK = textwrap.dedent("""
    import sys
    class Block:
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] in ("dask", "distributed"):
                raise ImportError(f"No module named {name!r}")
    sys.meta_path.insert(0, Block())
    import numpy as np
    import korrin.dask as kd
    try:
        kd.from_texts(["a text"])
    except ImportError as e:
        print(e)
    # Counts in memory need no cluster: the estimator fits them in this process.
    print(kd.LDA(n_components=2, max_iter=5).fit(np.eye(3, dtype=int)).n_features_in_)
""")


def test_korrin_dask_without_dask_names_the_extra():
    result = subprocess.run([sys.executable, "-c", WITHOUT_DASK], capture_output=True, text=True,
                            timeout=120, env=os.environ)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "korrin.dask needs dask[distributed], which is not installed (No module named 'dask'); "
        "install it with: pip install 'korrin[dask]'", "3"]


def test_digest_tells_the_same_model_from_another(tmp_path):
    # Mixed rows: on two cleanly separated topics the chain settles into one
    # state, and one more sweep would give the same model.
    X = np.random.default_rng(0).integers(0, 4, size=(12, 8))
    fit = korrin.LDA(n_components=2, max_iter=30, random_state=0).fit(X)
    fit.save(tmp_path / "full.klda")
    fit.save(tmp_path / "compact.klda", compact=True)
    same = {
        "refit": korrin.LDA(n_components=2, max_iter=30, random_state=0).fit(X).digest(),
        "loaded": korrin.load(tmp_path / "full.klda").digest(),
        "unpickled": pickle.loads(pickle.dumps(fit)).digest(),
        "compact file": korrin.load(tmp_path / "compact.klda").digest(),
    }
    other = {
        "another seed": korrin.LDA(n_components=2, max_iter=30, random_state=1).fit(X).digest(),
        "another sweep count": korrin.LDA(n_components=2, max_iter=31, random_state=0).fit(X).digest(),
        "other rows": korrin.LDA(n_components=2, max_iter=30, random_state=0).fit(X[1:]).digest(),
    }
    digest = fit.digest()
    assert len(digest) == 64 and int(digest, 16) >= 0
    assert all(d == digest for d in same.values()), same
    assert all(d != digest for d in other.values()), other
    with pytest.raises(korrin._compat.NotFittedError):
        korrin.LDA().digest()


def test_the_demo_requirements_are_a_subset_of_the_test_requirements():
    root = pathlib.Path(__file__).resolve().parent.parent

    def lines(name):
        text = (root / name).read_text(encoding="utf-8")
        return {line.strip() for line in text.splitlines() if line.strip() and not line.startswith("#")}

    demo, dev = lines("requirements-demo.txt"), lines("requirements-dev.txt")
    assert demo and demo <= dev, demo - dev
