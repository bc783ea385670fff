"""Griffe extension of korrin's documentation site (mkdocs.yml).

The API reference reads the native classes from the compiled extension module
`_korrin` by inspection. Two things need help there:

- Griffe leaves the file path of an inspected compiled module unset, and the
  renderer then takes the module for one built into the interpreter and stops
  when a docstring needs its path: the module gets the path of its shared
  object.
- The native docstrings write nested sizes as `[num_topics][num_types]`, which
  Markdown reads as a reference link: outside code spans, "][" becomes "]\\["
  (an escaped bracket, shown as it was written).
"""

from __future__ import annotations

import importlib
import re
from pathlib import Path
from typing import Any

import griffe


_CODE_SPAN = re.compile(r"(`[^`]*`)")


def _escape_nested_brackets(text: str) -> str:
    parts = _CODE_SPAN.split(text)
    return "".join(part if part.startswith("`") else part.replace("][", "]\\[") for part in parts)


class CompiledModules(griffe.Extension):
    def on_instance(self, *, obj: griffe.Object, **kwargs: Any) -> None:
        module = obj if isinstance(obj, griffe.Module) else obj.module
        if obj.docstring is not None and _is_compiled(module):
            obj.docstring.value = _escape_nested_brackets(obj.docstring.value)

    def on_module_instance(self, *, mod: griffe.Module, **kwargs: Any) -> None:
        if mod._filepath is not None:  # griffe has no public setter for it
            return
        try:
            module = importlib.import_module(mod.path)
        except ImportError:
            return
        file = getattr(module, "__file__", None)
        if file:
            mod._filepath = Path(file)


def _is_compiled(module: griffe.Module) -> bool:
    path = module._filepath
    return isinstance(path, Path) and path.suffix == ".so"
