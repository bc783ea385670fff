"""Real text that needs no download: the docstrings of the running Python's
standard library, read from its source files with `ast` (nothing is imported,
so no module's import-time side effects run).  One document per docstring."""
import ast
import os
import sysconfig


def stdlib_docstrings(limit_files=None):
    """Return (names, texts): one entry per module, class and function docstring."""
    root = sysconfig.get_paths()["stdlib"]
    names, texts = [], []
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames
                             if d not in ("site-packages", "test", "tests", "idle_test", "__pycache__"))
        files.extend(os.path.join(dirpath, f) for f in sorted(filenames) if f.endswith(".py"))
    for path in files[:limit_files]:
        try:
            with open(path, encoding="utf-8") as fh:
                tree = ast.parse(fh.read())
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        module = os.path.relpath(path, root)[:-3].replace(os.sep, ".")
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node, clean=True)
                if doc:
                    names.append(module if isinstance(node, ast.Module) else f"{module}.{node.name}")
                    texts.append(doc)
    return names, texts
