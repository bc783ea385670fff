"""Tokenising and lower-casing of a multilingual fixture, token by token.

tests/data/multilingual.txt (one document per line) exercises what the
Unicode tables inside RE2 and ICU decide: Greek final sigma, Turkish dotted
and dotless I under the root locale, one-to-many and titlecase mappings,
scripts outside the BMP and of recent Unicode versions, combining marks,
non-Latin digits.  tests/data/multilingual_tokens.json holds the tokens of
every document under each pattern below, as a build against Debian 12's
system RE2 and ICU gives them; the release wheel links its own copies of the
libraries, and must give exactly the same tokens.

Run this file as a script to write the expected tokens anew from the
_korrin on the path (only ever from a build against the system libraries).
"""
import json
import pathlib
import sys

import numpy as np
import pytest

import _korrin

DATA = pathlib.Path(__file__).parent / "data"
FIXTURE = DATA / "multilingual.txt"
EXPECTED = DATA / "multilingual_tokens.json"

# name -> token pattern (None: the default one)
PATTERNS = {
    "default": None,
    # letters, marks and numbers of every script
    "letters-marks-numbers": r"[\p{L}\p{M}\p{N}]+",
    # general categories and scripts: upper or title case starts, Greek and Han runs
    "case-and-script": r"\p{Lu}\p{Ll}*|\p{Lt}\p{Ll}*|\p{Greek}+|\p{Han}+|\p{Nd}+",
    # RE2's case folding: every word with some form of sigma or of k
    "case-folded": r"(?i)\p{L}*[σk]\p{L}*",
    # the Perl and POSIX classes (ASCII only) and symbols
    "perl-posix-symbols": r"[[:alpha:]]+|\d+|\p{So}|\p{Sm}",
}


def documents():
    return FIXTURE.read_text(encoding="utf-8").splitlines()


def tokens_of(text, pattern):
    """The tokens of one document, in order (a list of str)."""
    corpus = _korrin.Corpus.from_strings([text], token_regex=pattern)
    offsets, ids = (np.asarray(a).tolist() for a in _korrin._corpus_token_arrays(corpus))
    # A document without tokens is dropped from the corpus.
    assert offsets == ([0, len(ids)] if ids else [0]), offsets
    vocabulary = corpus.vocabulary
    return [vocabulary[i] for i in ids]


def expected_tokens():
    return json.loads(EXPECTED.read_text(encoding="utf-8"))


def test_expected_file_covers_every_pattern_and_document():
    expected = expected_tokens()
    assert sorted(expected) == sorted(PATTERNS)
    for name, rows in expected.items():
        assert len(rows) == len(documents()), name
    # The fixture is only a test if it has tokens the lower-casing changes.
    flat = [t for row in expected["default"] for t in row]
    assert {"οδυσσευς", "i\u0307stanbul", "straße", "ǆemal"} <= set(flat)


@pytest.mark.parametrize("name", PATTERNS)
def test_tokens_match_the_system_library_build(name):
    want = expected_tokens()[name]
    for line, (text, row) in enumerate(zip(documents(), want, strict=True), start=1):
        assert tokens_of(text, PATTERNS[name]) == row, f"line {line}: {text}"


if __name__ == "__main__":
    result = {name: [tokens_of(text, pattern) for text in documents()]
              for name, pattern in PATTERNS.items()}
    EXPECTED.write_text(json.dumps(result, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    sys.stdout.write(f"wrote {EXPECTED}\n")
