# make test   set everything up (interpreter, venv, build) and run the tests
# make bench  set everything up and run the benchmarks

VENV   := .venv
VPY    := $(VENV)/bin/python
CORE   := $(wildcard src/core/*.cpp src/core/*.hpp)
INPUTS := $(CORE) $(wildcard src/morvata/*) CMakeLists.txt pyproject.toml

.PHONY: all test bench venv install clean
all: test

venv:
	@tools/venv.sh $(VENV)

# Rebuilt whenever a source of the extension changes; the CMake build tree in
# build/ keeps the rebuild incremental.
$(VENV)/.morvata-installed: $(INPUTS) | venv
	$(VPY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
	@touch $@

install: venv
	@$(MAKE) --no-print-directory $(VENV)/.morvata-installed

test: install
	$(VPY) -m pytest $(PYTEST_ARGS)

bench: install
	$(VPY) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV)
