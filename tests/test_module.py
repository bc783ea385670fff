"""The module object and the class shells."""
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import _korrin
from _korrin import Corpus, TopicModel


def test_module_surface():
    assert _korrin.__doc__ == ""
    # Classes first, then functions, in a fixed order; private names stay out.
    assert _korrin.__all__ == ["Corpus", "TopicModel", "train", "load_stopwords"]
    public = {n for n in vars(_korrin) if not n.startswith("_")}
    assert public == set(_korrin.__all__)
    assert isinstance(_korrin.Corpus, type) and isinstance(_korrin.TopicModel, type)
    assert callable(_korrin.train) and callable(_korrin.load_stopwords)


@pytest.mark.parametrize("cls", [Corpus, TopicModel], ids=["Corpus", "TopicModel"])
def test_class_shell(cls):
    # Construction messages are in test_binding.py.
    assert cls.__module__ == "_korrin"
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError) as info:
        type("Sub", (cls,), {})
    assert str(info.value) == f"type '_korrin.{cls.__name__}' is not an acceptable base type"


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
