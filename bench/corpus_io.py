"""Corpus-building and corpus-file throughput on real text.

Builds the King James Bible (Debian's bible-kjv-text, one verse per line,
installed with apt-get when missing) with Corpus.from_text_file and
Corpus.from_tsv_file, then saves the corpus to korrin's binary file and loads it
again.  Prints MB/s for each and how many times faster loading the binary file is
than rebuilding the corpus from its text.  Best of several runs; nothing is
asserted.

    make bench-corpus
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from _korrin import Corpus

KJV_RANGE = "gen1:1-rev22:21"
RUNS = 5


def ensure_kjv(path):
    if os.path.exists(path):
        return
    scripts = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts")
    subprocess.run([os.path.join(scripts, "apt_install.sh"), "bible-kjv", "bible-kjv-text"],
                   check=True)
    text = subprocess.run(["bible", "-f", KJV_RANGE], check=True, capture_output=True,
                          stdin=subprocess.DEVNULL).stdout
    with open(path, "wb") as f:
        f.write(text)


def best_seconds(fn, runs=RUNS):
    best = float("inf")
    result = None
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    work = tempfile.mkdtemp(prefix="korrin-bench-")
    try:
        plain = os.path.join(work, "kjv.txt")
        ensure_kjv(plain)
        tsv = os.path.join(work, "kjv.tsv")
        with open(plain, encoding="utf-8") as src, open(tsv, "w", encoding="utf-8") as dst:
            for line in src:
                ref, _, text = line.strip().partition(" ")
                if text:
                    dst.write(f"{ref}\tKJV\t{text}\n")
        binary = os.path.join(work, "kjv.crp")
        mb_plain = os.path.getsize(plain) / 1e6
        mb_tsv = os.path.getsize(tsv) / 1e6

        t_plain, corpus = best_seconds(lambda: Corpus.from_text_file(plain, id_field=True))
        t_tsv, _ = best_seconds(
            lambda: Corpus.from_tsv_file(tsv, label_column=1, text_column=2))
        t_save, _ = best_seconds(lambda: corpus.save(binary))
        mb_bin = os.path.getsize(binary) / 1e6
        t_load, loaded = best_seconds(lambda: Corpus.load(binary))
        assert repr(loaded) == repr(corpus)

        print(f"corpus: {corpus} from {mb_plain:.2f} MB of text (KJV, one verse per line)")
        rows = [
            ("from_text_file (plain, id_field)", mb_plain, t_plain),
            ("from_tsv_file (id, label, text)", mb_tsv, t_tsv),
            ("save (binary file)", mb_bin, t_save),
            ("load (binary file)", mb_bin, t_load),
        ]
        print(f"{'operation':36s} {'MB':>7s} {'seconds':>9s} {'MB/s':>8s}")
        for name, mb, t in rows:
            print(f"{name:36s} {mb:7.2f} {t:9.4f} {mb / t:8.1f}")
        print(f"loading the binary file is {t_plain / t_load:.1f}x faster than rebuilding "
              f"from the text")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
