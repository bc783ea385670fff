"""Saves killed with SIGKILL at random moments: the old file or the new one, never a mixture.

A forked child saves the new contents over and over; the parent kills it
after a random delay, so that the kill lands before, during and after the
write, the fsync and the rename. The file must then hold the old bytes or
the new ones exactly; the temporary file a killed save leaves behind is
gone once the next save of the same file has run.
"""
import itertools
import os
import random
import signal
import time

import numpy as np
import pytest

import korrin
from korrin import vis

KILLS = 12  # per writer: a few seconds in all


def _texts(seed, n_docs=400):
    rng = np.random.default_rng(seed)
    words = ["".join(t) for t in itertools.product("abcdefg", repeat=3)]
    return [" ".join(rng.choice(words, size=60)) for _ in range(n_docs)]


@pytest.fixture(scope="module")
def versions():
    """Per writer, (write old, write new): two different contents of each kind."""
    old_corpus = korrin.Corpus.from_strings(_texts(1, 50), max_doc_fraction=1.0, min_doc_freq=1)
    new_corpus = korrin.Corpus.from_strings(_texts(2), max_doc_fraction=1.0, min_doc_freq=1)
    old_model = korrin.train(old_corpus, num_topics=3, iterations=3)
    new_model = korrin.train(new_corpus, num_topics=20, iterations=3)
    old_lda = korrin.LDA(n_components=3, max_iter=3, random_state=0).fit(old_corpus)
    new_lda = korrin.LDA(n_components=20, max_iter=3, random_state=0).fit(new_corpus)
    return {
        "LDA.save": (old_lda.save, new_lda.save),
        "TopicModel.save": (lambda p: old_model.save(str(p)), lambda p: new_model.save(str(p))),
        "Corpus.save": (lambda p: old_corpus.save(str(p)), lambda p: new_corpus.save(str(p))),
        "vis.report": (lambda p: vis.report(old_model, old_corpus, p),
                       lambda p: vis.report(new_model, new_corpus, p)),
    }


def _saving_child(write, path):
    pid = os.fork()
    if pid == 0:  # the child saves until it is killed
        try:
            while True:
                write(path)
        finally:
            os._exit(1)
    return pid


@pytest.mark.parametrize("name", ["LDA.save", "TopicModel.save", "Corpus.save", "vis.report"])
def test_a_killed_save_leaves_the_old_file_or_the_new_one(versions, name, tmp_path):
    write_old, write_new = versions[name]
    path = tmp_path / "out"
    write_new(path)
    new = path.read_bytes()
    write_old(path)
    old = path.read_bytes()
    assert old != new
    rng = random.Random(7)
    # Time one save, to spread the kills over it.
    started = time.monotonic()
    write_new(tmp_path / "timing")
    one_save = time.monotonic() - started
    os.unlink(tmp_path / "timing")
    seen = set()
    for kill in range(KILLS):
        write_old(path)
        pid = _saving_child(write_new, path)
        if kill == KILLS - 1:
            # On a loaded machine the random delays may all fall before the
            # child's first rename: the last kill waits for the new file,
            # then lands in a later save.
            deadline = time.monotonic() + 60
            while path.read_bytes() != new and time.monotonic() < deadline:
                time.sleep(one_save / 10)
        time.sleep(rng.uniform(0, 2.5 * one_save))
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        assert os.WIFSIGNALED(status), "the child stopped by itself"
        contents = path.read_bytes()
        assert contents in (old, new), f"a mixture of {len(contents)} bytes"
        seen.add(contents == new)
    # The next save removes what the killed ones left behind.
    write_old(path)
    assert path.read_bytes() == old
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]
    # The child did save: kills that land before its first rename keep the
    # old file, later ones find the new file.
    assert True in seen
