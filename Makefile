# make test   set everything up (interpreter, venv, build) and run the tests
# make bench  set everything up and run the benchmarks
# make tsan   the whole suite on a ThreadSanitizer debug interpreter, core built with -fsanitize=thread
# make asan   the whole suite on an AddressSanitizer interpreter, core built with -fsanitize=address
#
# VARIANT (release, tsan or asan) picks the interpreter, venv and build tree;
# the tsan and asan targets set it themselves.

VARIANT ?= release
ifeq ($(VARIANT),release)
VENV     := .venv
PIP_OPTS :=
else
VENV     := .venv-$(VARIANT)
SANITIZE := $(if $(filter tsan,$(VARIANT)),thread,address)
PIP_OPTS := -C build-dir=build/$(VARIANT) -C cmake.build-type=RelWithDebInfo \
            -C cmake.define.MORVATA_SANITIZE=$(SANITIZE)
endif
export MORVATA_PYTHON_VARIANT := $(VARIANT)

VPY    := $(VENV)/bin/python
CORE   := $(wildcard src/core/*.cpp src/core/*.hpp)
INPUTS := $(CORE) $(wildcard src/morvata/*) CMakeLists.txt pyproject.toml

# Sanitizer runs: any report ends the run with a failure. CPython's own known
# races are suppressed by its suppression file; nothing of ours is.
TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 allocator_may_return_null=1 second_deadlock_stack=1 suppressions=$$(dirname "$$(MORVATA_PYTHON_VARIANT=tsan tools/python.sh)")/../share/morvata/suppressions_free_threading.txt"
# The interpreter is C: libstdc++ is preloaded so that AddressSanitizer can
# intercept the core's C++ exceptions (it must find the real __cxa_throw).
ASAN_ENV = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
           ASAN_OPTIONS="detect_leaks=1 allocator_may_return_null=1 halt_on_error=1 exitcode=66"
# Threads run the ordinary tests side by side, as users' threads would call the core.
PARALLEL_ARGS = --parallel-threads=4 --ignore=tests/test_stress.py

.PHONY: all test test-parallel bench venv install clean tsan asan
all: test

venv:
	@tools/venv.sh $(VENV)

# Rebuilt whenever a source of the extension changes; the CMake build tree in
# build/ keeps the rebuild incremental.
$(VENV)/.morvata-installed: $(INPUTS) | venv
	$(VPY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps $(PIP_OPTS) .
	@touch $@

install: venv
	@$(MAKE) --no-print-directory $(VENV)/.morvata-installed

test: install
	$(VPY) -m pytest $(PYTEST_ARGS)
	$(VPY) -m pytest -q $(PARALLEL_ARGS) $(PYTEST_ARGS)

bench: install
	$(VPY) bench/run.py $(BENCH_ARGS)

tsan:
	@$(MAKE) --no-print-directory install VARIANT=tsan
	$(TSAN_ENV) .venv-tsan/bin/python -m pytest -s -p no:cacheprovider $(PYTEST_ARGS)

asan:
	@$(MAKE) --no-print-directory install VARIANT=asan
	$(ASAN_ENV) .venv-asan/bin/python -m pytest -s -p no:cacheprovider $(PYTEST_ARGS)

clean:
	rm -rf build .venv .venv-tsan .venv-asan
