"""Every shell example of the documentation site runs and prints what it shows.

Conventions for the examples (pages under docs/):

- A fenced block tagged ``console`` is a shell session. A line starting with
  ``$ `` is a command, and the lines after it starting with ``> `` continue it
  (as the shell's prompts show them); every other line is output.
- Each command runs in bash, in one empty working folder per page (so a later
  command uses the files an earlier one wrote), with ``korrin`` on the PATH as
  the command the wheel installs. Its standard output and standard error,
  together, must be exactly the output lines shown after it.
"""
from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys

import pytest

import _korrin
import korrin

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
FENCE = re.compile(r"^```console[ \t]*\n(.*?)^```[ \t]*$", re.M | re.S)


def sessions(page: pathlib.Path) -> list[tuple[int, str, list[str]]]:
    """(line on the page, command, output lines) of each command of the page."""
    text = page.read_text(encoding="utf-8")
    found: list[tuple[int, str, list[str]]] = []
    for block in FENCE.finditer(text):
        first = text.count("\n", 0, block.start(1)) + 1
        for offset, line in enumerate(block.group(1).splitlines()):
            if line.startswith("$ "):
                found.append((first + offset, line[2:], []))
            elif line.startswith("> ") and found and not found[-1][2]:
                found[-1] = (found[-1][0], found[-1][1] + "\n" + line[2:], [])
            else:
                assert found, f"{page.name}:{first + offset}: output before any command"
                found[-1][2].append(line)
    return found


PAGES = [page for page in sorted(DOCS.rglob("*.md")) if FENCE.search(page.read_text("utf-8"))]


def test_the_command_page_has_sessions():
    assert DOCS / "shell.md" in PAGES
    assert len(sessions(DOCS / "shell.md")) >= 10


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_page_sessions_run_and_print_what_they_show(page, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    shim = tmp_path / "bin" / "korrin"
    shim.parent.mkdir()
    shim.write_text(f'#!/bin/sh\nexec "{sys.executable}" -m korrin "$@"\n', encoding="utf-8")
    shim.chmod(0o755)
    path = os.pathsep.join([os.path.dirname(os.path.dirname(korrin.__file__)),
                            os.path.dirname(_korrin.__file__), os.environ.get("PYTHONPATH", "")])
    env = {**os.environ, "PATH": f"{shim.parent}{os.pathsep}{os.environ['PATH']}",
           "PYTHONPATH": path, "LC_ALL": "C.UTF-8"}
    for line, command, shown in sessions(page):
        result = subprocess.run(["bash", "-c", command], cwd=work, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=300)
        assert result.stdout.splitlines() == shown, f"{page.name}:{line}: {command}"
