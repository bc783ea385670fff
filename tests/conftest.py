import pytest

import _korrin


@pytest.fixture
def corpus3():
    """Three small documents, enough for binding and property tests."""
    return _korrin.Corpus.from_strings(["The cat sat.", "A cat!", "dogs and cats"])
