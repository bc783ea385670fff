"""Text/TSV files, stopword files and the binary corpus file, through Python."""
import os
import stat

import pytest

from _korrin import Corpus, load_stopwords


def write(tmp_path, content, name="in.txt"):
    path = tmp_path / name
    path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    return str(path)


# (id, content, kwargs, doc_names, doc_labels, vocabulary)
TEXT_CASES = [
    ("gaps-follow-lines", "Hello world\n\nfoo bar baz\n", {},
     ["doc_0", "doc_2"], ["", ""], ["hello", "world", "foo", "bar", "baz"]),
    ("crlf", "Hello world\r\n\r\nfoo bar baz\r\n", {},
     ["doc_0", "doc_2"], ["", ""], ["hello", "world", "foo", "bar", "baz"]),
    ("no-final-newline", "one two\nthree four", {},
     ["doc_0", "doc_1"], ["", ""], ["one", "two", "three", "four"]),
    ("id-field", "D17  some text here\nlonely\n", dict(id_field=True),
     ["D17", "doc_1"], ["", ""], ["some", "text", "here", "lonely"]),
    ("bom-stays-in-name", "\ufeffA1 text\n", dict(id_field=True),
     ["\ufeffA1"], [""], ["text"]),
    ("unicode-whitespace-trimmed", "\u3000\u00a0words here\u2029\n", dict(id_field=True),
     ["words"], [""], ["here"]),
    ("empty-file", "", {}, [], [], []),
]


@pytest.mark.parametrize("content,kwargs,names,labels,vocab", [c[1:] for c in TEXT_CASES],
                         ids=[c[0] for c in TEXT_CASES])
def test_plain_text(tmp_path, capfd, content, kwargs, names, labels, vocab):
    corpus = Corpus.from_text_file(write(tmp_path, content), **kwargs)
    assert corpus.doc_names == names
    assert corpus.doc_labels == labels
    assert corpus.vocabulary == vocab
    assert capfd.readouterr().err == ""


# (id, content, kwargs, names, labels, vocabulary, skipped)
TSV_CASES = [
    ("defaults", "d1\tthe text\n", {}, ["d1"], [""], ["the", "text"], 0),
    ("label", "d1\tsports\tthe text\n", dict(label_column=1, text_column=2),
     ["d1"], ["sports"], ["the", "text"], 0),
    ("too-few-columns", "only-one-column\nx\tyy\n", {}, ["x"], [""], ["yy"], 1),
    ("leading-tab-trimmed", "\tlabel\ttext\nd2\tl\tgood words\n",
     dict(label_column=1, text_column=2), ["d2"], ["l"], ["good", "words"], 1),
    ("fields-trimmed", " d1 \ttext\n", {}, ["d1"], [""], ["text"], 0),
    ("same-column-twice", "ab cd\tzz\n", dict(id_column=0, text_column=0),
     ["ab cd"], [""], ["ab", "cd"], 0),
]


@pytest.mark.parametrize("content,kwargs,names,labels,vocab,skipped", [c[1:] for c in TSV_CASES],
                         ids=[c[0] for c in TSV_CASES])
def test_tsv(tmp_path, capfd, content, kwargs, names, labels, vocab, skipped):
    corpus = Corpus.from_tsv_file(write(tmp_path, content), **kwargs)
    assert (corpus.doc_names, corpus.doc_labels, corpus.vocabulary) == (names, labels, vocab)
    expected = f"Warning: skipped {skipped} lines with too few columns\n" if skipped else ""
    assert capfd.readouterr().err == expected


def test_file_errors(tmp_path, capfd):
    bad = write(tmp_path, b"one two\nthree\n\xff four\n\t\n")
    cases = [
        (lambda: Corpus.from_text_file(bad), "stream did not contain valid UTF-8"),
        (lambda: Corpus.from_tsv_file(bad), "stream did not contain valid UTF-8"),
        (lambda: Corpus.from_text_file(str(tmp_path / "missing")),
         "No such file or directory (os error 2)"),
        (lambda: Corpus.from_text_file(str(tmp_path)), "Is a directory (os error 21)"),
        (lambda: Corpus.from_text_file("a\0b"), "file name contained an unexpected NUL byte"),
        (lambda: load_stopwords(bad), "stream did not contain valid UTF-8"),
        (lambda: load_stopwords(str(tmp_path / "missing")),
         "No such file or directory (os error 2)"),
        (lambda: Corpus.load(str(tmp_path / "missing")), "No such file or directory (os error 2)"),
        (lambda: Corpus.load("x\0"), "file name contained an unexpected NUL byte"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    assert capfd.readouterr().err == ""  # no warning after a failed read


def test_pattern_is_checked_before_the_file():
    with pytest.raises(ValueError, match="^regex parse error:"):
        Corpus.from_text_file("/nonexistent/file", token_regex="(")


@pytest.mark.parametrize("call,exc,message", [
    (lambda: Corpus.from_text_file(os.path.curdir.encode()), TypeError,
     "argument 'path': 'bytes' object cannot be converted to 'PyString'"),
    (lambda: Corpus.from_text_file("p", 1), TypeError,
     "Corpus.from_text_file() takes 1 positional arguments but 2 were given"),
    (lambda: Corpus.from_text_file("p", id_field=0), TypeError,
     "argument 'id_field': 'int' object cannot be converted to 'PyBool'"),
    (lambda: Corpus.from_tsv_file("p", id_column=None), TypeError,
     "argument 'id_column': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: Corpus.from_tsv_file("p", label_column=-1), OverflowError,
     "can't convert negative int to unsigned"),
    (lambda: load_stopwords(__import__("pathlib").Path("p")), TypeError,
     "argument 'path': 'PosixPath' object cannot be converted to 'PyString'"),
    (lambda: Corpus.load(), TypeError, "Corpus.load() missing 1 required positional argument: 'path'"),
], ids=["bytes-path", "keyword-only", "bool-kind", "none-index", "negative-index", "path-object",
        "load-missing"])
def test_file_binding_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_numpy_bool_is_accepted(tmp_path):
    np = pytest.importorskip("numpy")
    corpus = Corpus.from_text_file(write(tmp_path, "D1 text\n"), id_field=np.bool_(True))
    assert corpus.doc_names == ["D1"]


# ---------------------------------------------------------------- stopword files

@pytest.mark.parametrize("content,expected", [
    ("", set()),
    ("\n\n# only comments\n   # indented comment\n", set()),
    ("The\nthe\n THE \n", {"the"}),
    ("foo # bar\nNew York\n", {"foo # bar", "new york"}),
    ("a\r\nb\r\nc", {"a", "b", "c"}),
    ("\t\t\n\u00a0\u00a0\n", set()),
    ("\ufeffword\n", {"\ufeffword"}),
    ("\u039f\u0394\u039f\u03a3\n", {"\u03bf\u03b4\u03bf\u03c2"}),
])
def test_stopword_file(tmp_path, content, expected):
    words = load_stopwords(write(tmp_path, content))
    assert len(words) == len(set(words))
    assert set(words) == expected


def test_loaded_stopwords_feed_the_builders(tmp_path):
    stop = load_stopwords(write(tmp_path, "THE\nand\n", "stop.txt"))
    corpus = Corpus.from_text_file(write(tmp_path, "The cat and the dog\n"), stopwords=stop)
    assert corpus.vocabulary == ["cat", "dog"]


# ---------------------------------------------------------------- binary corpus file

EXAMPLE_72 = bytes.fromhex(
    "43 52 50 32 02 00 00 00 02 00 00 00 01 00 30 01 00 00 00 01 00 00 00"
    " 01 00 31 01 00 00 00 02 00 00 00 05 00 64 6f 63 5f 30 00 00 01 00 00 00 00 00 00 00"
    " 05 00 64 6f 63 5f 31 00 00 02 00 00 00 01 00 00 00 01 00 00 00")


def snapshot(c):
    return (c.vocabulary, c.doc_names, c.doc_labels, c.num_docs, c.num_types, c.total_tokens)


def test_save_is_byte_exact_and_truncates(tmp_path):
    path = tmp_path / "c.crp"
    path.write_bytes(b"x" * 1000)
    Corpus.from_dtm([[1, 0], [0, 2]]).save(str(path))
    assert path.read_bytes() == EXAMPLE_72
    assert snapshot(Corpus.load(str(path))) == snapshot(Corpus.from_dtm([[1, 0], [0, 2]]))


def test_round_trip(tmp_path):
    tsv = write(tmp_path, "na\u00efve\t\tcaf\u00e9 \u03b3\u03ac\u03bb\u03b1 \u65e5\u672c\u8a9e\n"
                          "\t\tignored line\n"
                          "n2\tlab\u00e9l\t\u65e5\u672c\u8a9e caf\u00e9\n")
    corpus = Corpus.from_tsv_file(tsv, label_column=1, text_column=2)
    path = str(tmp_path / "c.crp")
    corpus.save(path)
    assert snapshot(Corpus.load(path)) == snapshot(corpus)
    with open(path, "ab") as f:
        f.write(b"trailing bytes are ignored")
    assert snapshot(Corpus.load(path)) == snapshot(corpus)


@pytest.mark.parametrize("data,message", [
    (b"", "failed to fill whole buffer"),
    (b"CRP", "failed to fill whole buffer"),
    (EXAMPLE_72[:40], "failed to fill whole buffer"),
    (EXAMPLE_72[:-1], "failed to fill whole buffer"),
    (b"CRP1" + EXAMPLE_72[4:], 'unrecognised corpus format (got "CRP1", expected "CRP2"). '
                               "Re-run preprocess to regenerate the corpus file."),
    (b"\xff\xff\xff\xff", 'unrecognised corpus format (got "?", expected "CRP2"). '
                          "Re-run preprocess to regenerate the corpus file."),
    (b"PK\x03\x04", 'unrecognised corpus format (got "PK\\u{3}\\u{4}", expected "CRP2"). '
                    "Re-run preprocess to regenerate the corpus file."),
    (EXAMPLE_72[:12] + b"\x01\x00\xff" + EXAMPLE_72[15:], "invalid utf-8 sequence of 1 bytes from index 0"),
    (EXAMPLE_72[:12] + b"\x01\x00\xc3" + EXAMPLE_72[15:], "incomplete utf-8 byte sequence from index 0"),
], ids=["empty", "short", "cut-in-words", "cut-last-byte", "crp1", "not-utf8-magic", "zip-magic",
        "bad-utf8", "incomplete-utf8"])
def test_damaged_corpus_files(tmp_path, data, message):
    path = write(tmp_path, data, "bad.crp")
    with pytest.raises(ValueError) as info:
        Corpus.load(path)
    assert str(info.value) == message


def test_out_of_range_word_id_is_refused(tmp_path):
    data = bytearray(EXAMPLE_72)
    data[-4] = 2  # the last token of doc_1 now names word 2 of 2
    with pytest.raises(ValueError, match="doc_1|document 1"):
        Corpus.load(write(tmp_path, bytes(data), "bad.crp"))


def test_huge_header_fails_fast(tmp_path):
    header = b"CRP2" + (2**32 - 1).to_bytes(4, "little") + (2**32 - 1).to_bytes(4, "little")
    with pytest.raises(ValueError, match="failed to fill whole buffer"):
        Corpus.load(write(tmp_path, header + b"\x00" * 20, "huge.crp"))


def test_failed_save_keeps_the_old_file(tmp_path):
    path = tmp_path / "c.crp"
    good = Corpus.from_dtm([[1, 0], [0, 2]])
    good.save(str(path))
    long_word = Corpus.from_dtm([[1]], vocabulary=["x" * 70000])
    with pytest.raises(ValueError):
        long_word.save(str(path))
    assert path.read_bytes() == EXAMPLE_72
    assert sorted(os.listdir(tmp_path)) == ["c.crp"]


def test_save_keeps_permissions_and_follows_symlinks(tmp_path):
    target = tmp_path / "target.crp"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    link = tmp_path / "link.crp"
    link.symlink_to(target)
    Corpus.from_dtm([[1, 0], [0, 2]]).save(str(link))
    assert link.is_symlink()
    assert target.read_bytes() == EXAMPLE_72
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640


def test_save_errors(tmp_path):
    corpus = Corpus.from_dtm([[1]])
    with pytest.raises(ValueError, match=r"^No such file or directory \(os error 2\)$"):
        corpus.save(str(tmp_path / "missing-dir" / "c.crp"))
    with pytest.raises(ValueError, match=r"^Is a directory \(os error 21\)$"):
        corpus.save(str(tmp_path))
    with pytest.raises(TypeError, match="^argument 'path'"):
        corpus.save(None)


# (id, mode, the file belongs to root, expected outcome)
NOT_WRITABLE_CASES = [
    ("read-only", 0o444, False, "ValueError: Permission denied (os error 13)"),
    ("another-owner", 0o644, True, "ValueError: Permission denied (os error 13)"),
    ("open-to-all", 0o666, True, "saved"),
]


@pytest.mark.parametrize("mode,of_root,outcome", [c[1:] for c in NOT_WRITABLE_CASES],
                         ids=[c[0] for c in NOT_WRITABLE_CASES])
def test_save_refuses_a_file_the_caller_may_not_write(shared_dir, as_another_user, mode, of_root,
                                                      outcome):
    # The rename that replaces a file needs only a writable directory.
    if of_root and os.geteuid() != 0:
        pytest.skip("needs a file of another user: run as root")
    path = os.path.join(shared_dir, "c.crp")
    with open(path, "wb") as f:
        f.write(b"old contents")
    os.chmod(path, mode)
    corpus = Corpus.from_dtm([[1, 0], [0, 2]])
    assert as_another_user(lambda: corpus.save(path)) == outcome
    with open(path, "rb") as f:
        assert f.read() == (EXAMPLE_72 if outcome == "saved" else b"old contents")
    assert os.listdir(shared_dir) == ["c.crp"]
