#!/usr/bin/env bash
# Makes (or refreshes) the project's virtual environment with the interpreter
# tools/python.sh finds, and installs the pinned build, test and bench tools
# (and, in the release one, the lint tools).
# Cheap when nothing changed.
#
#   tools/venv.sh DIR [TOOLS_PYTHON]
#
# With TOOLS_PYTHON (a release interpreter with pip), the tools are installed
# by that interpreter's pip into DIR: sanitizer interpreters have no pip of
# their own and would run it many times slower. The tools are pure Python or
# interpreter-independent platform wheels, and both interpreters are the same
# free-threaded 3.14, so the same files serve both.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${1:-$here/.venv}"
tools_python="${2:-}"
py="$("$here/tools/python.sh")"

# A venv made by another interpreter (or half made) is rebuilt.
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$venv/.morvata-interpreter" 2>/dev/null)" != "$py" ]; then
  rm -rf "$venv"
  if [ -n "$tools_python" ]; then
    "$py" -m venv --without-pip "$venv"
  else
    "$py" -m venv "$venv"
  fi
  echo "$py" >"$venv/.morvata-interpreter"
fi

groups=(--group "$here/pyproject.toml:build" --group "$here/pyproject.toml:test" --group "$here/pyproject.toml:bench")
# The demo's and the integrations' packages and the lint tools are platform
# wheels for the release interpreter only; `make lint` runs there.
if [ -z "$tools_python" ]; then
  groups+=(--group "$here/pyproject.toml:demo" --group "$here/pyproject.toml:lint"
           --group "$here/pyproject.toml:dask" --group "$here/pyproject.toml:joblib")
fi
deps_key="$(sha256sum "$here/pyproject.toml" | cut -d' ' -f1)"
if [ "$(cat "$venv/.morvata-deps" 2>/dev/null)" != "$deps_key" ]; then
  if [ -n "$tools_python" ]; then
    "$tools_python" -m pip install -q --disable-pip-version-check --ignore-installed --prefix "$venv" "${groups[@]}"
  else
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "${groups[@]}"
  fi
  echo "$deps_key" >"$venv/.morvata-deps"
  rm -f "$venv/.morvata-installed"
fi
