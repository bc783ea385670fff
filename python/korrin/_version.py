"""The package version.

Run from a source checkout (``python/korrin`` beside the project's
``pyproject.toml``), the version is the one the checkout declares; installed,
it is the one recorded in the installed distribution's metadata.
"""

from __future__ import annotations

import tomllib
from importlib import metadata
from pathlib import Path


def _version() -> str:
    pyproject = Path(__file__).resolve().parents[2] / "pyproject.toml"
    try:
        with open(pyproject, "rb") as f:
            project = tomllib.load(f).get("project", {})
    except (OSError, tomllib.TOMLDecodeError):
        project = {}
    if project.get("name") == "korrin" and isinstance(project.get("version"), str):
        return str(project["version"])
    try:
        return metadata.version("korrin")
    except metadata.PackageNotFoundError:
        return "0+unknown"


__version__ = _version()
