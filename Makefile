# make test   set everything up (interpreter, venv, build) and run the tests
# make check  the quick loop: the tests not marked slow, once
# make conformance  CPython's own thread-pool executor tests, run with morvata.Executor in its place
# make bench  set everything up and run the benchmarks
# make demo   set everything up and run the demo (python -m morvata.demo; DEMO_ARGS passes options)
# make tsan   the threaded tests on a ThreadSanitizer debug interpreter, core built with -fsanitize=thread
# make asan   the whole suite on an AddressSanitizer interpreter, core built with -fsanitize=address
# make lint   ruff, clang-format and stubtest over the tree (tools/lint.sh; every check runs)
#
# VARIANT (release, tsan or asan) picks the interpreter, venv and build tree;
# the tsan and asan targets set it themselves.

VARIANT ?= release
ifeq ($(VARIANT),release)
VENV     := .venv
else
VENV     := .venv-$(VARIANT)
SANITIZE := $(if $(filter tsan,$(VARIANT)),thread,address)
endif
export MORVATA_PYTHON_VARIANT := $(VARIANT)

VPY    := $(VENV)/bin/python
NATIVE  := $(wildcard src/native/*/*.cpp src/native/*/*.hpp)
PACKAGE := $(sort $(shell find src/morvata -name __pycache__ -prune -o -type f -print))

# Sanitizer runs: any report ends the run with a failure. CPython's own known
# races are suppressed by its suppression file; nothing of ours is.
TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 allocator_may_return_null=1 second_deadlock_stack=1 suppressions=$$(dirname "$$(MORVATA_PYTHON_VARIANT=tsan tools/python.sh)")/../share/morvata/suppressions_free_threading.txt"
# The interpreter is C: libstdc++ is preloaded so that AddressSanitizer can
# intercept the core's C++ exceptions (it must find the real __cxa_throw).
ASAN_PRELOAD = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)"
ASAN_OPTS = allocator_may_return_null=1:halt_on_error=1:exitcode=66
# The tests run in three passes. The plain pass runs every test once. The
# tests that make the interpreter's allocations fail collect the heap before
# every try: they run in a process of their own, on a small fresh heap (a
# selection without them leaves that pass with nothing to run, which pytest
# reports as status 5). Then threads run the ordinary tests side by side, four
# copies of each at once, as users' threads would call the core; a test marked
# thread_unsafe (it starts its own threads, or uses the whole process) ran in
# the plain pass and is skipped there (-rfE: the plain pass lists skips).
PARALLEL_ARGS = -q -rfE --parallel-threads=4 --skip-thread-unsafe=true --ignore=tests/process/test_stress.py

.PHONY: all test test-plain test-allocation test-threads check conformance bench demo venv install clean tsan asan lint FORCE
all: test

ifeq ($(VARIANT),release)
venv:
	@tools/venv.sh $(VENV)
else
venv:
	@$(MAKE) --no-print-directory venv VARIANT=release
	@tools/venv.sh $(VENV) $(CURDIR)/.venv/bin/python
endif

# Reinstalled whenever something it is built from changes; the CMake build
# tree in build/ keeps the rebuild incremental.
ifeq ($(VARIANT),release)
# The release venv holds an editable install: the package's Python files are
# imported from src/morvata as they are, so a change to one needs nothing
# here; a change to the native code or the build rebuilds the extension
# modules, and so does a file added to the package or taken from it (the
# install maps every file it found). The tests, the lint and the benchmarks
# all import the package through it.
$(VENV)/.morvata-installed: $(NATIVE) CMakeLists.txt pyproject.toml build/package-files | venv
	$(VPY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps --editable .
	@touch $@

# The list of the package's files, rewritten only when it changes.
build/package-files: FORCE
	@mkdir -p build
	@echo '$(PACKAGE)' | cmp -s - $@ || echo '$(PACKAGE)' >$@
FORCE:
else
# The sanitizer interpreter builds the wheel itself (through the build
# backend, against its own headers). It holds only the package and its
# metadata, so installing it is unpacking it into site-packages.
SITE = $(VENV)/lib/python3.14t/site-packages
$(VENV)/.morvata-installed: $(NATIVE) $(PACKAGE) CMakeLists.txt pyproject.toml | venv
	rm -rf build/$(VARIANT)/dist $(SITE)/morvata $(SITE)/morvata-*.dist-info
	$(VPY) -c 'import sys; from scikit_build_core.build import build_wheel; \
	  build_wheel(sys.argv[1], {"build-dir": "build/$(VARIANT)", "cmake.build-type": "RelWithDebInfo", \
	                            "cmake.define.MORVATA_SANITIZE": "$(SANITIZE)"})' build/$(VARIANT)/dist
	$(VPY) -m zipfile -e build/$(VARIANT)/dist/*.whl $(SITE)
	.venv/bin/python -m compileall -q $(SITE)/morvata
	@touch $@
endif

install: venv
	@$(MAKE) --no-print-directory $(VENV)/.morvata-installed

# A run can be split into several pytest processes at once (tools/shards.py),
# each with a share of the tests dealt by their durations in
# tools/shard-times/ (measured in an earlier run: SHARD_ARGS=--record rewrites
# the file from this run's, as in `make tsan SHARD_ARGS=--record`); each
# process's output is shown when it ends, and SHARD_ARGS=-jN sets their
# number. An instrumented test spends much of its time waiting (one process
# keeps about one core busy): the AddressSanitizer run starts one process per
# core. The ThreadSanitizer one starts one per two cores (two at least): its
# timed tests (a wait that ends by its timeout, give or take a wake-up) need
# their threads woken promptly, which a process on every core did not leave
# room for. The plain pass starts one per four cores (a test's threads want
# a few), just one on fewer than eight.
SHARDS = .venv/bin/python tools/shards.py --times tools/shard-times/$(1).json $(2) $(SHARD_ARGS) --
TSAN_SHARDS = $(shell echo $$(( $(CORES) > 4 ? $(CORES) / 2 : 2 )))
# An instrumented interpreter takes minutes to import pytest and collect the
# suite (the ThreadSanitizer one is a debug build as well): the sanitizer
# runs collect once and fork their processes from there (--fork). Rewriting
# the test files' assertions is most of the collecting: the release
# interpreter does it first and caches the result beside them (as pytest
# does wherever PYTHONDONTWRITEBYTECODE is not set), and the instrumented
# interpreter, of the same version, reads it from there.
# (Should that fail, the instrumented run rewrites them itself and reports
# what is wrong.)
REWRITE_TESTS = env -u PYTHONDONTWRITEBYTECODE .venv/bin/python -m pytest -p no:cacheprovider -q --collect-only >/dev/null 2>&1 || true

# With cores to spare (8 or more) the three passes run at once, each a
# process (or processes) of its own, and make check runs one process per test
# file, as many at once as there are cores; each process's output is shown
# when it ends. On fewer cores (or with PYTEST_ARGS choosing the tests) they
# run one after another. ONLY narrows the plain and allocation-failure passes
# to a further marker expression (make check).
CORES      := $(shell nproc)
SPARE      := $(shell [ $(CORES) -ge 8 ] && echo yes)
TEST_FILES := $(sort $(wildcard tests/*/test_*.py))
SYNC       := --no-print-directory --output-sync=target

test: install
	@$(MAKE) $(SYNC) $(if $(SPARE),-j3) test-plain test-allocation test-threads

# The tests marked slow (more than about 2 s each) are left out; CI runs them.
ifeq ($(SPARE)$(PYTEST_ARGS),yes)
check: install
	@$(MAKE) $(SYNC) -j$(CORES) test-allocation $(addprefix plain/,$(TEST_FILES)) ONLY="and not slow"
else
check: install
	@$(MAKE) $(SYNC) test-plain test-allocation ONLY="and not slow"
endif

plain/%: FORCE
	$(VPY) -m pytest -q -p no:cacheprovider -m "not allocation_failure $(ONLY)" $* || [ $$? = 5 ]
test-plain:
	$(call SHARDS,release,--cores-each=4) $(VPY) -m pytest -m "not allocation_failure $(ONLY)" $(PYTEST_ARGS)
test-allocation:
	$(VPY) -m pytest -p no:cacheprovider -q -m "allocation_failure $(ONLY)" $(PYTEST_ARGS) || [ $$? = 5 ]
test-threads:
	$(VPY) -m pytest -p no:cacheprovider $(PARALLEL_ARGS) $(PYTEST_ARGS)

# The tests come with the interpreter; the harness runs them in a throwaway
# venv (build/conformance-venv) whose every interpreter, even one started
# with -I, has morvata's executor in place of the stdlib's.
conformance: install
	$(VPY) tools/cpython_conformance.py $(CONFORMANCE_ARGS)

bench: install
	$(VPY) bench/run.py $(BENCH_ARGS)

demo: install
	$(VPY) -m morvata.demo $(DEMO_ARGS)

# The lint tools live in the release venv; stubtest checks the package as
# installed there, so the tree is installed first.
lint:
	@$(MAKE) --no-print-directory install VARIANT=release
	tools/lint.sh .venv

# Instrumented code runs several times slower: the stress runs are scaled down
# unless MORVATA_STRESS_SCALE says otherwise (the tests scale their deadlines
# and timeouts to the interpreter and the cores themselves).
SANITIZED_SCALE = MORVATA_STRESS_SCALE=$${MORVATA_STRESS_SCALE:-0.25}
# The slowest tests of each process are listed at its end, to see where a
# run's time goes.
SANITIZED_PYTEST = -s -p no:cacheprovider --durations=10

# ThreadSanitizer looks at what threads do together. These files call from one
# thread at a time (argument and binding tables, allocation failure, module
# setup, child interpreters, the demo's command line), and a debug interpreter
# under it runs them ten times slower for nothing it can see: they run in the
# release passes and under AddressSanitizer.
TSAN_SKIP = $(addprefix --ignore=tests/,base/test_binding.py process/test_allocation_failure.py core/test_module.py \
              package/test_package.py package/test_readme.py package/test_demo.py process/test_subinterpreters.py)

tsan:
	@$(MAKE) --no-print-directory install VARIANT=tsan
	@$(REWRITE_TESTS)
	$(call SHARDS,tsan,--fork -j$(TSAN_SHARDS)) env $(TSAN_ENV) $(SANITIZED_SCALE) \
	  .venv-tsan/bin/python -m pytest $(SANITIZED_PYTEST) $(TSAN_SKIP) $(PYTEST_ARGS)

# Leaks are checked at exit, so the tests that make the interpreter's own
# allocations fail run separately: on those failure paths the interpreter may
# keep objects (and with them our records) alive at exit. Memory errors are
# still caught there. A selection (PYTEST_ARGS) without such tests leaves the
# second run with nothing to run, which pytest reports as status 5.
asan:
	@$(MAKE) --no-print-directory install VARIANT=asan
	@$(REWRITE_TESTS)
	$(call SHARDS,asan,--fork) env $(ASAN_PRELOAD) ASAN_OPTIONS=$(ASAN_OPTS):detect_leaks=1 $(SANITIZED_SCALE) \
	  .venv-asan/bin/python -m pytest $(SANITIZED_PYTEST) -m "not allocation_failure" $(PYTEST_ARGS)
	$(call SHARDS,asan,--fork) env $(ASAN_PRELOAD) ASAN_OPTIONS=$(ASAN_OPTS):detect_leaks=0 \
	  .venv-asan/bin/python -m pytest $(SANITIZED_PYTEST) -m allocation_failure $(PYTEST_ARGS) || [ $$? = 5 ]

clean:
	rm -rf build .venv .venv-tsan .venv-asan
