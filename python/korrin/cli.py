"""The ``korrin`` shell command: corpora, training, topics, inference, reports.

Subcommands (``korrin SUBCOMMAND --help`` lists each one's options)::

    korrin corpus INPUT --output CORPUS.crp        build and save a corpus file
    korrin fit INPUT --topics K --output MODEL     train a model
    korrin topics MODEL [INPUT --labels N]         print each topic's top words (and labels)
    korrin infer MODEL INPUT                       topic mixtures of new documents
    korrin coherence MODEL INPUT                   coherence of each topic
    korrin report MODEL INPUT --output FILE.html   the HTML report
    korrin inspect MODEL                           what a model file holds

INPUT is a text file with one document per line (the default), a TSV file,
a directory with one document per file, or a corpus file (``--input-format``;
``auto`` tells a directory and a corpus file by themselves). MODEL is a file
written by ``korrin fit`` or ``TopicModel.save``, or an estimator file
written by ``LDA.save``.

Exit status: 0 on success, 1 when the work fails (a missing or unreadable
file, bad data: the message names the file), 2 for a wrong command line, 130
when stopped by Ctrl-C. Every file is written whole or not at all: a failed
or interrupted command leaves no partial output and an existing file as it
was. A progress bar is drawn on standard error when it is a terminal.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np

import _korrin
from _korrin import Corpus, TopicModel

from ._version import __version__

__all__ = ["main"]

# The first bytes of the files a MODEL or INPUT may be.
_ESTIMATOR_MAGIC = b"\x89KLD\r\n\x1a\n"
_CORPUS_MAGIC = b"CRP2"
_INPUT_FORMATS = ("auto", "text", "tsv", "dir", "corpus")


class CommandError(Exception):
    """A failure reported to the shell user as one line (exit status 1)."""


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command with `argv` (``sys.argv[1:]`` when None); return the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        args.run(args)
    except KeyboardInterrupt:
        print(f"korrin {args.command}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of our output went away (korrin topics MODEL | head).
        with contextlib.suppress(OSError):
            sys.stdout = open(os.devnull, "w")  # noqa: SIM115 - stops the flush at exit
        return 0
    except CommandError as error:
        print(f"korrin {args.command}: error: {error}", file=sys.stderr)
        return 1
    return 0


# ----------------------------------------------------------------------
# The command line


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="korrin",
        description="LDA topic models from the shell: build a corpus, fit a model, print its "
        "topics, infer the topics of new documents, write a report.",
        epilog="Exit status: 0 success, 1 failure (the message names the file), 2 wrong "
        "command line, 130 interrupted (Ctrl-C). 'korrin COMMAND --help' for each command.",
    )
    parser.add_argument("--version", action="version", version=f"korrin {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    corpus = commands.add_parser(
        "corpus", help="build a corpus and save it as a corpus file",
        description="Tokenize INPUT and save the corpus as a binary corpus file, which "
        "'korrin fit' and Corpus.load read without tokenizing again.")
    _input_arguments(corpus, "the documents")
    corpus.add_argument("-o", "--output", required=True, metavar="CORPUS",
                        help="the corpus file to write")
    corpus.set_defaults(run=_run_corpus)

    fit = commands.add_parser(
        "fit", help="train a topic model",
        description="Train an LDA model on INPUT by collapsed Gibbs sampling and save it. "
        "The same input, settings and seed give the same model, bit for bit.")
    _input_arguments(fit, "the training documents")
    fit.add_argument("-k", "--topics", required=True, type=_positive_int, metavar="K",
                     help="number of topics")
    fit.add_argument("-o", "--output", required=True, metavar="MODEL",
                     help="the model file to write")
    fit.add_argument("--iterations", type=_count, default=1000, metavar="N",
                     help="main Gibbs sweeps (default 1000)")
    fit.add_argument("--burn-in", type=_count, default=200, metavar="N",
                     help="sweeps before the priors are first re-estimated (default 200)")
    fit.add_argument("--optimize-interval", type=_count, default=50, metavar="N",
                     help="sweeps between re-estimations of the priors; 0 keeps them fixed "
                     "(default 50)")
    fit.add_argument("--samples", type=_positive_int, default=5, metavar="N",
                     help="samples averaged into the result after the main sweeps (default 5)")
    fit.add_argument("--sample-interval", type=_count, default=25, metavar="N",
                     help="sweeps between those samples (default 25)")
    fit.add_argument("--alpha-sum", type=float, default=None, metavar="A",
                     help="initial sum of the document prior (default: K)")
    fit.add_argument("--beta", type=float, default=0.01, metavar="B",
                     help="initial word prior (default 0.01)")
    fit.add_argument("--seed", type=_count, default=42, metavar="S",
                     help="random seed (default 42)")
    fit.add_argument("--sampler", choices=("sequential", "parallel", "blocked"),
                     default="sequential",
                     help="the Gibbs chain: sequential (one thread), parallel or blocked "
                     "(threads; their result does not depend on the number of threads). "
                     "Default sequential")
    fit.add_argument("--threads", type=_positive_int, default=None, metavar="N",
                     help="threads of the parallel or blocked sampler (default: every core)")
    fit.add_argument("--blocks", type=_positive_int, default=None, metavar="B",
                     help="vocabulary slices and document stripes of the blocked sampler, "
                     "1 to 4096 (default: 1 below 20,000 tokens, else the largest power of two "
                     "not above sqrt(tokens / 50000), at least 2); changes the result, "
                     "unlike --threads")
    fit.add_argument("--early-stop", type=_tolerance, default=None, metavar="TOL",
                     help="end the main sweeps once the log-likelihood per token (taken every "
                     "50 sweeps) changes by less than this fraction, e.g. 0.001, at "
                     "--early-stop-window checkpoints in a row after burn-in; the samples "
                     "follow as usual (default: off, all the main sweeps run)")
    fit.add_argument("--early-stop-window", type=_positive_int, default=3, metavar="N",
                     help="quiet checkpoints in a row that stop the main sweeps (default 3)")
    _progress_argument(fit)
    fit.set_defaults(run=_run_fit)

    topics = commands.add_parser(
        "topics", help="print each topic's most probable words",
        description="Print each topic's most probable words, one topic a line; with "
        "--labels, also its best labels: phrases of the documents of INPUT ranked by "
        "korrin.label_topics.")
    topics.add_argument("model", metavar="MODEL", help="a model or estimator file")
    _input_arguments(topics, "the documents labels come from (with --labels)",
                     corpus_options=False, optional=True)
    topics.add_argument("--labels", type=_count, default=0, metavar="N",
                        help="labels per topic, from INPUT (default 0: none)")
    topics.add_argument("-n", "--words", type=_positive_int, default=10, metavar="N",
                        help="words per topic (default 10)")
    topics.add_argument("--format", choices=("text", "tsv", "json"), default="text",
                        help="text: 'topic N: words' ('topic N [labels]: words' with "
                        "--labels); tsv: topic, then one word a column (with --labels: "
                        "topic, the labels joined by '; ', then the words); json: a list of "
                        "word lists (with --labels: of objects with labels and words) "
                        "(default text)")
    topics.set_defaults(run=_run_topics)

    infer = commands.add_parser(
        "infer", help="infer the topic mixture of new documents",
        description="Infer the topic mixture of each document of INPUT with the model's "
        "topics held fixed. One output row per document, in input order; a document "
        "without known words gets the prior mean. Words the model does not know are "
        "ignored.")
    infer.add_argument("model", metavar="MODEL", help="a model or estimator file")
    _input_arguments(infer, "the documents", corpus_options=False)
    infer.add_argument("-o", "--output", metavar="FILE",
                       help="write here instead of standard output")
    infer.add_argument("--format", choices=("tsv", "jsonl"), default="tsv",
                       help="tsv: a header, then the document and its K probabilities; "
                       "jsonl: one JSON object a line (default tsv)")
    infer.add_argument("--iterations", type=_count, default=50, metavar="N",
                       help="sweeps per document (default 50)")
    infer.add_argument("--seed", type=_count, default=None, metavar="S",
                       help="random seed (default: the estimator's seed, else 42)")
    infer.add_argument("--threads", type=_positive_int, default=None, metavar="N",
                       help="threads (default: every core; the result does not change)")
    infer.set_defaults(run=_run_infer)

    coherence = commands.add_parser(
        "coherence", help="score each topic's coherence on reference documents",
        description="Score the top words of each topic on INPUT (korrin.metrics.coherence) "
        "and print one topic a line, then the mean.")
    coherence.add_argument("model", metavar="MODEL", help="a model or estimator file")
    _input_arguments(coherence, "the reference documents")
    coherence.add_argument("--measure", choices=("c_v", "c_npmi", "c_uci", "u_mass"),
                           default="c_v", help="the coherence measure (default c_v)")
    coherence.add_argument("-n", "--words", type=_positive_int, default=10, metavar="N",
                           help="top words scored per topic (default 10)")
    coherence.set_defaults(run=_run_coherence)

    report = commands.add_parser(
        "report", help="write the HTML report of a model",
        description="Write a self-contained HTML page of the model's topics on INPUT: "
        "prevalence, coherence, an intertopic map, relevant words and example documents.")
    report.add_argument("model", metavar="MODEL", help="a model or estimator file")
    _input_arguments(report, "the reference documents")
    report.add_argument("-o", "--output", required=True, metavar="FILE.html",
                        help="the page to write")
    report.add_argument("--title", default="Topics", help="the page's title")
    report.set_defaults(run=_run_report)

    inspect = commands.add_parser(
        "inspect", help="describe a model file",
        description="Print what a model or estimator file holds: its kind, topics, "
        "vocabulary, training documents, priors and top words.")
    inspect.add_argument("model", metavar="MODEL", help="a model or estimator file")
    inspect.set_defaults(run=_run_inspect)
    return parser


def _input_arguments(
    parser: argparse.ArgumentParser, what: str, *, corpus_options: bool = True,
    optional: bool = False,
) -> None:
    parser.add_argument("input", metavar="INPUT", nargs="?" if optional else None,
                        help=f"{what} (see --input-format)")
    group = parser.add_argument_group("input")
    formats = _INPUT_FORMATS if corpus_options else _INPUT_FORMATS[:-1]
    group.add_argument(
        "--input-format", choices=formats, default="auto",
        help="text: one document a line; tsv: tab-separated columns; dir: one document a "
        "file (UTF-8, by relative path)"
        + ("; corpus: a corpus file" if corpus_options else "")
        + ". auto: dir for a directory"
        + (", corpus for a corpus file" if corpus_options else "")
        + ", else text (default)")
    group.add_argument("--id-field", action="store_true",
                       help="text: the first field of each line (up to a tab or space) names "
                       "the document")
    group.add_argument("--id-column", type=_count, default=0, metavar="N",
                       help="tsv: the column of the document names (default 0)")
    group.add_argument("--label-column", type=_count, default=None, metavar="N",
                       help="tsv: a column of labels (default none)")
    group.add_argument("--text-column", type=_count, default=1, metavar="N",
                       help="tsv: the column of the texts (default 1)")
    group.add_argument("--token-pattern", default=None, metavar="REGEX",
                       help="the token pattern (RE2 syntax; default: korrin's word pattern)")
    if corpus_options:
        group.add_argument("--stopwords", default=None, metavar="FILE",
                           help="words to drop: a stopword file (one word a line, # comments) "
                           "or 'english' for korrin's English list")
        group.add_argument("--min-df", type=_count, default=1, metavar="N",
                           help="drop words in fewer than N documents (default 1)")
        group.add_argument("--max-df", type=_fraction, default=1.0, metavar="F",
                           help="drop words in more than this fraction of the documents, "
                           "rounded up (default 1.0)")


def _progress_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="show a progress bar on standard error (default: when it is a "
                        "terminal)")


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text!r}")
    return value


def _positive_int(text: str) -> int:
    value = _count(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more: {text!r}")
    return value


def _fraction(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"must be in [0, 1]: {text!r}")
    return value


def _tolerance(text: str) -> float:
    value = _fraction(text)
    if not 0.0 < value < 1.0:
        raise argparse.ArgumentTypeError(f"must be between 0 and 1: {text!r}")
    return value


# ----------------------------------------------------------------------
# The subcommands


def _run_corpus(args: argparse.Namespace) -> None:
    corpus = _read_corpus(args)
    _native_write(args.output, corpus.save)
    print(f"{args.output}: {corpus.num_docs} documents, {corpus.num_types} words, "
          f"{corpus.total_tokens} tokens", file=sys.stderr)


def _run_fit(args: argparse.Namespace) -> None:
    corpus = _read_corpus(args)
    if corpus.num_docs == 0:
        raise CommandError(f"{args.input}: no document has a token left to train on")
    settings: dict[str, Any] = dict(
        num_topics=args.topics, iterations=args.iterations, burn_in=args.burn_in,
        optimize_interval=args.optimize_interval, num_samples=args.samples,
        sample_interval=args.sample_interval, alpha_sum=args.alpha_sum, beta=args.beta,
        seed=args.seed, early_stop_tolerance=args.early_stop or 0.0,
        early_stop_window=args.early_stop_window)
    trainer: Callable[..., TopicModel] = _korrin._train
    if args.sampler in ("parallel", "blocked"):
        settings["num_threads"] = args.threads or len(os.sched_getaffinity(0))
        trainer = _korrin._train_parallel if args.sampler == "parallel" else _korrin._train_blocked
    if args.sampler == "blocked" and args.blocks is not None:
        settings["num_blocks"] = args.blocks
    from ._progress import fit_progress

    try:
        with fit_progress("korrin fit", _show_progress(args), settings) as (main, hook):
            model = trainer(corpus, progress=hook, **settings)
    except (ValueError, OverflowError) as error:
        raise CommandError(str(error)) from error
    _native_write(args.output, model.save)
    if args.early_stop is not None:
        print(f"{args.output}: {main.count} of {args.iterations} main sweeps run "
              "(early stop)", file=sys.stderr)


def _run_topics(args: argparse.Namespace) -> None:
    model, _ = _read_model(args.model)
    words = model.top_words(args.words)
    if args.labels:
        if args.input is None:
            raise CommandError("--labels needs INPUT, the documents the labels come from")
        from ._labels import label_topics

        _, texts = _read_texts(args)
        with _naming(args.input, args.token_pattern):
            found = label_topics(model, texts, args.labels, token_pattern=args.token_pattern)
        labels = [[label for label, _ in topic] for topic in found]
        if args.format == "json":
            objects = [{"labels": la, "words": w} for la, w in zip(labels, words)]
            lines = [json.dumps(objects, ensure_ascii=False)]
        elif args.format == "tsv":
            lines = ["\t".join([str(k), "; ".join(la), *w])
                     for k, (la, w) in enumerate(zip(labels, words))]
        else:
            lines = [f"topic {k} [{'; '.join(la)}]: {' '.join(w)}"
                     for k, (la, w) in enumerate(zip(labels, words))]
    elif args.format == "json":
        lines = [json.dumps(words, ensure_ascii=False)]
    elif args.format == "tsv":
        lines = ["\t".join([str(k), *topic]) for k, topic in enumerate(words)]
    else:
        lines = [f"topic {k}: {' '.join(topic)}" for k, topic in enumerate(words)]
    _print_lines(lines)


def _run_infer(args: argparse.Namespace) -> None:
    model, seed = _read_model(args.model)
    names, texts = _read_texts(args)
    with _naming(args.input, args.token_pattern):
        indptr, indices, data = _korrin._count_texts(texts, model.vocabulary, args.token_pattern)
    threads = args.threads or len(os.sched_getaffinity(0))
    seed = args.seed if args.seed is not None else seed
    theta = np.asarray(model._infer_csr_fast(indptr, indices, data, args.iterations, seed,
                                             num_threads=threads))
    if args.format == "jsonl":
        lines = [json.dumps({"document": name, "topics": row.tolist()}, ensure_ascii=False)
                 for name, row in zip(names, theta)]
    else:
        header = "\t".join(["document", *(f"topic_{k}" for k in range(theta.shape[1]))])
        lines = [header] + ["\t".join([_tsv_field(name), *map(repr, row.tolist())])
                            for name, row in zip(names, theta)]
    if args.output is None:
        _print_lines(lines)
    else:
        _write_text(args.output, "".join(line + "\n" for line in lines))


def _run_coherence(args: argparse.Namespace) -> None:
    from .metrics import coherence

    model, _ = _read_model(args.model)
    corpus = _read_corpus(args)
    try:
        scores = coherence(model, corpus, measure=args.measure, top_n=args.words)
    except ValueError as error:
        raise CommandError(str(error)) from error
    words = model.top_words(args.words)
    lines = [f"topic {k}\t{score:.4f}\t{' '.join(topic)}"
             for k, (score, topic) in enumerate(zip(scores.tolist(), words))]
    lines.append(f"mean\t{float(np.nanmean(scores)):.4f}")
    _print_lines(lines)


def _run_report(args: argparse.Namespace) -> None:
    from .vis import report

    model, _ = _read_model(args.model)
    corpus = _read_corpus(args)
    _check_folder(args.output)
    try:
        report(model, corpus, args.output, title=args.title)
    except ValueError as error:
        raise CommandError(str(error)) from error
    except OSError as error:
        raise CommandError(f"{args.output}: {error.strerror}") from error


def _run_inspect(args: argparse.Namespace) -> None:
    model, seed = _read_model(args.model)
    kind = "estimator file (LDA.save)" if _magic(args.model) == _ESTIMATOR_MAGIC else \
        "model file (TopicModel.save)"
    alpha = np.asarray(model.alpha)
    lines = [
        f"file: {args.model}",
        f"kind: {kind}",
        f"topics: {model.num_topics}",
        f"vocabulary: {model.num_types} words",
        f"training documents: {model.num_docs}",
        f"alpha: sum {alpha.sum():.6g}, min {alpha.min():.6g}, max {alpha.max():.6g}",
        f"beta: {model.beta:.6g}",
    ]
    if _magic(args.model) == _ESTIMATOR_MAGIC:
        lines.append(f"seed: {seed}")
    lines += [f"topic {k}: {' '.join(words)}" for k, words in enumerate(model.top_words(8))]
    _print_lines(lines)


# ----------------------------------------------------------------------
# Reading inputs and models; every error names its file


def _read_corpus(args: argparse.Namespace) -> Corpus:
    path = args.input
    fmt = _input_format(path, args.input_format)
    stopwords = _stopwords(args.stopwords)
    options: dict[str, Any] = dict(stopwords=stopwords, min_doc_freq=args.min_df,
                                   max_doc_fraction=args.max_df, token_regex=args.token_pattern)
    with _naming(path, args.token_pattern):
        if fmt == "corpus":
            return Corpus.load(path)
        if fmt == "text":
            return Corpus.from_text_file(path, id_field=args.id_field, **options)
        if fmt == "tsv":
            return Corpus.from_tsv_file(path, id_column=args.id_column,
                                        label_column=args.label_column,
                                        text_column=args.text_column, **options)
    names, texts = _directory_texts(path)
    with _naming(path, args.token_pattern):
        return Corpus.from_strings(texts, doc_ids=names, **options)


def _read_texts(args: argparse.Namespace) -> tuple[list[str], list[str]]:
    """The documents of INPUT as (names, texts), every document kept, in order."""
    path = args.input
    fmt = _input_format(path, args.input_format)
    if fmt == "dir":
        return _directory_texts(path)
    if fmt == "corpus":  # pragma: no cover - refused by the parser's choices
        raise CommandError(f"{path}: infer reads texts, not a corpus file")
    lines = _read_text_file(path).split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    names: list[str] = []
    texts: list[str] = []
    for number, line in enumerate(lines):
        line = line.removesuffix("\r")
        if fmt == "tsv":
            fields = line.split("\t")
            needed = max(args.id_column, args.text_column)
            if len(fields) <= needed:
                raise CommandError(f"{path}: line {number + 1} has {len(fields)} columns, "
                                   f"column {needed} is needed")
            names.append(fields[args.id_column])
            texts.append(fields[args.text_column])
        elif args.id_field:
            name, _, text = line.replace("\t", " ", 1).partition(" ")
            names.append(name)
            texts.append(text)
        else:
            names.append(f"doc_{number}")
            texts.append(line)
    return names, texts


def _directory_texts(path: str) -> tuple[list[str], list[str]]:
    """Each visible file under `path` (recursively, by sorted relative path) as a text."""
    if not os.path.isdir(path):
        _missing_or(path, "is not a directory")
    files: list[str] = []
    for root, dirs, names in os.walk(path):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        files += [os.path.join(root, n) for n in names if not n.startswith(".")]
    files.sort()
    return [os.path.relpath(f, path) for f in files], [_read_text_file(f) for f in files]


def _read_text_file(path: str) -> str:
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as error:
        raise CommandError(f"{path}: {error.strerror}") from error
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise CommandError(f"{path}: not UTF-8 text (byte {error.start})") from error


def _read_model(path: str) -> tuple[TopicModel, int]:
    """The model in a model or estimator file, and the seed to infer with."""
    if _magic(path) == _ESTIMATOR_MAGIC:
        from ._lda import load

        with _naming(path):
            estimator = load(path)
        return estimator.model_, int(estimator.seed_)
    if _magic(path).startswith(_CORPUS_MAGIC):
        raise CommandError(f"{path}: this is a corpus file, not a model; train one with "
                           "'korrin fit'")
    with _naming(path):
        return TopicModel.load(path), 42


def _magic(path: str) -> bytes:
    """The first 8 bytes of a regular file; b"" for anything else, which is
    then opened once, by the reader that takes it."""
    from ._persistence import regular_file_head

    try:
        return regular_file_head(path, 8)
    except OSError as error:
        raise CommandError(f"{path}: {error.strerror}") from error


def _input_format(path: str, fmt: str) -> str:
    if fmt != "auto":
        return fmt
    if os.path.isdir(path):
        return "dir"
    return "corpus" if _magic(path).startswith(_CORPUS_MAGIC) else "text"


def _stopwords(value: str | None) -> list[str] | None:
    if value is None:
        return None
    from .stopwords import english, load_stopwords

    if value == "english" and not os.path.exists(value):
        return english()
    try:
        return load_stopwords(value)
    except ValueError as error:
        raise CommandError(str(error)) from error


def _missing_or(path: str, problem: str) -> None:
    if not os.path.exists(path):
        raise CommandError(f"{path}: No such file or directory")
    raise CommandError(f"{path}: {problem}")


@contextlib.contextmanager
def _naming(path: str, pattern: str | None = None) -> Iterator[None]:
    """Turn the native readers' errors into errors that name `path` (or the pattern)."""
    try:
        yield
    except (ValueError, OSError) as error:
        if pattern is not None and str(error).startswith("regex "):
            raise CommandError(f"--token-pattern {pattern!r}: {error}") from error
        raise CommandError(f"{path}: {error}") from error


# ----------------------------------------------------------------------
# Writing: whole files or nothing


def _native_write(path: str, save: Callable[[str], None]) -> None:
    """Save with a native writer (atomic: the old file stays on failure), naming `path`."""
    with _naming(path):
        save(path)


def _check_folder(path: str) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CommandError(f"{path}: no such folder to write into ({directory})")


def _write_text(path: str, text: str) -> None:
    """Write `text` to `path` whole through the core's atomic writer (the old file stays on
    failure or Ctrl-C, its mode and owner are kept)."""
    _check_folder(path)
    try:
        _korrin._write_file(path, [text.encode("utf-8")])
    except OSError as error:
        raise CommandError(f"{path}: {error.strerror}") from error


def _print_lines(lines: list[str]) -> None:
    # Built in full first: an interrupted command prints nothing.
    sys.stdout.write("".join(line + "\n" for line in lines))
    sys.stdout.flush()


def _tsv_field(text: str) -> str:
    return text.replace("\t", " ").replace("\n", " ")


def _show_progress(args: argparse.Namespace) -> bool:
    if args.progress is not None:
        return bool(args.progress)
    return sys.stderr.isatty()
