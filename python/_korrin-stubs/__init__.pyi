"""Type stub for the _korrin extension module."""
import os
from collections.abc import Callable, Sequence
from typing import NoReturn, final

from typing_extensions import Buffer

__all__ = ["Corpus", "TopicModel", "train", "load_stopwords"]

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
    @staticmethod
    def from_text_file(
        path: str,
        *,
        stopwords: Sequence[str] | None = None,
        min_doc_freq: int = 1,
        max_doc_fraction: float = 1.0,
        id_field: bool = False,
        token_regex: str | None = None,
    ) -> Corpus: ...
    @staticmethod
    def from_tsv_file(
        path: str,
        *,
        id_column: int = 0,
        label_column: int | None = None,
        text_column: int = 1,
        stopwords: Sequence[str] | None = None,
        min_doc_freq: int = 1,
        max_doc_fraction: float = 1.0,
        token_regex: str | None = None,
    ) -> Corpus: ...
    @staticmethod
    def from_dtm(
        x: Sequence[Sequence[float]], vocabulary: Sequence[str] | None = None
    ) -> Corpus: ...
    @staticmethod
    def load(path: str) -> Corpus: ...
    def save(self, path: str) -> None: ...
    @staticmethod
    def _from_bytes(data: bytes) -> Corpus: ...
    def __reduce__(self) -> tuple[Callable[[bytes], Corpus], tuple[bytes]]: ...
    @staticmethod
    def _from_csr(
        indptr: Buffer,
        indices: Buffer,
        data: Buffer,
        num_columns: int,
        vocabulary: Sequence[str] | None = None,
    ) -> tuple[Corpus, _ArrayView]: ...
    def _to_csr(
        self,
    ) -> tuple[_ArrayView, _ArrayView, _ArrayView, _ArrayView, _ArrayView]: ...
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

@final
class TopicModel:
    """A fitted LDA topic model; made only by train()."""

    @property
    def num_topics(self) -> int: ...
    @property
    def num_types(self) -> int: ...
    @property
    def num_docs(self) -> int: ...
    @property
    def vocabulary(self) -> list[str]:
        """Ordered vocabulary list: vocabulary[word_id] == word string."""
    @property
    def doc_names(self) -> list[str]: ...
    @property
    def doc_labels(self) -> list[str]: ...
    @property
    def alpha(self) -> list[float]:
        """Per-topic alpha values (asymmetric Dirichlet)."""
    @property
    def beta(self) -> float:
        """Symmetric word prior beta."""
    def top_words(self, n: int = 10) -> list[list[str]]: ...
    def topic_word_matrix(self) -> list[list[float]]: ...
    def doc_topic_matrix(self) -> list[list[float]]: ...
    def get_doc_topics(self, doc_idx: int) -> list[float]: ...
    def log_likelihood(self, corpus: Corpus) -> float: ...
    def infer(self, x: Sequence[Sequence[float]], n_iter: int, seed: int) -> list[list[float]]: ...
    def infer_strings(
        self, docs: Sequence[str], n_iter: int = 50, seed: int = 42
    ) -> list[list[float]]: ...
    def save(self, path: str | os.PathLike[str], *, compact: bool = False) -> None: ...
    @staticmethod
    def load(path: str | os.PathLike[str]) -> TopicModel: ...
    @staticmethod
    def _from_bytes(data: bytes) -> TopicModel: ...
    def __reduce__(self) -> tuple[Callable[[bytes], TopicModel], tuple[bytes]]: ...
    def _word_topic_view(self) -> _ArrayView: ...
    def _doc_topic_view(self) -> _ArrayView: ...
    def _to_bytes(self, *, compact: bool = False) -> bytes: ...
    def _infer_csr(
        self, indptr: Buffer, indices: Buffer, data: Buffer, n_iter: int, seed: int
    ) -> _ArrayView: ...
    def _infer_csr_fast(
        self,
        indptr: Buffer,
        indices: Buffer,
        data: Buffer,
        n_iter: int,
        seed: int,
        num_threads: int = 1,
    ) -> _ArrayView: ...

@final
class _ArrayView:
    """A read-only array shared with NumPy without a copy: numpy.asarray(view) or memoryview(view)."""

    def __buffer__(self, flags: int, /) -> memoryview: ...

def train(
    corpus: Corpus,
    num_topics: int = 10,
    iterations: int = 1000,
    burn_in: int = 200,
    optimize_interval: int = 50,
    num_samples: int = 5,
    sample_interval: int = 25,
    alpha_sum: float | None = None,
    beta: float = 0.01,
    seed: int = 42,
    verbose: bool = False,
) -> TopicModel: ...

def load_stopwords(path: str) -> list[str]: ...

# Private: raises the internal-fault exception (a BaseException subclass) the
# way a broken invariant does; for tests of the error mapping.
def _check_internal_fault() -> NoReturn: ...

# Private: train() with a progress callback, called after every sweep as
# progress(sweep, total_sweeps, ll_per_token or None); nothing is printed.
def _train(
    corpus: Corpus,
    num_topics: int = 10,
    iterations: int = 1000,
    burn_in: int = 200,
    optimize_interval: int = 50,
    num_samples: int = 5,
    sample_interval: int = 25,
    alpha_sum: float | None = None,
    beta: float = 0.01,
    seed: int = 42,
    progress: Callable[[int, int, float | None], object] | None = None,
    early_stop_tolerance: float = 0.0,
    early_stop_window: int = 3,
) -> TopicModel: ...

# Private: training with the parallel chain on num_threads threads, the GIL
# released while sweeps run; the model never depends on num_threads.
def _train_parallel(
    corpus: Corpus,
    num_topics: int = 10,
    iterations: int = 1000,
    burn_in: int = 200,
    optimize_interval: int = 50,
    num_samples: int = 5,
    sample_interval: int = 25,
    alpha_sum: float | None = None,
    beta: float = 0.01,
    seed: int = 42,
    num_threads: int = 1,
    progress: Callable[[int, int, float | None], object] | None = None,
    early_stop_tolerance: float = 0.0,
    early_stop_window: int = 3,
) -> TopicModel: ...
def _train_blocked(
    corpus: Corpus,
    num_topics: int = 10,
    iterations: int = 1000,
    burn_in: int = 200,
    optimize_interval: int = 50,
    num_samples: int = 5,
    sample_interval: int = 25,
    alpha_sum: float | None = None,
    beta: float = 0.01,
    seed: int = 42,
    num_threads: int = 1,
    num_blocks: int = 0,
    progress: Callable[[int, int, float | None], object] | None = None,
    early_stop_tolerance: float = 0.0,
    early_stop_window: int = 3,
) -> TopicModel: ...

# Private: the vocabulary Corpus.from_strings builds with these options and
# every text's counts over it, as CSR rows (indptr, indices, data).
def _vectorize(
    texts: Sequence[str],
    stopwords: Sequence[str] | None = None,
    min_doc_freq: int = 1,
    max_doc_fraction: float = 1.0,
    token_regex: str | None = None,
) -> tuple[list[str], _ArrayView, _ArrayView, _ArrayView]: ...

# Private: each text's counts over a given vocabulary, as CSR rows.
def _count_texts(
    texts: Sequence[str], vocabulary: Sequence[str], token_regex: str | None = None
) -> tuple[_ArrayView, _ArrayView, _ArrayView]: ...

# Private (korrin.metrics): co-occurrence counts of words over documents or
# sliding windows (window_size tokens; 0: whole documents), as
# (num_windows, word_counts, pair_counts); pairs is a flat array of indices
# into words, two per pair.
def _cooccurrence_counts(
    corpus: Corpus, words: Buffer, pairs: Buffer, window_size: int
) -> tuple[int, _ArrayView, _ArrayView]: ...
def _cooccurrence_counts_texts(
    texts: Sequence[str],
    words: Sequence[str],
    pairs: Buffer,
    window_size: int,
    token_regex: str | None = None,
) -> tuple[int, _ArrayView, _ArrayView]: ...
def _cooccurrence_counts_tokens(
    documents: Sequence[Sequence[str]], words: Sequence[str], pairs: Buffer, window_size: int
) -> tuple[int, _ArrayView, _ArrayView]: ...

# Private (korrin.Phrases): phrases learned from token lists, as passes of
# (parts, score); applying them; texts as token lists.
def _learn_phrases(
    documents: Sequence[Sequence[str]],
    connector_words: Sequence[str],
    delimiter: str,
    scoring: str,
    threshold: float,
    min_count: int,
    max_length: int,
    breaks: Sequence[str] | None = None,
) -> list[list[tuple[tuple[str, ...], float]]]: ...
def _apply_phrases(
    documents: Sequence[Sequence[str]],
    passes: Sequence[Sequence[tuple[Sequence[str], float]]],
    connector_words: Sequence[str],
    delimiter: str,
    breaks: Sequence[str] | None = None,
) -> list[list[str]]: ...
def _tokenize_texts(texts: Sequence[str], token_regex: str | None = None) -> list[list[str]]: ...
def _phrase_counts(
    documents: Sequence[Sequence[str]],
    passes: Sequence[Sequence[tuple[Sequence[str], float]]],
    connector_words: Sequence[str],
    delimiter: str,
    breaks: Sequence[str] | None = None,
) -> tuple[int, list[str], list[int], list[tuple[str, ...]], list[int]]: ...
def _select_phrases(
    total_tokens: int,
    words: Sequence[str],
    word_counts: Sequence[int],
    candidates: Sequence[Sequence[str]],
    candidate_counts: Sequence[int],
    passes: Sequence[Sequence[tuple[Sequence[str], float]]],
    connector_words: Sequence[str],
    delimiter: str,
    scoring: str,
    threshold: float,
    min_count: int,
    max_length: int,
) -> list[tuple[tuple[str, ...], float]]: ...

# Private (korrin.label_topics): n-gram label candidates and the documents
# holding each, each word and each (word, label) pair (flat, word-major).
def _label_counts(
    documents: Sequence[Sequence[str]],
    words: Sequence[str],
    stop_words: Sequence[str],
    min_n: int,
    max_n: int,
    min_docs: int,
    max_labels: int,
) -> tuple[int, list[tuple[str, ...]], _ArrayView, _ArrayView, _ArrayView]: ...

# Private (korrin.dask, korrin.metrics, korrin.vis): a corpus's documents as flat
# token arrays and back.
def _corpus_token_arrays(corpus: Corpus) -> tuple[_ArrayView, _ArrayView]: ...
def _corpus_from_token_arrays(
    offsets: Buffer,
    ids: Buffer,
    vocabulary: Sequence[str],
    doc_names: Sequence[str],
    doc_labels: Sequence[str],
) -> Corpus: ...

# Private (korrin.dask): the largest document frequency a corpus of num_docs
# documents keeps under max_doc_fraction.
def _doc_freq_upper_limit(max_doc_fraction: float, num_docs: int, /) -> int: ...
# Private (korrin's files): the core's atomic writer, and the estimator
# file's container.
def _write_file(
    path: str | os.PathLike[str], chunks: list[bytes] | tuple[bytes, ...]
) -> None: ...
def _estimator_file_frame(header: bytes, payload: bytes) -> tuple[bytes, bytes]: ...
def _load_estimator_file(path: str | os.PathLike[str]) -> tuple[bytes, TopicModel]: ...

# Private (korrin.dask): one part of a corpus under the parallel chain, on
# the worker that holds it.  Messages and assignments are bytes.
@final
class _PartitionSampler:
    @staticmethod
    def create(
        corpus: Corpus | None, first_doc: int, num_topics: int, num_types: int,
        num_threads: int = 1,
    ) -> _PartitionSampler: ...
    def setup(self) -> bytes: ...
    def initialize(self, seed: int) -> tuple[bytes, bytes]: ...
    def sweep(
        self, snapshot: bytes, assignments: bytes, seed: int, sweep: int, alpha_statistics: bool
    ) -> tuple[bytes, bytes]: ...
    def add_log_likelihood(self, snapshot: bytes, assignments: bytes, sum: float) -> float: ...
    def accumulate_doc_topic(
        self, snapshot: bytes, assignments: bytes, sums: bytes | None
    ) -> bytes: ...
    @property
    def num_docs(self) -> int: ...
    @property
    def num_tokens(self) -> int: ...

# Private (korrin.dask): the merging side of the partitioned parallel chain.
@final
class _ChainMerger:
    @staticmethod
    def create(
        setups: list[bytes],
        num_types: int,
        vocabulary: Sequence[str],
        num_topics: int,
        num_samples: int,
        alpha_sum: float | None,
        beta: float,
    ) -> _ChainMerger: ...
    def merge(self, counts: list[bytes]) -> None: ...
    def optimize(self) -> None: ...
    def snapshot(self) -> bytes: ...
    def log_likelihood(self, document_sum: float) -> float: ...
    def accumulate_word_topic(self) -> None: ...
    def finish(
        self,
        assignments: bytes,
        doc_topic: bytes,
        num_samples: int,
        vocabulary: Sequence[str],
        doc_names: Sequence[str],
        doc_labels: Sequence[str],
    ) -> TopicModel: ...
    @property
    def num_docs(self) -> int: ...
    @property
    def total_tokens(self) -> int: ...

# Private (korrin.dask): the training schedule's steps, one at a time, as
# (sweep, reestimate, log_likelihood, accumulate); sweep 0 runs no sweep.
@final
class _ScheduleSteps:
    @staticmethod
    def create(
        iterations: int,
        burn_in: int,
        optimize_interval: int,
        num_samples: int,
        sample_interval: int,
        early_stop_tolerance: float = 0.0,
        early_stop_window: int = 3,
    ) -> _ScheduleSteps: ...
    def __iter__(self) -> _ScheduleSteps: ...
    def __next__(self) -> tuple[int, bool, bool, bool]: ...
    def observe_log_likelihood(self, ll_per_token: float) -> None: ...
    @property
    def total_sweeps(self) -> int: ...
    @property
    def main_sweeps(self) -> int: ...
    @property
    def needs_log_likelihood(self) -> bool: ...
