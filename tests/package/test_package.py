"""The installed distribution: its version and license as the metadata gives them."""

import importlib.metadata
import re
import subprocess
import sys

import pytest

import morvata


def test_version_is_the_distributions():
    assert morvata.__version__ == importlib.metadata.version("morvata")
    assert re.fullmatch(r"\d+\.\d+\.\d+([ab]|rc|\.dev|\.post)?\d*", morvata.__version__)


@pytest.mark.parametrize(
    ("field", "expected"),
    [
        ("Name", "morvata"),
        ("License-Expression", "MIT"),
        ("License-File", "LICENSE"),
        ("Requires-Python", ">=3.14"),
    ],
)
def test_metadata_field(field, expected):
    assert importlib.metadata.metadata("morvata")[field] == expected


def test_license_file_is_the_mit_license():
    files = importlib.metadata.files("morvata")
    (license_file,) = [f for f in files if f.name == "LICENSE"]
    text = license_file.read_text()
    assert text.startswith("MIT License")
    assert "WITHOUT WARRANTY OF ANY KIND" in text


def test_core_has_no_dependencies():
    # Everything beyond the interpreter is an extra a user asks for.
    requires = importlib.metadata.requires("morvata") or []
    assert requires and all("extra ==" in r for r in requires)


def test_importing_the_package_loads_no_integration():
    # The integrations load their frameworks only when imported themselves.
    code = "import sys, morvata; print(sorted(m for m in ('dask', 'distributed', 'joblib') if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.strip() == "[]"
