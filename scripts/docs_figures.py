"""Makes the documentation's figures by running the pages that draw them.

Each page of FIGURE_PAGES draws its figures in its own ```python blocks
(the blocks `make test` runs too, tests/test_docs_examples.py): they run here
in order, in one namespace, in an empty working directory, with matplotlib's
Agg backend, and every PNG file they leave there is copied into the output
directory. scripts/mkdocs_hooks.py serves that directory's files as img/<name>
(KORRIN_DOCS_FIGURES), so a page shows what its own code drew.

Usage: python scripts/docs_figures.py OUTPUT_DIR
"""

from __future__ import annotations

import contextlib
import io
import os
import pathlib
import re
import shutil
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIGURE_PAGES = ("training.md", "choosing-k.md")
FENCE = re.compile(r"^```(\S*)[^\n]*\n(.*?)^```[ \t]*$", re.M | re.S)


def run_page(page: pathlib.Path, out: pathlib.Path) -> list[str]:
    text = page.read_text(encoding="utf-8")
    namespace: dict[str, object] = {"__name__": "__docs__"}
    with tempfile.TemporaryDirectory() as work:
        here = os.getcwd()
        os.chdir(work)
        try:
            for match in FENCE.finditer(text):
                if match.group(1) != "python":
                    continue
                line = text.count("\n", 0, match.start(2)) + 1
                code = compile("\n" * (line - 1) + match.group(2), str(page), "exec")
                with contextlib.redirect_stdout(io.StringIO()):
                    exec(code, namespace)
        finally:
            os.chdir(here)
        made = sorted(pathlib.Path(work).glob("*.png"))
        for figure in made:
            shutil.copyfile(figure, out / figure.name)
    return [figure.name for figure in made]


def main() -> None:
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("*.png"):
        old.unlink()
    os.environ["MPLBACKEND"] = "Agg"
    for name in FIGURE_PAGES:
        started = time.perf_counter()
        made = run_page(ROOT / "docs" / name, out)
        if not made:
            sys.exit(f"docs/{name} drew no figure")
        print(f"docs/{name}: {', '.join(made)} in {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
