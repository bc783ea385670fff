"""TopicModel's model file: save/load (full and compact), pickling, copying,
and the refusal of files that are not whole model files of a known version;
pickling and copying of a Corpus through its corpus file's bytes."""

import copy
import os
import pickle
import struct

import pytest

import _korrin

COMPACT_LL = (
    "this model was saved compact, without the per-token assignments "
    "log_likelihood needs; save it with compact=False"
)
INFER_ROWS = [[1, 0, 2, 0, 0, 1, 0], [0, 3, 0, 1, 1, 0, 2], [0] * 7]
INFER_TEXTS = ["apple banana apple", "cherry date egg fig", "nothing known here"]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    path = tmp_path_factory.mktemp("corpus") / "docs.tsv"
    lines = [
        "d0\tfruit\tapple banana apple cherry banana",
        "d1\tfruit\tbanana cherry date apple",
        "d2\tgarden\tegg fig grape egg fig",
        "d3\tgarden\tgrape egg fig date",
        "d4\tmixed\tapple egg banana fig cherry grape",
    ]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return _korrin.Corpus.from_tsv_file(str(path), id_column=0, label_column=1, text_column=2)


@pytest.fixture(scope="module")
def model(corpus):
    return _korrin.train(corpus, num_topics=3, iterations=40, burn_in=10, optimize_interval=10,
                         num_samples=3, sample_interval=5, seed=11)


def saved(tmp_path, name, model, **kwargs):
    path = tmp_path / name
    model.save(path, **kwargs)
    return path


def bits(values):
    return [struct.pack("<d", v) for v in values]


ROUND_TRIPS = {
    "file full": (lambda m, t: _korrin.TopicModel.load(str(saved(t, "m.kmd", m))), False),
    "file compact": (
        lambda m, t: _korrin.TopicModel.load(saved(t, "m.kmd", m, compact=True)), True),
    "pickle": (lambda m, t: pickle.loads(pickle.dumps(m, pickle.HIGHEST_PROTOCOL)), False),
    "pickle protocol 2": (lambda m, t: pickle.loads(pickle.dumps(m, 2)), False),
    "copy": (lambda m, t: copy.copy(m), False),
    "deepcopy": (lambda m, t: copy.deepcopy(m), False),
    "pickle of a compact load": (
        lambda m, t: pickle.loads(
            pickle.dumps(_korrin.TopicModel.load(saved(t, "m.kmd", m, compact=True)))),
        True),
}


@pytest.mark.parametrize("make,compact", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_round_trip_keeps_every_bit(model, corpus, tmp_path, make, compact):
    got = make(model, tmp_path)
    assert type(got) is _korrin.TopicModel
    for name in ("alpha", "beta", "num_topics", "num_types", "num_docs", "vocabulary",
                 "doc_names", "doc_labels"):
        assert getattr(got, name) == getattr(model, name), name
    assert got.doc_labels == ["fruit", "fruit", "garden", "garden", "mixed"]
    want_tw, want_dt = model.topic_word_matrix(), model.doc_topic_matrix()
    assert got.topic_word_matrix() == want_tw
    assert got.doc_topic_matrix() == want_dt
    assert bits(got.topic_word_matrix()[1]) == bits(want_tw[1])
    assert bits(got.doc_topic_matrix()[4]) == bits(want_dt[4])
    assert bits(got.alpha + [got.beta]) == bits(model.alpha + [model.beta])
    assert got.top_words(4) == model.top_words(4)
    assert got.infer(INFER_ROWS, 30, 5) == model.infer(INFER_ROWS, 30, 5)
    assert got.infer_strings(INFER_TEXTS, n_iter=30, seed=9) == model.infer_strings(
        INFER_TEXTS, n_iter=30, seed=9)
    if compact:
        with pytest.raises(ValueError) as err:
            got.log_likelihood(corpus)
        assert str(err.value) == COMPACT_LL
    else:
        assert struct.pack("<d", got.log_likelihood(corpus)) == struct.pack(
            "<d", model.log_likelihood(corpus))


def test_pickle_payload_is_the_full_file(model, tmp_path):
    rebuild, (data,) = model.__reduce__()
    assert rebuild == _korrin.TopicModel._from_bytes
    assert data == saved(tmp_path, "full.kmd", model).read_bytes()
    compact = saved(tmp_path, "compact.kmd", model, compact=True).read_bytes()
    assert len(compact) < len(data)
    # A model loaded compact re-pickles (and re-saves) compact, byte for byte.
    loaded = _korrin.TopicModel.load(tmp_path / "compact.kmd")
    assert loaded.__reduce__()[1][0] == compact
    assert saved(tmp_path, "again.kmd", loaded, compact=True).read_bytes() == compact


class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


def test_path_may_be_path_like(model, tmp_path):
    target = tmp_path / "m.kmd"
    model.save(FsPath(str(target)))
    assert _korrin.TopicModel.load(FsPath(str(target))).doc_names == model.doc_names


def model_file(model, tmp_path):
    return saved(tmp_path, "good.kmd", model).read_bytes()


def newer_major(data):
    return data[:8] + struct.pack("<H", 2) + data[10:]


def flipped(data):
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0x10]) + data[middle + 1:]


HOSTILE = {
    "truncated": (lambda d, c: d[:-1], "model file: "),
    "empty": (lambda d, c: b"", "model file: the data has 0 bytes"),
    "flipped byte": (lambda d, c: flipped(d), "model file: checksum at offset"),
    "foreign magic": (
        lambda d, c: b"not a model" + b"\0" * 30,
        "model file: the data at offset 0 does not start with the model file magic"),
    "newer version": (
        lambda d, c: newer_major(d),
        "model file: version 2.0 at offset 8 is not supported; supported versions: 1.0"),
    "corpus file": (lambda d, c: c, "model file: the data at offset 0 does not start"),
}


@pytest.mark.parametrize("damage,message", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_files_are_refused(model, corpus, tmp_path, damage, message):
    corpus_path = tmp_path / "corpus.bin"
    corpus.save(str(corpus_path))
    bad = tmp_path / "bad.kmd"
    bad.write_bytes(damage(model_file(model, tmp_path), corpus_path.read_bytes()))
    with pytest.raises(ValueError) as err:
        _korrin.TopicModel.load(bad)
    assert str(err.value).startswith(message)
    with pytest.raises(ValueError) as err:
        _korrin.TopicModel._from_bytes(bad.read_bytes())
    assert str(err.value).startswith(message)


def test_failed_saves_change_nothing(model, tmp_path):
    with pytest.raises(ValueError, match=r"No such file or directory \(os error 2\)"):
        model.save(str(tmp_path / "missing" / "m.kmd"))
    assert not (tmp_path / "missing").exists()
    # A compact load has no training state to write in full: refused before
    # the existing target is touched.
    target = tmp_path / "m.kmd"
    target.write_bytes(b"keep me")
    compact = _korrin.TopicModel.load(saved(tmp_path, "c.kmd", model, compact=True))
    with pytest.raises(ValueError, match="has no training state to save; save it with "
                                         "compact=True"):
        compact.save(target)
    assert target.read_bytes() == b"keep me"
    assert sorted(os.listdir(tmp_path)) == ["c.kmd", "m.kmd"]  # no temporary left
    with pytest.raises(ValueError, match="No such file or directory"):
        _korrin.TopicModel.load(str(tmp_path / "absent.kmd"))


BINDING_ERRORS = [
    ("bytes path to load", lambda m: _korrin.TopicModel.load(b"m.kmd"), TypeError,
     "argument 'path': 'bytes' object cannot be converted to 'PyString'"),
    ("bytes from __fspath__", lambda m: m.save(FsPath(b"m.kmd")), TypeError,
     "argument 'path': 'FsPath' object cannot be converted to 'PyString'"),
    ("int path", lambda m: m.save(3), TypeError,
     "argument 'path': 'int' object cannot be converted to 'PyString'"),
    ("compact by position", lambda m: m.save("m.kmd", True), TypeError,
     "TopicModel.save() takes 1 positional arguments but 2 were given"),
    ("compact not a bool", lambda m: m.save("m.kmd", compact=1), TypeError,
     "argument 'compact': 'int' object cannot be converted to 'PyBool'"),
    ("no path", lambda m: _korrin.TopicModel.load(), TypeError,
     "TopicModel.load() missing 1 required positional argument: 'path'"),
    ("str to _from_bytes", lambda m: _korrin.TopicModel._from_bytes("x"), TypeError,
     "argument 'data': 'str' object cannot be converted to 'PyBytes'"),
    ("bytearray to Corpus._from_bytes", lambda m: _korrin.Corpus._from_bytes(bytearray(b"CRP2")),
     TypeError, "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"),
    ("no data to Corpus._from_bytes", lambda m: _korrin.Corpus._from_bytes(), TypeError,
     "Corpus._from_bytes() missing 1 required positional argument: 'data'"),
]


@pytest.mark.parametrize("call,exc,message", [row[1:] for row in BINDING_ERRORS],
                         ids=[row[0] for row in BINDING_ERRORS])
def test_binding_errors(model, tmp_path, monkeypatch, call, exc, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(exc) as err:
        call(model)
    assert str(err.value) == message
    assert os.listdir(tmp_path) == []


def test_docstrings_carry_signatures():
    assert _korrin.TopicModel.save.__text_signature__ == "($self, path, *, compact=False)"
    assert _korrin.TopicModel.load.__text_signature__ == "(path)"
    assert _korrin.TopicModel._from_bytes.__text_signature__ == "(data)"
    assert _korrin.Corpus._from_bytes.__text_signature__ == "(data)"


def corpus_file(corpus, tmp_path, name="c.crp"):
    path = tmp_path / name
    corpus.save(str(path))
    return path.read_bytes()


CORPUS_COPIES = {
    "pickle": lambda c: pickle.loads(pickle.dumps(c, pickle.HIGHEST_PROTOCOL)),
    "pickle protocol 2": lambda c: pickle.loads(pickle.dumps(c, 2)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("make", CORPUS_COPIES.values(), ids=CORPUS_COPIES.keys())
def test_corpus_copy_keeps_every_array(corpus, model, tmp_path, make):
    got = make(corpus)
    assert type(got) is _korrin.Corpus
    assert got is not corpus
    for name in ("vocabulary", "doc_names", "doc_labels", "num_docs", "num_types",
                 "total_tokens"):
        assert getattr(got, name) == getattr(corpus, name), name
    assert got.doc_labels == ["fruit", "fruit", "garden", "garden", "mixed"]
    # The word ids and counts show only in the file: it must be the same.
    assert corpus_file(got, tmp_path, "got.crp") == corpus_file(corpus, tmp_path)
    again = _korrin.train(got, num_topics=3, iterations=40, burn_in=10, optimize_interval=10,
                          num_samples=3, sample_interval=5, seed=11)
    assert again.topic_word_matrix() == model.topic_word_matrix()
    assert bits(again.topic_word_matrix()[2]) == bits(model.topic_word_matrix()[2])
    assert again.doc_topic_matrix() == model.doc_topic_matrix()


def test_corpus_pickle_payload_is_the_saved_file(corpus, tmp_path):
    rebuild, (data,) = corpus.__reduce__()
    assert rebuild == _korrin.Corpus._from_bytes
    assert data == corpus_file(corpus, tmp_path)
    assert data[:4] == b"CRP2"


CORPUS_HOSTILE = {
    "truncated": (lambda d, m: d[:-1], "failed to fill whole buffer"),
    "foreign magic": (
        lambda d, m: b"CRP1" + d[4:],
        'unrecognised corpus format (got "CRP1", expected "CRP2"). Re-run preprocess to '
        "regenerate the corpus file."),
    "model file": (
        lambda d, m: m,
        'unrecognised corpus format (got "?", expected "CRP2"). Re-run preprocess to '
        "regenerate the corpus file."),
}


@pytest.mark.parametrize("damage,message", CORPUS_HOSTILE.values(), ids=CORPUS_HOSTILE.keys())
def test_hostile_corpus_bytes_are_refused_as_the_file(corpus, model, tmp_path, damage, message):
    bad = damage(corpus_file(corpus, tmp_path), model_file(model, tmp_path))
    with pytest.raises(ValueError) as err:
        _korrin.Corpus._from_bytes(bad)
    assert str(err.value) == message
    path = tmp_path / "bad.crp"
    path.write_bytes(bad)
    with pytest.raises(ValueError) as err:
        _korrin.Corpus.load(str(path))
    assert str(err.value) == message
