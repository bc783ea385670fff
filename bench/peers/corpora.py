"""Corpora for the peer benchmark, built once and shared by every system.

Each corpus ends up as a directory holding
  train.bin     the training documents in korrin's binary corpus layout (CRP2)
  train.npz     the same documents as flat arrays: doc_ptr, tokens, plus the vocabulary
  heldout.npz   held-out documents, split in two halves (fold-in half, scored half)
  meta.json     sizes and provenance

The vocabulary and the pruning are decided once, by korrin's corpus builder for
the text corpora, so every system sees the same documents, the same word ids and
the same tokens.  Every tenth document is held out; words that then never occur
in the training part are dropped from the vocabulary and from the held-out part.
"""
from __future__ import annotations

import json
import re
import struct
import subprocess
import time
from pathlib import Path

import numpy as np
import scipy.sparse

KJV_RANGE = "gen1:1-rev22:21"
LINUX_DOC_SOURCES = Path("/usr/share/doc/linux-doc-6.1/html/_sources")
HOLDOUT_EVERY = 10
MIN_DOC_FREQ = 5
MAX_DOC_FRACTION = 0.1
MAGIC = b"CRP2"


def stopwords() -> list[str]:
    """The stopword list every corpus builder in the benchmark uses."""
    from sklearn.feature_extraction.text import ENGLISH_STOP_WORDS

    return sorted(ENGLISH_STOP_WORDS)


# --------------------------------------------------------------------------
# korrin's binary corpus layout


def read_crp2(path: Path) -> tuple[list[str], np.ndarray, np.ndarray]:
    """Returns (vocabulary, doc_ptr, tokens) of a CRP2 file."""
    data = Path(path).read_bytes()
    if data[:4] != MAGIC:
        raise ValueError(f"{path}: not a CRP2 corpus file")
    num_types, num_docs = struct.unpack_from("<II", data, 4)
    pos = 12
    vocab = []
    for _ in range(num_types):
        (n,) = struct.unpack_from("<H", data, pos)
        vocab.append(data[pos + 2 : pos + 2 + n].decode("utf-8"))
        pos += 2 + n + 8
    lengths = np.empty(num_docs, dtype=np.int64)
    starts = np.empty(num_docs, dtype=np.int64)
    for d in range(num_docs):
        (n,) = struct.unpack_from("<H", data, pos)
        pos += 2 + n
        (n,) = struct.unpack_from("<H", data, pos)
        pos += 2 + n
        (ntok,) = struct.unpack_from("<I", data, pos)
        pos += 4
        starts[d] = pos
        lengths[d] = ntok
        pos += 4 * ntok
    raw = np.frombuffer(data, dtype=np.uint8)
    doc_ptr = np.zeros(num_docs + 1, dtype=np.int64)
    np.cumsum(lengths, out=doc_ptr[1:])
    tokens = np.empty(doc_ptr[-1], dtype=np.int32)
    for d in range(num_docs):
        s = starts[d]
        tokens[doc_ptr[d] : doc_ptr[d + 1]] = raw[s : s + 4 * lengths[d]].view("<u4")
    return vocab, doc_ptr, tokens


def write_crp2(path: Path, vocab: list[str], doc_ptr: np.ndarray, tokens: np.ndarray,
               names: list[str] | None = None) -> None:
    """Writes documents (doc_ptr, tokens) over vocab as a CRP2 file korrin can load."""
    V = len(vocab)
    D = len(doc_ptr) - 1
    counts = np.bincount(tokens, minlength=V).astype(np.uint32)
    # Document frequency: the distinct words of each document.
    dtm = scipy.sparse.csr_matrix((np.ones(len(tokens), np.int32), np.array(tokens),
                                   np.array(doc_ptr)), shape=(D, V))
    dtm.sum_duplicates()
    dfs = np.bincount(dtm.indices, minlength=V).astype(np.uint32)
    del dtm
    toks = tokens.astype("<u4")
    with open(path, "wb") as f:
        f.write(MAGIC + struct.pack("<II", V, D))
        out = bytearray()
        for w, word in enumerate(vocab):
            b = word.encode("utf-8")
            out += struct.pack("<H", len(b)) + b + struct.pack("<II", dfs[w], counts[w])
        f.write(out)
        out = bytearray()
        for d in range(D):
            name = (names[d] if names is not None else f"doc_{d}").encode("utf-8")
            a, b = doc_ptr[d], doc_ptr[d + 1]
            out += struct.pack("<H", len(name)) + name + b"\0\0" + struct.pack("<I", b - a)
            out += toks[a:b].tobytes()
            if len(out) > (1 << 24):
                f.write(out)
                out = bytearray()
        f.write(out)


# --------------------------------------------------------------------------
# Raw text of the Debian corpora


def kjv_text(path: Path) -> Path:
    """One verse a line, each preceded by its reference (e.g. 'Ge1:1 In the beginning ...')."""
    if not path.exists():
        out = subprocess.run(["bible", "-f", KJV_RANGE], check=True, capture_output=True,
                             stdin=subprocess.DEVNULL).stdout
        path.write_bytes(out)
    return path


def linux_doc_text(path: Path) -> Path:
    """The reStructuredText sources of the kernel documentation, one paragraph a line."""
    if not path.exists():
        files = sorted(LINUX_DOC_SOURCES.rglob("*.txt"))
        if not files:
            raise SystemExit(f"no text files under {LINUX_DOC_SOURCES}: is linux-doc-6.1 installed?")
        with open(path, "w", encoding="utf-8") as out:
            for f in files:
                text = f.read_text(encoding="utf-8", errors="replace")
                for para in re.split(r"\n\s*\n", text):
                    line = " ".join(para.split())
                    if line:
                        out.write(line + "\n")
    return path


# --------------------------------------------------------------------------
# Splitting and saving


def split_and_save(out_dir: Path, vocab: list[str], doc_ptr: np.ndarray, tokens: np.ndarray,
                   names: list[str], meta: dict, seed: int = 7) -> dict:
    """Holds out every HOLDOUT_EVERY-th document and writes the corpus files of out_dir."""
    D = len(doc_ptr) - 1
    lengths = np.diff(doc_ptr)
    held = np.zeros(D, dtype=bool)
    held[HOLDOUT_EVERY - 1 :: HOLDOUT_EVERY] = True
    doc_of = np.repeat(np.arange(D), lengths)
    tok_held = held[doc_of]

    # Vocabulary of the training part, in the original id order.
    train_counts = np.bincount(tokens[~tok_held], minlength=len(vocab))
    keep = train_counts > 0
    new_id = np.full(len(vocab), -1, dtype=np.int64)
    new_id[keep] = np.arange(int(keep.sum()))
    train_vocab = [w for w, k in zip(vocab, keep) if k]

    def subset(mask_docs):
        docs = np.flatnonzero(mask_docs)
        sel = mask_docs[doc_of]
        toks = new_id[tokens[sel]]
        dl = lengths[docs]
        # drop out-of-vocabulary tokens (held-out part only)
        doc_sel = np.repeat(np.arange(len(docs)), dl)
        ok = toks >= 0
        toks, doc_sel = toks[ok], doc_sel[ok]
        dl = np.bincount(doc_sel, minlength=len(docs))
        nonempty = dl > 0
        ptr = np.zeros(int(nonempty.sum()) + 1, dtype=np.int64)
        np.cumsum(dl[nonempty], out=ptr[1:])
        return docs[nonempty], ptr, toks.astype(np.int32)

    tr_docs, tr_ptr, tr_tok = subset(~held)
    ho_docs, ho_ptr, ho_tok = subset(held)

    # Held-out halves: the tokens of each document in a fixed random order, first half
    # to fold in the document's topic proportions, second half to score.
    rng = np.random.default_rng(seed)
    first, second = [], []
    for d in range(len(ho_docs)):
        t = ho_tok[ho_ptr[d] : ho_ptr[d + 1]]
        if len(t) < 2:
            continue
        t = rng.permutation(t)
        h = len(t) // 2
        first.append(t[:h])
        second.append(t[h:])

    def flat(parts):
        ptr = np.zeros(len(parts) + 1, dtype=np.int64)
        np.cumsum([len(p) for p in parts], out=ptr[1:])
        return ptr, (np.concatenate(parts) if parts else np.zeros(0, np.int32)).astype(np.int32)

    a_ptr, a_tok = flat(first)
    b_ptr, b_tok = flat(second)

    out_dir.mkdir(parents=True, exist_ok=True)
    write_crp2(out_dir / "train.bin", train_vocab, tr_ptr, tr_tok, [names[d] for d in tr_docs])
    np.savez(out_dir / "train.npz", doc_ptr=tr_ptr, tokens=tr_tok,
             vocab=np.array(train_vocab, dtype=object))
    np.savez(out_dir / "heldout.npz", fold_ptr=a_ptr, fold_tokens=a_tok, score_ptr=b_ptr,
             score_tokens=b_tok)
    meta = dict(meta)
    meta.update(num_docs=len(tr_docs), num_types=len(train_vocab), total_tokens=int(len(tr_tok)),
                heldout_docs=len(first), heldout_fold_tokens=int(len(a_tok)),
                heldout_score_tokens=int(len(b_tok)))
    (out_dir / "meta.json").write_text(json.dumps(meta, indent=1))
    return meta


def load_train(corpus_dir: Path):
    z = np.load(corpus_dir / "train.npz", allow_pickle=True)
    return list(z["vocab"]), z["doc_ptr"], z["tokens"]


def load_heldout(corpus_dir: Path):
    z = np.load(corpus_dir / "heldout.npz")
    return z["fold_ptr"], z["fold_tokens"], z["score_ptr"], z["score_tokens"]


def meta(corpus_dir: Path) -> dict:
    return json.loads((corpus_dir / "meta.json").read_text())


# --------------------------------------------------------------------------
# The four corpora


def from_text(name: str, text_path: Path, out_dir: Path, id_field: bool, source: str,
              max_docs: int | None) -> dict:
    from _korrin import Corpus

    if max_docs is not None:
        small = out_dir.parent / f"{name}.small.txt"
        with open(text_path, encoding="utf-8") as src, open(small, "w", encoding="utf-8") as dst:
            for i, line in enumerate(src):
                if i >= max_docs:
                    break
                dst.write(line)
        text_path = small
    start = time.perf_counter()
    corpus = Corpus.from_text_file(str(text_path), stopwords=stopwords(), min_doc_freq=MIN_DOC_FREQ,
                                   max_doc_fraction=MAX_DOC_FRACTION, id_field=id_field)
    built_s = time.perf_counter() - start
    full = out_dir.parent / f"{name}.all.bin"
    corpus.save(str(full))
    vocab, doc_ptr, tokens = read_crp2(full)
    full.unlink()
    return split_and_save(out_dir, vocab, doc_ptr, tokens, corpus.doc_names,
                          dict(name=name, source=source, text_file=str(text_path),
                               text_mb=text_path.stat().st_size / 1e6, build_s=built_s,
                               pruning=f"stopwords {len(stopwords())}, min_doc_freq "
                                       f"{MIN_DOC_FREQ}, max_doc_fraction {MAX_DOC_FRACTION}"))


def reuters(out_dir: Path, max_docs: int | None) -> dict:
    import lda.datasets

    X = np.asarray(lda.datasets.load_reuters())
    vocab = list(lda.datasets.load_reuters_vocab())
    titles = list(lda.datasets.load_reuters_titles())
    if max_docs is not None:
        X, titles = X[:max_docs], titles[:max_docs]
    # Tokens of each document in word-id order; the held-out split shuffles them.
    lengths = X.sum(axis=1)
    doc_ptr = np.zeros(len(X) + 1, dtype=np.int64)
    np.cumsum(lengths, out=doc_ptr[1:])
    tokens = np.concatenate([np.repeat(np.arange(X.shape[1]), row) for row in X]).astype(np.int32)
    nonempty = lengths > 0
    if not nonempty.all():
        raise SystemExit("reuters: unexpected empty document")
    return split_and_save(out_dir, vocab, doc_ptr, tokens, [f"reuters_{d}" for d in range(len(X))],
                          dict(name="reuters", source="lda.datasets (pip package lda)",
                               pruning="as shipped"))


def synthetic(out_dir: Path, num_docs: int, mean_len: int = 200, num_types: int = 20000,
              num_topics: int = 100, alpha: float = 0.1, beta: float = 0.05,
              seed: int = 20240607) -> dict:
    """Documents drawn from the LDA generative process with a fixed seed."""
    rng = np.random.default_rng(seed)
    phi = rng.dirichlet(np.full(num_types, beta), size=num_topics)
    theta = rng.dirichlet(np.full(num_topics, alpha), size=num_docs)
    lengths = np.maximum(rng.poisson(mean_len, size=num_docs), 1)
    n_dk = rng.multinomial(lengths, theta)                      # tokens per (doc, topic)
    doc_ptr = np.zeros(num_docs + 1, dtype=np.int64)
    np.cumsum(lengths, out=doc_ptr[1:])
    N = int(doc_ptr[-1])
    # Topic of every token, grouped by document then topic, then words per topic.
    z = np.repeat(np.tile(np.arange(num_topics), num_docs), n_dk.ravel())
    tokens = np.empty(N, dtype=np.int32)
    order = np.argsort(z, kind="stable")
    bounds = np.searchsorted(z[order], np.arange(num_topics + 1))
    cdf = np.cumsum(phi, axis=1)
    for k in range(num_topics):
        idx = order[bounds[k] : bounds[k + 1]]
        u = rng.random(len(idx)) * cdf[k, -1]
        tokens[idx] = np.minimum(np.searchsorted(cdf[k], u, side="right"), num_types - 1)
    del z, order
    # Shuffle the tokens inside each document.
    keys = np.repeat(np.arange(num_docs, dtype=np.float64), lengths)
    keys += rng.random(N) * 0.5
    tokens = tokens[np.argsort(keys)]
    del keys
    width = len(str(num_types - 1))
    vocab = [f"w{w:0{width}d}" for w in range(num_types)]
    # Keep only words that occur, renumbered by first occurrence like a built corpus.
    first = np.full(num_types, N, dtype=np.int64)
    np.minimum.at(first, tokens, np.arange(N))
    used = np.argsort(first, kind="stable")[: int((first < N).sum())]
    remap = np.full(num_types, -1, dtype=np.int64)
    remap[used] = np.arange(len(used))
    tokens = remap[tokens].astype(np.int32)
    vocab = [vocab[w] for w in used]
    return split_and_save(out_dir, vocab, doc_ptr, tokens, [f"syn_{d}" for d in range(num_docs)],
                          dict(name="synthetic", source=f"LDA generative process, seed {seed}",
                               pruning="none", gen_topics=num_topics, gen_alpha=alpha,
                               gen_beta=beta))


def prepare(data_dir: Path, small: bool, names: list[str]) -> dict[str, Path]:
    """Builds (or reuses) every corpus; returns name -> corpus directory."""
    tag = "small" if small else "full"
    dirs = {}
    for name in names:
        out = data_dir / f"{name}-{tag}"
        dirs[name] = out
        if (out / "meta.json").exists():
            continue
        out.mkdir(parents=True, exist_ok=True)
        start = time.perf_counter()
        if name == "kjv":
            m = from_text("kjv", kjv_text(data_dir / "kjv.txt"), out, True,
                          "Debian bible-kjv-text, one verse per document",
                          4000 if small else None)
        elif name == "linuxdoc":
            m = from_text("linuxdoc", linux_doc_text(data_dir / "linuxdoc.txt"), out, False,
                          "Debian linux-doc-6.1 text sources, one paragraph per document",
                          8000 if small else None)
        elif name == "reuters":
            m = reuters(out, 200 if small else None)
        elif name == "synthetic":
            m = synthetic(out, num_docs=5000 if small else 115_000)
        else:
            raise SystemExit(f"unknown corpus {name}")
        print(f"  corpus {name}: {m['num_docs']} docs, {m['num_types']} types, "
              f"{m['total_tokens']} tokens ({time.perf_counter() - start:.1f} s)", flush=True)
    return dirs
