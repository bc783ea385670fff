#!/usr/bin/env bash
# Builds the documentation site (mkdocs.yml; pages in docs/) into build/site
# with warnings as errors: a broken link or anchor, a page missing from the
# navigation, or a docstring mkdocstrings cannot read fails the build.  The API
# reference of the native classes is read from the built extension module, so
# the module's directory goes on PYTHONPATH (KORRIN_MODULE_DIR, default
# build/release).  MkDocs and its plugins live in their own environment,
# build/docs-venv (requirements-docs.txt).  The figures are drawn first by the
# pages' own examples (scripts/docs_figures.py, into FIGURES_DIR).  Environment:
# DOCS_VENV, SITE_DIR, FIGURES_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
module_dir=$(realpath -m "${KORRIN_MODULE_DIR:-build/release}")
venv=$(realpath -m "${DOCS_VENV:-build/docs-venv}")
site=$(realpath -m "${SITE_DIR:-build/site}")
stamp=$venv/.requirements-docs.stamp
if [[ ! -f $stamp ]] || ! cmp -s requirements-docs.txt "$stamp"; then
  .venv/bin/python -m venv --clear "$venv"
  "$venv/bin/pip" install -q --disable-pip-version-check -r requirements-docs.txt
  cp requirements-docs.txt "$stamp"
fi
started=$EPOCHREALTIME
# The figures, drawn by the pages' own examples (scripts/docs_figures.py).
figures=$(realpath -m "${FIGURES_DIR:-build/docs-figures}")
PYTHONPATH=$module_dir:$PWD/python .venv/bin/python scripts/docs_figures.py "$figures"
KORRIN_DOCS_FIGURES=$figures NO_MKDOCS_2_WARNING=1 PYTHONPATH=$module_dir \
  "$venv/bin/mkdocs" build --strict --clean --site-dir "$site"
# Every link works from disk as from a server: no link to a folder.
.venv/bin/python scripts/check_site_links.py "$site"
awk -v a="$started" -v b="$EPOCHREALTIME" -v site="$site" 'BEGIN { printf "docs built into %s in %.1f s\n", site, b - a }'
