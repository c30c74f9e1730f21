#!/usr/bin/env bash
# The checks behind `make lint`, over the whole tree:
#   ruff check and ruff format --check  the Python sources (pyproject.toml configures them);
#   clang-format --dry-run -Werror     every C++ source and header under src/ (.clang-format configures it);
#   stubtest                           the package's stubs against its modules as they run, every
#                                      submodule included, less tools/stubtest-allowlist.txt.
# Every check runs, so one run reports everything that is wrong; the exit
# status is non-zero if any check failed.
#
#   tools/lint.sh [VENV]    VENV: a venv with the lint group and the package installed (default .venv)
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bin="${1:-.venv}/bin"

failed=()
check() {
  local name="$1"
  shift
  echo "--- $name"
  if ! "$@"; then
    failed+=("$name")
  fi
}

check "ruff check" "$bin/ruff" check .
check "ruff format" "$bin/ruff" format --check .

# Found anew each run, so that files added or moved under src/ are checked.
mapfile -d '' native < <(find src \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)
# A few differences per file are enough to show what is wrong; `clang-format -i`
# on the files named mends them.
check "clang-format" "$bin/clang-format" --dry-run -Werror --ferror-limit=3 "${native[@]}"

# stubtest imports the installed package (the Makefile installs the tree
# first) and compares the stubs installed beside its modules, which are the
# tree's. Naming the package checks every submodule.
check "stubtest" "$bin/python" -m mypy.stubtest --mypy-config-file pyproject.toml \
  --allowlist tools/stubtest-allowlist.txt morvata

if [ "${#failed[@]}" -ne 0 ]; then
  echo "--- lint failed: ${failed[*]}"
  exit 1
fi
echo "--- lint passed"
