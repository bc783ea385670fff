"""korrin in a scikit-learn pipeline: TextVectorizer, then LDA, then a grid search.

The texts are the docstrings of the running Python's standard library (read
from the source files with ``ast``; nothing is imported), so nothing needs to
be downloaded. The pipeline turns texts into counts with korrin's tokenizer
and fits an LDA model; ``GridSearchCV`` picks the number of topics by the
held-out log-likelihood (``LDA.score``) over three folds. Every fit uses the
same seed, so the whole search is reproducible bit for bit.

Run: ``python examples/sklearn_pipeline.py`` (scikit-learn needed).
"""

from __future__ import annotations

import ast
import os
import sysconfig
import time

import numpy as np
from sklearn.model_selection import (  # type: ignore[import-untyped, unused-ignore]
    GridSearchCV,
    train_test_split,
)
from sklearn.pipeline import Pipeline  # type: ignore[import-untyped, unused-ignore]

import korrin

STOPWORDS = """a an and are as at be by for from has have if in is it its of on or that the
this to was were will with which not can may but all any also when then than only used use
default none true false object objects return returns should must given into there these
do does such each one two see other more new""".split()

# Packages whose docstrings make the corpus: a few thousand texts on clearly
# different subjects (mail, the web, XML, concurrency, numbers, ...).
PACKAGES = ("asyncio", "email", "http", "json", "xml", "concurrent", "multiprocessing",
            "unittest", "logging", "urllib", "sqlite3", "importlib", "tkinter", "decimal",
            "statistics", "fractions", "datetime", "calendar", "zipfile", "tarfile")


def stdlib_docstrings(packages: tuple[str, ...]) -> list[str]:
    """Every module, class and function docstring of the given stdlib packages."""
    root = sysconfig.get_paths()["stdlib"]
    paths: list[str] = []
    for name in packages:
        module = os.path.join(root, name + ".py")
        if os.path.exists(module):
            paths.append(module)
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, name)):
            dirnames[:] = sorted(d for d in dirnames if d not in ("test", "tests", "__pycache__"))
            paths.extend(os.path.join(dirpath, f) for f in sorted(filenames) if f.endswith(".py"))
    texts: list[str] = []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                tree = ast.parse(f.read())
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node, clean=True)
                if doc:
                    texts.append(doc)
    return texts


def main() -> None:
    start = time.perf_counter()
    texts = stdlib_docstrings(PACKAGES)
    train_texts, test_texts = train_test_split(texts, test_size=0.2, random_state=0)
    print(f"{len(texts)} docstrings read in {time.perf_counter() - start:.1f} s; "
          f"{len(train_texts)} to search on, {len(test_texts)} held out")

    pipeline = Pipeline([
        ("counts", korrin.TextVectorizer(stop_words=STOPWORDS, min_df=3, max_df=0.2)),
        ("lda", korrin.LDA(max_iter=300, burn_in=50, optimize_interval=10, num_samples=3,
                           sample_interval=10, infer_iter=30, random_state=0)),
    ])
    grid = [5, 10, 20]
    search = GridSearchCV(pipeline, {"lda__n_components": grid}, cv=3)
    start = time.perf_counter()
    search.fit(train_texts)
    print(f"grid search ({len(grid)} settings x 3 folds, then a refit) in "
          f"{time.perf_counter() - start:.1f} s")
    for k, score in zip(search.cv_results_["param_lda__n_components"],
                        search.cv_results_["mean_test_score"]):
        print(f"  n_components={k:2d}: mean held-out log-likelihood {score:12.1f}")

    best = search.best_estimator_
    vectorizer: korrin.TextVectorizer = best["counts"]
    lda: korrin.LDA = best["lda"]
    print(f"best: n_components={lda.n_components}, vocabulary of "
          f"{len(vectorizer.vocabulary_)} words, seed {lda.seed_}")
    test_counts = vectorizer.transform(test_texts)
    print(f"perplexity on the {len(test_texts)} held-out docstrings: "
          f"{lda.perplexity(test_counts):.1f}")
    # The pipeline hands LDA a plain count matrix, so its features are column
    # numbers; the vectorizer knows their words.
    words = vectorizer.get_feature_names_out()
    for k, topic in enumerate(lda.components_):
        top = words[np.argsort(topic)[::-1][:7]]
        print(f"  topic {k:2d} (alpha {lda.alpha_[k]:.3f}): {' '.join(top)}")

    new = ["Send the message to the mail server over an encrypted connection.",
           "Parse the XML document and return the root element of the tree."]
    for text, mix in zip(new, best.transform(new)):
        best_two = np.argsort(mix)[::-1][:2]
        topics = ", ".join(f"topic {k} ({mix[k]:.2f})" for k in best_two)
        print(f"{text!r}: {topics}")


if __name__ == "__main__":
    main()
