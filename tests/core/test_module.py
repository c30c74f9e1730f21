import os
import subprocess
import sys
import textwrap

import pytest

import morvata
from morvata import _morvata_core as core
from support import SANITIZER

CLASSES = [name for name in core.__all__ if name != "ThreadPoolClosedError"]


def run_python(code):
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        # An instrumented interpreter's first start compiles the modules it imports.
        timeout=600 if SANITIZER else 60,
    )


def test_import_keeps_the_gil_disabled():
    out = run_python(
        """
        import sys
        import morvata._morvata_core
        print(sys._is_gil_enabled())
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"
    assert "GIL" not in out.stderr


def test_module_contents():
    assert core.__doc__ == ""
    assert core.__all__[:2] == ["ThreadPoolClosedError", "AtomicMetrics"]
    assert set(core.__all__) <= {
        "ThreadPoolClosedError",
        "AtomicMetrics",
        "NativeWorkerPool",
        "FastChannel",
        "RawAsyncWaitGroup",
    }
    public = [name for name in vars(core) if not name.startswith("__")]
    assert public == core.__all__
    assert morvata.__all__ == core.__all__ + [
        "Executor",
        "BrokenExecutor",
        "ExecutorStats",
        "WorkerStats",
        "TaskGroup",
        "Channel",
        "ChannelClosed",
        "ChannelStatistics",
        "select",
        "select_async",
        "WaitGroup",
        "AsyncWaitGroup",
    ]
    for name in core.__all__:
        assert getattr(morvata, name) is getattr(core, name)


@pytest.mark.parametrize("name", CLASSES)
def test_class_metadata(name):
    cls = getattr(core, name)
    assert cls.__module__ == "morvata._morvata_core"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__base__ is object
    assert isinstance(cls.__doc__, str)  # the body after the signature; "" when there is none
    assert cls.__text_signature__.startswith("(") and cls.__text_signature__.endswith(")")
    for attr, value in vars(cls).items():
        if callable(value) and not attr.startswith("__"):
            assert value.__text_signature__.startswith("($self")


@pytest.mark.thread_unsafe(reason="sets and deletes an attribute of the shared class")
@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final_slotless_and_mutable(name):
    cls = getattr(core, name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    obj = make_instance(cls)
    with pytest.raises(AttributeError):
        obj.extra = 1
    import weakref

    with pytest.raises(TypeError):
        weakref.ref(obj)
    cls.extra_attribute = 42
    try:
        assert obj.extra_attribute == 42
    finally:
        del cls.extra_attribute


def make_instance(cls):
    return cls() if cls.__text_signature__ == "()" else cls(1)


def test_instance_repr_names_the_full_class():
    assert repr(core.AtomicMetrics(1)).startswith("<morvata._morvata_core.AtomicMetrics object at ")


def test_thread_pool_closed_error_class():
    err = core.ThreadPoolClosedError
    assert err.__module__ == "_morvata_core"
    assert err.__name__ == err.__qualname__ == "ThreadPoolClosedError"
    assert issubclass(err, Exception) and err.__bases__ == (Exception,)
    assert err.__doc__ is None

    class Sub(err):
        pass

    assert issubclass(Sub, Exception)


@pytest.mark.thread_unsafe
def test_reimport_reuses_classes():
    old = sys.modules.pop("morvata._morvata_core")
    try:
        import importlib

        new = importlib.import_module("morvata._morvata_core")
        assert new is not old
        assert new.__all__ == old.__all__ and new.__all__ is not old.__all__
        for name in old.__all__:
            assert getattr(new, name) is getattr(old, name)
    finally:
        sys.modules["morvata._morvata_core"] = old


def test_subinterpreter_import_is_refused():
    out = run_python(
        """
        from concurrent import interpreters
        interp = interpreters.create()
        try:
            interp.exec("import morvata._morvata_core")
        except interpreters.ExecutionFailed as e:
            print(e.excinfo.type.__name__, "|", e.excinfo.msg)
        else:
            print("imported")
        """
    )
    assert out.returncode == 0, out.stderr
    kind, _, message = out.stdout.strip().partition(" | ")
    assert kind == "ImportError"
    assert "subinterpreter" in message


def test_stubs_match_the_text_signatures():
    import ast
    import pathlib

    stub = pathlib.Path(morvata.__file__).with_name("_morvata_core.pyi")
    tree = ast.parse(stub.read_text())
    stubbed = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    assert set(stubbed) == set(core.__all__)
    for name in CLASSES:
        cls = getattr(core, name)
        defs = {f.name: f for f in stubbed[name].body if isinstance(f, ast.FunctionDef)}
        runtime = [n for n, v in vars(cls).items() if callable(v) and not n.startswith("__")]
        assert [n for n in defs if n != "__new__"] == runtime
        ctor = [a.arg for a in defs["__new__"].args.args[1:]]
        assert cls.__text_signature__ == "(" + ", ".join(ctor) + ")"
        for method in runtime:
            params = ["$self"] + [a.arg for a in defs[method].args.args[1:]]
            assert getattr(cls, method).__text_signature__ == "(" + ", ".join(params) + ")"
