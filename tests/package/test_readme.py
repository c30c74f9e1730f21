"""The README's examples run as written."""

import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
EXAMPLES = re.findall(r"```python\n(.*?)```", README.read_text(), re.S) if README.exists() else []

pytestmark = pytest.mark.thread_unsafe(reason="the examples start their own threads")


@pytest.mark.parametrize("code", EXAMPLES, ids=[f"example{i}" for i in range(len(EXAMPLES))])
def test_readme_example(code, capsys):
    exec(compile(code, str(README), "exec"), {"__name__": "__readme__"})
