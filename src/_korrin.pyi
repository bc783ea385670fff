"""Type stub for the _korrin extension module."""
from collections.abc import Sequence
from typing import final

__all__: list[str]

@final
class Corpus:
    """A tokenised document collection: vocabulary, documents, names and labels."""

    @staticmethod
    def from_strings(
        docs: Sequence[str],
        doc_ids: Sequence[str] | None = None,
        stopwords: Sequence[str] | None = None,
        min_doc_freq: int = 1,
        max_doc_fraction: float = 1.0,
        token_regex: str | None = None,
    ) -> Corpus: ...
    @property
    def num_docs(self) -> int: ...
    @property
    def num_types(self) -> int: ...
    @property
    def total_tokens(self) -> int: ...
    @property
    def vocabulary(self) -> list[str]:
        """Ordered vocabulary list: vocabulary[word_id] == word string."""
    @property
    def doc_names(self) -> list[str]: ...
    @property
    def doc_labels(self) -> list[str]: ...
