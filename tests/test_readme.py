"""The README's quick start runs and prints what the README says it prints."""
import contextlib
import io
import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def quick_start() -> str:
    text = README.read_text(encoding="utf-8")
    section = text[text.index("## Quick start"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_quick_start_prints_what_it_shows(tmp_path, monkeypatch):
    code = quick_start()
    # Each output is shown as the comment lines right after its print().
    expected = [line[2:] for line in code.splitlines() if line.startswith("# ")]
    assert expected, "the quick start shows no output"
    monkeypatch.chdir(tmp_path)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, str(README), "exec"), {"__name__": "__readme__"})
    assert out.getvalue().splitlines() == expected
    assert (tmp_path / "pets.kld").exists()
