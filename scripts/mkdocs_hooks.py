"""MkDocs hooks of korrin's documentation site (mkdocs.yml).

Pages link to files of the repository that live outside docs/: the type stub
of the extension module, the benchmark results, the examples. MkDocs would
report such a link as broken. These hooks copy each linked file into the site
under ``_repo/`` (a Markdown file gets ``.txt`` appended, so that it is served
as text rather than built as a page) and point the link at the copy. A link
to a repository file that does not exist still fails the strict build, as
does a link that leaves the repository.
"""

from __future__ import annotations

import logging
import os
import posixpath
import re
from typing import Any

from mkdocs.structure.files import File, Files

log = logging.getLogger("mkdocs.hooks.korrin")

# A Markdown link or image target starting with "../": (target)(#anchor).
_LINK = re.compile(r"(\]\()(\.\./[^)#\s]*)(#[^)\s]*)?(\))")
_FENCE = re.compile(r"^(```|~~~)")


def _outside_targets(page_src: str, markdown: str, docs_dir: str, root: str,
                     report: bool = False) -> dict[str, str]:
    """Maps each "../" link target of a page that resolves outside docs_dir
    (outside fenced code) to its path relative to the repository root; with
    `report`, warns of each such target that is no file of the repository."""
    found: dict[str, str] = {}
    in_fence = False
    for line in markdown.splitlines():
        if _FENCE.match(line.lstrip()):
            in_fence = not in_fence
            continue
        if in_fence:
            continue
        for match in _LINK.finditer(line):
            target = match.group(2)
            path = os.path.normpath(os.path.join(docs_dir, os.path.dirname(page_src), target))
            if path == docs_dir or path.startswith(docs_dir + os.sep):
                continue
            rel = os.path.relpath(path, root)
            if rel.startswith(os.pardir) or not os.path.isfile(path):
                if report:  # a warning: the strict build fails on it
                    log.warning("%s: link to %s, which is no file of the repository",
                                page_src, target)
                continue
            found[target] = rel
    return found


def _site_name(rel: str) -> str:
    name = "_repo/" + rel.replace(os.sep, "/")
    return name + ".txt" if name.endswith(".md") else name


def on_files(files: Files, config: Any) -> Files:
    # The figures the pages' own code drew (scripts/docs_figures.py), as img/<name>.
    figures = os.environ.get("KORRIN_DOCS_FIGURES")
    if figures:
        for name in sorted(os.listdir(figures)):
            if name.endswith(".png"):
                files.append(File.generated(config, "img/" + name,
                                            abs_src_path=os.path.join(figures, name)))
    docs_dir = os.path.abspath(config["docs_dir"])
    root = os.path.dirname(os.path.abspath(config["config_file_path"]))
    wanted: set[str] = set()
    for file in files.documentation_pages():
        with open(file.abs_src_path, encoding="utf-8") as f:
            wanted.update(_outside_targets(file.src_uri, f.read(), docs_dir, root, True).values())
    for rel in sorted(wanted):
        files.append(File.generated(config, _site_name(rel), abs_src_path=os.path.join(root, rel)))
    return files


def on_page_markdown(markdown: str, page: Any, config: Any, files: Files) -> str:
    docs_dir = os.path.abspath(config["docs_dir"])
    root = os.path.dirname(os.path.abspath(config["config_file_path"]))
    targets = _outside_targets(page.file.src_uri, markdown, docs_dir, root)
    if not targets:
        return markdown
    page_dir = posixpath.dirname(page.file.src_uri)

    def relink(match: re.Match[str]) -> str:
        rel = targets.get(match.group(2))
        if rel is None:
            return match.group(0)
        new = posixpath.relpath(_site_name(rel), page_dir or ".")
        return f"{match.group(1)}{new}{match.group(3) or ''}{match.group(4)}"

    out, in_fence = [], False
    for line in markdown.splitlines(keepends=True):
        if _FENCE.match(line.lstrip()):
            in_fence = not in_fence
        elif not in_fence:
            line = _LINK.sub(relink, line)
        out.append(line)
    return "".join(out)
