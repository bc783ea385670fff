"""Hostile sizes and argument values: bounded memory, refusals before any
allocation, and no call that cannot be stopped.

Bounds tested elsewhere: a corpus-file header claiming 2^32-1 words or
documents (test_files.py, corpus_file_test.cpp, which also bounds the largest
allocation), a pattern over RE2's size limit (test_corpus.py), count-matrix
entries of 1e300 or inf (test_dtm.py, test_infer.py), huge n_iter and
iterations (test_infer.py, test_train.py).  A line without end (/dev/zero read
as a text file) is refused once it passes the memory budget; that is tested in
text_file_test.cpp with a small limit, since reaching half of this machine's
memory would take too long here.
"""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from _korrin import Corpus, train

MB = 1 << 20

# Loads a text file in a fresh interpreter and prints how far its peak
# resident memory rose above its size before the load (KiB).  Writing 5 to
# clear_refs resets the peak (VmHWM) to the current size.
PEAK_SCRIPT = """
import sys
from _korrin import Corpus
def status(field):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
corpus = Corpus.from_text_file(sys.argv[1])
print(status("VmHWM") - before, corpus.num_docs, corpus.total_tokens)
"""


def peak_growth_of_loading(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(path)], env=env, check=True,
                         capture_output=True, text=True).stdout.split()
    return int(out[0]) * 1024, int(out[1]), int(out[2])


@pytest.mark.parametrize("size_mb", [10, 100])
def test_single_line_file_loads_in_memory_proportional_to_its_size(tmp_path, size_mb):
    # One line of 1000-letter words: the loader holds the line and one word id
    # per token, nothing per byte beyond that.  A line kept in several copies,
    # or a buffer regrown without bound, would need many times the file.
    word = "abcdefghij" * 100
    count = size_mb * MB // (len(word) + 1)
    path = tmp_path / "line.txt"
    with open(path, "w") as f:
        for _ in range(count // 1000):
            f.write((word + " ") * 1000)
        f.write("\n")
    growth, num_docs, tokens = peak_growth_of_loading(path)
    assert (num_docs, tokens) == (1, count // 1000 * 1000)
    assert growth <= 3 * size_mb * MB, f"peak grew by {growth / MB:.0f} MiB"


@pytest.mark.parametrize("num_topics,distinct", [
    (2**31, True),   # each word once: packed counts fit, the tables do not
    (2**30, False),
    (2**64 - 1, False),
], ids=["2^31", "2^30", "2^64-1"])
def test_num_topics_beyond_memory_is_refused_before_allocating(num_topics, distinct):
    texts = ["alpha beta", "gamma delta"] if distinct else ["alpha beta alpha", "beta gamma"]
    with pytest.raises(ValueError) as info:
        train(Corpus.from_strings(texts), num_topics=num_topics, iterations=1)
    message = str(info.value)
    assert (" bytes, more than the " in message or "a word can occur at most" in message), message


@pytest.fixture(scope="module")
def small_model():
    texts = ["apple banana cherry", "banana cherry apple", "falcon eagle hawk"] * 3
    return train(Corpus.from_strings(texts), num_topics=3, iterations=10, seed=1)


# Each call, uninterrupted, would run for minutes to centuries; a pending
# signal must end it with the signal's exception.
ENDLESS_CALLS = [
    ("train-samples-without-sweeps", lambda m, c: train(
        c, num_topics=2, iterations=0, num_samples=2**64 - 1, sample_interval=0)),
    ("train-sample-interval", lambda m, c: train(
        c, num_topics=2, iterations=0, num_samples=1, sample_interval=2**64 - 1)),
    ("infer-initial-draws", lambda m, c: m.infer(
        [[5e7] + [0] * (m.num_types - 1)] * 2000, 0, 1)),
]


@pytest.mark.parametrize("call", [c[1] for c in ENDLESS_CALLS], ids=[c[0] for c in ENDLESS_CALLS])
def test_no_argument_value_makes_a_call_unstoppable(small_model, call):
    corpus = Corpus.from_strings(["apple banana cherry"] * 50)
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            call(small_model, corpus)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# Loads a FIFO as a text file in a fresh interpreter and reports how the call
# ended.  Every word is a stopword, so the documents are dropped and memory
# stays flat however long the FIFO is fed.
FIFO_SCRIPT = """
import signal, sys
from _korrin import Corpus
signal.signal(signal.SIGINT, signal.default_int_handler)
print("calling", flush=True)
try:
    Corpus.from_text_file(sys.argv[1], stopwords=["alpha", "beta", "gamma"])
except KeyboardInterrupt:
    print("KeyboardInterrupt")
else:
    print("returned")
"""


def feed_forever(path, stop):
    chunk = b"alpha beta gamma\n" * 4096
    try:
        with open(path, "wb", buffering=0) as f:  # waits for the reader
            while not stop.is_set():
                f.write(chunk)
    except BrokenPipeError:  # the reader has gone
        pass


@pytest.mark.parametrize("fed", [False, True], ids=["nobody-writes", "fed-forever"])
def test_ctrl_c_stops_loading_a_fifo(tmp_path, fed):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    stop = threading.Event()
    feeder = threading.Thread(target=feed_forever, args=(fifo, stop), daemon=True)
    if fed:
        feeder.start()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", FIFO_SCRIPT, fifo], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "calling\n"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        # A load that ignores Ctrl-C would wait or read for ever: the timeout
        # turns that into a failure.
        out, err = proc.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("Ctrl-C did not stop the load within 10 s")
    finally:
        stop.set()
        if fed:
            # A feeder still waiting for its reader is let go by one that
            # comes and leaves.
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            feeder.join(10)
    assert (out, proc.returncode) == ("KeyboardInterrupt\n", 0), err


def test_a_signal_is_seen_while_a_large_file_is_read(tmp_path):
    # A regular file never makes the loader wait, so only the check every few
    # megabytes can see the signal while the file is still being read; a
    # loader that never checked would run the handler only after returning,
    # with the file closed.
    path = tmp_path / "large.txt"
    with open(path, "wb") as f:
        f.write(b"alpha beta gamma\n" * (64 * MB // 17))
    target = str(path)

    def file_is_open():
        fds = os.listdir("/proc/self/fd")
        return any(os.path.realpath(f"/proc/self/fd/{fd}") == target for fd in fds)

    seen = []

    def handler(signum, frame):
        seen.append(file_is_open())
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        with pytest.raises(KeyboardInterrupt):
            Corpus.from_text_file(target, stopwords=["alpha", "beta", "gamma"])
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert seen == [True]
