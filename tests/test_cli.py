"""The korrin shell command, run as a user runs it (a subprocess) on real files."""

import fcntl
import importlib.metadata
import json
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time

import numpy as np
import pytest

import _korrin
import korrin

CAT = "cat dog mat pet fur paw tail bark meow purr".split()
BANK = "stock market bank share fund price trade bond yield profit".split()
TRAIN = dict(iterations=40, burn_in=10, optimize_interval=10, num_samples=2, sample_interval=3)
FIT_FLAGS = ["--iterations", "40", "--burn-in", "10", "--optimize-interval", "10",
             "--samples", "2", "--sample-interval", "3"]


# The child imports the same korrin and _korrin as this process, from any folder.
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(
    [os.path.dirname(os.path.dirname(korrin.__file__)), os.path.dirname(_korrin.__file__)]
    + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])}


def korrin_cmd(*args, cwd, timeout=120, **kwargs):
    return subprocess.run([sys.executable, "-m", "korrin", *map(str, args)], cwd=cwd, env=ENV,
                          capture_output=True, text=True, timeout=timeout, **kwargs)


def texts(n=40, seed=1):
    rng = np.random.default_rng(seed)
    return [" ".join(rng.choice(CAT if d % 2 else BANK, size=10)) for d in range(n)]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The same documents as a text file (with a blank line), a TSV file, a directory
    and a corpus file; and a fitted model."""
    root = tmp_path_factory.mktemp("cli")
    docs = texts()
    lines = docs[:5] + [""] + docs[5:]
    (root / "docs.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")
    (root / "docs.tsv").write_text(
        "".join(f"d{i}\t{'cat' if i % 2 else 'bank'}\t{t}\n" for i, t in enumerate(docs)),
        encoding="utf-8")
    folder = root / "folder" / "sub"
    folder.mkdir(parents=True)
    for i, t in enumerate(docs):
        (folder / f"{i:02d}.txt").write_text(t, encoding="utf-8")
    (root / "folder" / ".hidden").write_text("ignored words here", encoding="utf-8")
    korrin.Corpus.from_strings(docs).save(str(root / "docs.crp"))
    result = korrin_cmd("fit", "docs.txt", "--topics", 2, "--output", "model.kmod", "--seed", 5,
                        *FIT_FLAGS, cwd=root)
    assert result.returncode == 0, result.stderr
    return root


# Each input form and the corpus korrin's Python API reads from it.
INPUTS = {
    "text": ([], "docs.txt", lambda r: korrin.Corpus.from_text_file(str(r / "docs.txt"))),
    "tsv": (["--input-format", "tsv", "--text-column", "2", "--label-column", "1"], "docs.tsv",
            lambda r: korrin.Corpus.from_tsv_file(str(r / "docs.tsv"), text_column=2,
                                                  label_column=1)),
    "directory": ([], "folder", lambda r: korrin.Corpus.from_strings(
        texts(), doc_ids=[f"sub/{i:02d}.txt" for i in range(40)])),
    "corpus file": ([], "docs.crp", lambda r: korrin.Corpus.load(str(r / "docs.crp"))),
    "stop words and pruning": (["--stopwords", "english", "--min-df", "2", "--max-df", "0.9"],
                               "docs.txt", lambda r: korrin.Corpus.from_text_file(
                                   str(r / "docs.txt"), stopwords=korrin.stopwords.english(),
                                   min_doc_freq=2, max_doc_fraction=0.9)),
}


@pytest.mark.parametrize("flags,name,read", INPUTS.values(), ids=INPUTS.keys())
def test_fit_trains_the_model_train_trains(files, tmp_path, flags, name, read):
    for sampler in ("sequential", "parallel", "blocked"):
        out = tmp_path / f"{sampler}.kmod"
        result = korrin_cmd("fit", files / name, "-k", 3, "-o", out, "--seed", 9,
                            "--sampler", sampler, "--threads", 2, *flags, *FIT_FLAGS, cwd=files)
        assert result.returncode == 0 and result.stdout == "" and result.stderr == "", result.stderr
        corpus = read(files)
        if sampler == "sequential":
            expected = _korrin.train(corpus, num_topics=3, seed=9, **TRAIN)
        else:
            trainer = _korrin._train_parallel if sampler == "parallel" else _korrin._train_blocked
            expected = trainer(corpus, num_topics=3, seed=9, num_threads=1, **TRAIN)
        got = korrin.TopicModel.load(str(out))
        assert got._to_bytes() == expected._to_bytes()
        assert got.doc_names == corpus.doc_names


def test_fit_with_early_stop_is_the_trainer_with_early_stop(files, tmp_path):
    out = tmp_path / "stopped.kmod"
    flags = ["--iterations", 1000, "--burn-in", 0, "--samples", 2, "--sample-interval", 3]
    result = korrin_cmd("fit", "docs.txt", "-k", 2, "-o", out, "--seed", 3, *flags,
                        "--early-stop", "0.5", "--early-stop-window", 2, cwd=files)
    assert result.returncode == 0, result.stderr
    # Everything is quiet at a tolerance of 0.5: the stop is at the third checkpoint.
    assert result.stderr == f"{out}: 150 of 1000 main sweeps run (early stop)\n"
    expected = _korrin.train(korrin.Corpus.from_text_file(str(files / "docs.txt")), num_topics=2,
                             seed=3, iterations=150, burn_in=0, num_samples=2, sample_interval=3)
    assert korrin.TopicModel.load(str(out))._to_bytes() == expected._to_bytes()


def test_corpus_command_writes_the_corpus_fit_reads(files, tmp_path):
    out = tmp_path / "built.crp"
    result = korrin_cmd("corpus", "docs.tsv", "--input-format", "tsv", "--text-column", 2,
                        "-o", out, cwd=files)
    assert result.returncode == 0, result.stderr
    assert result.stderr == f"{out}: 40 documents, 20 words, 400 tokens\n"
    built = korrin.Corpus.load(str(out))
    direct = korrin.Corpus.from_tsv_file(str(files / "docs.tsv"), text_column=2)
    assert all(np.array_equal(a, b) for a, b in zip(built._to_csr(), direct._to_csr()))
    assert built.doc_names == direct.doc_names == [f"d{i}" for i in range(40)]


def test_topics_and_inspect_print_the_model(files):
    model = korrin.TopicModel.load(str(files / "model.kmod"))
    words = model.top_words(4)
    text = korrin_cmd("topics", "model.kmod", "-n", 4, cwd=files)
    assert text.stdout == "".join(f"topic {k}: {' '.join(w)}\n" for k, w in enumerate(words))
    tsv = korrin_cmd("topics", "model.kmod", "-n", 4, "--format", "tsv", cwd=files)
    assert [line.split("\t") for line in tsv.stdout.splitlines()] == [[str(k), *w]
                                                                     for k, w in enumerate(words)]
    assert json.loads(korrin_cmd("topics", "model.kmod", "-n", 4, "--format", "json",
                                 cwd=files).stdout) == words
    # One topic is the animals', the other the bank's.
    assert {frozenset(w) <= frozenset(CAT) or frozenset(w) <= frozenset(BANK) for w in words} == {True}
    inspect = korrin_cmd("inspect", "model.kmod", cwd=files).stdout.splitlines()
    assert inspect[:5] == ["file: model.kmod", "kind: model file (TopicModel.save)", "topics: 2",
                           "vocabulary: 20 words", "training documents: 40"]


def test_a_model_read_from_a_pipe_is_read_once(files):
    # A first look at the pipe's magic bytes would take them from the reader.
    piped = subprocess.run([sys.executable, "-m", "korrin", "topics", "/dev/stdin", "-n", "4"],
                           cwd=files, env=ENV, capture_output=True, timeout=120,
                           input=(files / "model.kmod").read_bytes())
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout.decode() == korrin_cmd("topics", "model.kmod", "-n", 4, cwd=files).stdout


def test_infer_gives_one_row_per_document_in_order(files, tmp_path):
    model = korrin.TopicModel.load(str(files / "model.kmod"))
    lines = (files / "docs.txt").read_text(encoding="utf-8").splitlines()
    indptr, indices, data = _korrin._count_texts(lines, model.vocabulary, None)
    expected = np.asarray(model._infer_csr_fast(indptr, indices, data, 30, 42, num_threads=1))
    result = korrin_cmd("infer", "model.kmod", "docs.txt", "--iterations", 30, "--threads", 2,
                        cwd=files)
    rows = [line.split("\t") for line in result.stdout.splitlines()]
    assert rows[0] == ["document", "topic_0", "topic_1"]
    assert [r[0] for r in rows[1:]] == [f"doc_{i}" for i in range(41)]
    assert np.array_equal(np.array([[float(v) for v in r[1:]] for r in rows[1:]]), expected)
    # The blank line gets the prior mean.
    np.testing.assert_allclose(expected[5], model.alpha / np.sum(model.alpha), rtol=1e-12)
    out = tmp_path / "theta.jsonl"
    result = korrin_cmd("infer", "model.kmod", "docs.tsv", "--input-format", "tsv",
                        "--text-column", 2, "--format", "jsonl", "--iterations", 30,
                        "-o", out, cwd=files)
    assert result.returncode == 0 and result.stdout == ""
    records = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines()]
    assert [r["document"] for r in records] == [f"d{i}" for i in range(40)]
    no_blank = np.delete(expected, 5, axis=0)
    assert np.array_equal(np.array([r["topics"] for r in records]), no_blank)


def test_an_estimator_file_is_a_model_too(files, tmp_path):
    lda = korrin.LDA(n_components=2, max_iter=20, random_state=3).fit(
        korrin.Corpus.from_strings(texts()))
    lda.save(tmp_path / "est.klda")
    result = korrin_cmd("topics", tmp_path / "est.klda", cwd=files)
    assert result.stdout.splitlines() == [f"topic {k}: {' '.join(w)}"
                                          for k, w in enumerate(lda.top_words(10))]
    inspect = korrin_cmd("inspect", tmp_path / "est.klda", cwd=files).stdout
    assert "kind: estimator file (LDA.save)" in inspect and f"seed: {lda.seed_}" in inspect


def test_report_and_coherence(files, tmp_path):
    model = korrin.TopicModel.load(str(files / "model.kmod"))
    corpus = korrin.Corpus.from_text_file(str(files / "docs.txt"))
    scores = korrin.metrics.coherence(model, corpus, measure="c_npmi", top_n=5)
    result = korrin_cmd("coherence", "model.kmod", "docs.txt", "--measure", "c_npmi", "-n", 5,
                        cwd=files)
    lines = result.stdout.splitlines()
    assert [float(line.split("\t")[1]) for line in lines[:2]] == pytest.approx(scores, abs=5e-5)
    assert lines[2] == f"mean\t{np.mean(scores):.4f}"
    page = tmp_path / "report.html"
    result = korrin_cmd("report", "model.kmod", "docs.txt", "-o", page, "--title", "Pets", cwd=files)
    assert result.returncode == 0, result.stderr
    html = page.read_text(encoding="utf-8")
    assert html.startswith("<!DOCTYPE html>") and "Pets" in html
    assert sorted(os.listdir(tmp_path)) == ["report.html"]  # no temporary file left


# (arguments, exit status, what standard error says); {tmp} is a fresh folder.
ERRORS = {
    "no command": ([], 2, "the following arguments are required: COMMAND"),
    "unknown command": (["train"], 2, "invalid choice: 'train'"),
    "fit without topics": (["fit", "docs.txt", "-o", "m"], 2, "required: -k/--topics"),
    "zero topics": (["fit", "docs.txt", "-k", "0", "-o", "m"], 2, "must be 1 or more: '0'"),
    "bad max-df": (["fit", "docs.txt", "-k", "2", "-o", "m", "--max-df", "2"], 2,
                   r"must be in \[0, 1\]: '2'"),
    "missing input": (["fit", "nothing.txt", "-k", "2", "-o", "m"], 1,
                      "korrin fit: error: nothing.txt: No such file or directory"),
    "missing model": (["topics", "nothing.kmod"], 1,
                      "korrin topics: error: nothing.kmod: No such file or directory"),
    "missing infer input": (["infer", "model.kmod", "gone/"], 1, "gone/: No such file"),
    "a corpus as model": (["topics", "docs.crp"], 1,
                          "docs.crp: this is a corpus file, not a model"),
    "a text as model": (["inspect", "docs.txt"], 1,
                        "docs.txt: model file: the data at offset 0 does not start with"),
    "missing stopword file": (["fit", "docs.txt", "-k", "2", "-o", "m", "--stopwords", "s.txt"],
                              1, "korrin fit: error: s.txt: No such file or directory"),
    "save into a missing folder": (["fit", "docs.txt", "-k", "2", "-o", "{tmp}/no/m.kmod",
                                    "--iterations", "2"], 1, "{tmp}/no/m.kmod: No such file"),
    "report into a missing folder": (["report", "model.kmod", "docs.txt", "-o", "{tmp}/no/r.html"],
                                     1, "{tmp}/no/r.html: no such folder to write into"),
    "bad pattern": (["fit", "docs.txt", "-k", "2", "-o", "m", "--token-pattern", "("], 1,
                    r"(?s)korrin fit: error: --token-pattern '\(': regex parse error:.*unclosed group"),
    "bad pattern in infer": (["infer", "model.kmod", "docs.txt", "--token-pattern", "a{99999}"],
                             1, "korrin infer: error: --token-pattern 'a\\{99999\\}': regex"),
    "short TSV line": (["infer", "model.kmod", "docs.txt", "--input-format", "tsv"], 1,
                       "docs.txt: line 1 has 1 columns, column 1 is needed"),
    "early stop of 1": (["fit", "docs.txt", "-k", "2", "-o", "m", "--early-stop", "1"], 2,
                        "must be between 0 and 1: '1'"),
}


@pytest.mark.parametrize("args,status,message", ERRORS.values(), ids=ERRORS.keys())
def test_errors_name_the_file_and_exit_as_a_shell_expects(files, tmp_path, args, status, message):
    args = [a.replace("{tmp}", str(tmp_path)) for a in args]
    result = korrin_cmd(*args, cwd=files)
    assert result.returncode == status
    assert result.stdout == ""
    if status == 1:
        assert result.stderr.startswith(f"korrin {args[0]}: error: ")
    import re
    assert re.search(message.replace("{tmp}", re.escape(str(tmp_path))), result.stderr), result.stderr
    assert "Traceback" not in result.stderr
    assert not os.path.exists(files / "m") and sorted(os.listdir(tmp_path)) == []


def test_a_file_that_is_not_utf8_is_named(tmp_path, files):
    (tmp_path / "a.txt").write_text("cat dog", encoding="utf-8")
    (tmp_path / "b.txt").write_bytes(b"caf\xe9 au lait")
    result = korrin_cmd("infer", "model.kmod", tmp_path, cwd=files)
    assert result.returncode == 1
    assert result.stderr == f"korrin infer: error: {tmp_path / 'b.txt'}: not UTF-8 text (byte 3)\n"


def _stderr_until(process, marker, timeout=60):
    seen = b""
    deadline = time.monotonic() + timeout
    while marker not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([process.stderr], [], [], 1)
        if ready:
            chunk = os.read(process.stderr.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
    return seen


def test_ctrl_c_stops_cleanly_and_leaves_no_partial_output(files, tmp_path):
    target = tmp_path / "model.kmod"
    target.write_bytes(b"the old model")
    process = subprocess.Popen(
        [sys.executable, "-m", "korrin", "fit", "docs.txt", "-k", "2", "-o", str(target),
         "--iterations", "10000000", "--progress"], cwd=files, env=ENV,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert b"korrin fit" in _stderr_until(process, b"korrin fit")  # training has begun
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 130
    assert err.decode().rstrip().endswith("korrin fit: interrupted")
    assert b"Traceback" not in err
    assert target.read_bytes() == b"the old model"
    assert sorted(os.listdir(tmp_path)) == ["model.kmod"]


def test_progress_bar_on_a_terminal_only(files, tmp_path):
    args = [sys.executable, "-m", "korrin", "fit", "docs.txt", "-k", "2", "-o",
            str(tmp_path / "m.kmod"), "--iterations", "30"]
    piped = subprocess.run(args, cwd=files, env=ENV, capture_output=True, timeout=120)
    assert piped.returncode == 0 and piped.stderr == b""
    leader, follower = pty.openpty()
    # A terminal of 24 lines of 100 columns (a new pseudo-terminal has 0 x 0).
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    try:
        process = subprocess.Popen(args, cwd=files, env=ENV, stdout=subprocess.PIPE,
                                   stderr=follower)
        os.close(follower)
        shown = b""
        while True:
            ready, _, _ = select.select([leader], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal closed with the process
                break
            if not chunk:
                break
            shown += chunk
        assert process.wait(timeout=60) == 0
    finally:
        os.close(leader)
    assert b"korrin fit" in shown and b"100%" in shown


def test_console_script_is_the_same_command():
    scripts = [e for e in importlib.metadata.entry_points(group="console_scripts")
               if e.name == "korrin"]
    if not scripts:
        pytest.skip("korrin is not installed (the console script comes with the wheel)")
    assert scripts[0].value == "korrin.cli:main"
    executable = shutil.which("korrin", path=os.path.dirname(sys.executable))
    assert executable is not None
    result = subprocess.run([executable, "--version"], capture_output=True, text=True, timeout=60)
    assert result.stdout == f"korrin {korrin.__version__}\n"


def test_every_command_has_help(files):
    top = korrin_cmd("--help", cwd=files)
    assert top.returncode == 0
    for command in ("corpus", "fit", "topics", "infer", "coherence", "report", "inspect"):
        assert command in top.stdout
        result = korrin_cmd(command, "--help", cwd=files)
        assert result.returncode == 0 and result.stdout.startswith(f"usage: korrin {command}")
