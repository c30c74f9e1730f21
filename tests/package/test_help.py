"""help() on every public class shows the class's own signature and docstring, and
those of its public methods; the core's classes, whose docstrings are only their
signatures, are documented in their stubs."""

import ast
import dataclasses
import inspect
import pathlib
import pydoc
import re

import pytest

import morvata

# pydoc lists a class's attributes while reading them, and reading a class's
# annotations stores them in its dict the first time: two threads rendering
# the same class at once can change the dict the other is walking.
pytestmark = pytest.mark.thread_unsafe(reason="help() on a class may write to the dict another help() walks")

STUBS = pathlib.Path(morvata.__file__).parent
CORE = ["ThreadPoolClosedError", "AtomicMetrics", "NativeWorkerPool", "FastChannel", "RawAsyncWaitGroup"]


def public_classes():
    classes = [(name, getattr(morvata, name)) for name in morvata.__all__ if name not in CORE]
    for module in ("dask", "joblib"):
        try:
            imported = __import__(f"morvata.{module}", fromlist=["__all__"])
        except ImportError:
            continue
        classes += [(f"{module}.{name}", getattr(imported, name)) for name in imported.__all__]
    return [(name, cls) for name, cls in classes if isinstance(cls, type)]


def own_methods(cls):
    """The public callables the class itself defines (not those it inherits)."""
    return [
        name
        for name, value in vars(cls).items()
        if not name.startswith("_") and (callable(value) or isinstance(value, (classmethod, staticmethod)))
    ]


def help_text(obj):
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


def compact(text):
    """`text` without blanks and the margin help() draws, which long signatures wrap across."""
    return re.sub(r"[\s|]+", "", text)


@pytest.mark.parametrize(("name", "cls"), public_classes(), ids=[name for name, _ in public_classes()])
def test_help_shows_the_class_own_signature_and_docstrings(name, cls):
    text = help_text(cls)
    doc = vars(cls).get("__doc__")
    assert doc and doc.strip(), f"{name} has no docstring of its own"
    assert inspect.cleandoc(doc).splitlines()[0] in text
    signature = str(inspect.signature(cls)) if not issubclass(cls, BaseException) else "()"
    if signature != "()":  # help() shows no empty signature
        assert compact(f"{cls.__name__}{signature}") in compact(text)
    init = vars(cls).get("__init__")
    if init is not None and not dataclasses.is_dataclass(cls):  # a dataclass's __init__ is its fields
        # Its own __init__ documents itself: help() shows nothing inherited.
        assert init.__doc__ and init.__doc__.strip(), f"{name}.__init__ has no docstring"
        for base in cls.__mro__[1:]:
            assert init.__doc__ != getattr(base.__dict__.get("__init__"), "__doc__", None)
    for method in own_methods(cls):
        assert inspect.getdoc(getattr(cls, method)), f"{name}.{method} has no docstring"


def test_the_executor_does_not_show_the_stdlib_init_arguments():
    assert "ctxkwargs" not in help_text(morvata.Executor)


def stub_classes(path):
    tree = ast.parse(path.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


@pytest.mark.parametrize("name", CORE)
def test_the_core_classes_show_their_signatures_and_their_stubs_document_them(name):
    cls = getattr(morvata, name)
    signature = str(inspect.signature(cls)) if not issubclass(cls, BaseException) else "()"
    if signature != "()":  # help() shows no empty signature
        assert compact(f"{name}{signature}") in compact(help_text(cls))
    stub = stub_classes(STUBS / "_morvata_core.pyi")[name]
    assert ast.get_docstring(stub), f"the stub of {name} has no docstring"
    for node in stub.body:
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            assert ast.get_docstring(node), f"the stub of {name}.{node.name} has no docstring"
