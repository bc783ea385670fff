"""The module object, the class shells and the failure mapping."""
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import _korrin
from _korrin import Corpus


def test_module_surface():
    assert _korrin.__doc__ == ""
    assert isinstance(_korrin.__all__, list)
    for name in _korrin.__all__:
        assert hasattr(_korrin, name)
    # Classes first, then functions, in a fixed order.
    expected = ["Corpus", "TopicModel", "train", "load_stopwords"]
    assert _korrin.__all__ == [n for n in expected if hasattr(_korrin, n)]


@pytest.mark.parametrize("cls_name", ["Corpus", "TopicModel"])
def test_class_shell(cls_name):
    cls = getattr(_korrin, cls_name, None)
    if cls is None:
        pytest.skip(f"{cls_name} not registered")
    assert cls.__name__ == cls_name
    assert cls.__bases__ == (object,)
    for args in [(), (1,), ([],)]:
        with pytest.raises(TypeError) as info:
            cls(*args)
        assert str(info.value) == f"No constructor defined for {cls_name}"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instance_has_no_dict_weakref_or_setters(corpus3):
    import weakref

    with pytest.raises(AttributeError):
        corpus3.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(corpus3)
    for prop in ["num_docs", "num_types", "total_tokens", "vocabulary", "doc_names", "doc_labels"]:
        before = getattr(corpus3, prop)
        with pytest.raises(AttributeError):
            setattr(corpus3, prop, 5)
        with pytest.raises(AttributeError):
            delattr(corpus3, prop)
        assert getattr(corpus3, prop) == before


def test_text_signatures():
    sig = inspect.signature(Corpus.from_strings)
    assert str(sig) == (
        "(docs, doc_ids=None, stopwords=None, min_doc_freq=1, max_doc_fraction=1.0, "
        "token_regex=None)"
    )
    assert Corpus.vocabulary.__doc__ == "Ordered vocabulary list: vocabulary[word_id] == word string."
    assert Corpus.num_docs.__doc__ is None


def test_internal_error_class_is_not_an_exception():
    # The internal-fault class must escape `except Exception` handlers.
    cls = next(
        c for c in BaseException.__subclasses__() if c.__module__ == "_korrin"
    )
    assert cls.__bases__ == (BaseException,)
    assert not issubclass(cls, Exception)


def test_second_interpreter_is_refused(tmp_path):
    out = tmp_path / "result.txt"
    code = textwrap.dedent(
        f"""
        import _korrin, _testcapi
        inner = '''
        try:
            import _korrin
            result = "imported"
        except ImportError as e:
            result = "ImportError: " + str(e)
        open({str(out)!r}, "w").write(result)
        '''
        _testcapi.run_in_subinterp(inner)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", code], check=True, env=env)
    assert out.read_text().startswith("ImportError: ")
