#!/usr/bin/env bash
# Makes (or refreshes) the project's virtual environment with the interpreter
# tools/python.sh finds, and installs the pinned build, test and bench tools.
# Cheap when nothing changed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${1:-$here/.venv}"
py="$("$here/tools/python.sh")"

# A venv made by another interpreter (or half made) is rebuilt.
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$venv/.morvata-interpreter" 2>/dev/null)" != "$py" ]; then
  rm -rf "$venv"
  "$py" -m venv "$venv"
  echo "$py" >"$venv/.morvata-interpreter"
fi

deps_key="$(sha256sum "$here/pyproject.toml" | cut -d' ' -f1)"
if [ "$(cat "$venv/.morvata-deps" 2>/dev/null)" != "$deps_key" ]; then
  "$venv/bin/python" -m pip install -q --disable-pip-version-check \
    --group "$here/pyproject.toml:build" --group "$here/pyproject.toml:test" --group "$here/pyproject.toml:bench"
  echo "$deps_key" >"$venv/.morvata-deps"
  rm -f "$venv/.morvata-installed"
fi
