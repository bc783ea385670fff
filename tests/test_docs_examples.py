"""Every code example of the documentation site runs and prints what it shows.

The pages are all Markdown files under docs/ (the strict site build makes sure
the navigation lists each of them). Conventions for the examples:

- A fenced block tagged ``python`` is an example. The examples of one page run
  in order, in one namespace and in an empty working directory, so a later
  block may use what an earlier one defined or saved.
- In an example, a line that starts with ``# `` in the first column is output:
  the block must print exactly those lines, in that order (and nothing when it
  shows none). Comments that are not output go after code on the same line.
- A block tagged ``py`` is Python shown but never run (call signatures); other
  tags (``sh``, ``text``) or none are not Python.
- ``::: name`` lines (the API reference) name documented objects: their
  docstring examples run as doctests.
"""
from __future__ import annotations

import contextlib
import doctest
import importlib
import io
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
FENCE = re.compile(r"^```(\S*)[^\n]*\n(.*?)^```[ \t]*$", re.M | re.S)
AUTODOC = re.compile(r"^::: *([\w.]+)", re.M)


def pages() -> list[pathlib.Path]:
    return sorted(DOCS.rglob("*.md"))


def examples(page: pathlib.Path) -> list[tuple[int, str]]:
    """(line of the block's first code line, code) of each python block."""
    text = page.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start(2)) + 1, m.group(2))
            for m in FENCE.finditer(text) if m.group(1) == "python"]


def page_id(page: pathlib.Path) -> str:
    return str(page.relative_to(DOCS))


PAGES_WITH_EXAMPLES = [page for page in pages() if examples(page)]


def test_python_blocks_are_tagged_by_the_convention():
    # "pycon", "python3" or "Python" would be skipped silently: only "python"
    # (run) and "py" (shown only) are Python tags here.
    odd = [(page_id(page), m.group(1)) for page in pages()
           for m in FENCE.finditer(page.read_text(encoding="utf-8"))
           if m.group(1).lower().startswith("py") and m.group(1) not in ("python", "py")]
    assert not odd


@pytest.mark.parametrize("page", PAGES_WITH_EXAMPLES, ids=page_id)
def test_page_examples_run_and_print_what_they_show(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    namespace: dict[str, object] = {"__name__": "__docs__"}
    for line, code in examples(page):
        shown = [text[2:] for text in code.splitlines() if text.startswith("# ")]
        # Padded so that a traceback names the line of the page.
        compiled = compile("\n" * (line - 1) + code, str(page), "exec")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compiled, namespace)
        assert out.getvalue().splitlines() == shown, f"{page_id(page)}, block at line {line}"


def resolve(name: str) -> object:
    try:
        return importlib.import_module(name)
    except ImportError:
        module, _, attribute = name.rpartition(".")
        return getattr(importlib.import_module(module), attribute)


def docstring_examples() -> list[doctest.DocTest]:
    """The doctests of every object a page documents with ``::: name``."""
    names = sorted({name for page in pages()
                    for name in AUTODOC.findall(page.read_text(encoding="utf-8"))})
    finder = doctest.DocTestFinder(exclude_empty=True)
    return [test for name in names for test in finder.find(resolve(name), name, globs={})
            if test.examples]


@pytest.mark.parametrize("test", docstring_examples(), ids=lambda test: test.name)
def test_api_reference_docstring_examples_run(test):
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    result = runner.run(test)
    assert result.attempted == len(test.examples) and result.failed == 0, test.name
