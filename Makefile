# Everything runs inside .venv (python3.11), created on first use.
PYTHON_BIN ?= python3.11
VENV       ?= .venv
PY         := $(VENV)/bin/python
PIP_FLAGS  := --disable-pip-version-check --quiet
PIP        := $(PY) -m pip $(PIP_FLAGS)
SOURCES    := $(shell find src benchmarks tests/native -name '*.cpp' -o -name '*.hpp') CMakeLists.txt pyproject.toml $(wildcard _vyn_core.pyi)

.PHONY: build test-programs test test-pybind11-lowest demo stub bench bench-charts wheel wheel-check dist-check wheel-root clean build-sanitize test-sanitize build-fuzz fuzz fuzz-compiler fuzz-merge

# --- Environments ------------------------------------------------------------------------------
# Every environment is made by the same two rules. Each kind names the dependency groups of
# pyproject.toml it installs (GROUPS), its own build tree, kept so that rebuilds are incremental
# (BUILD_TREE), and what its build adds (BUILD_ENV before pip, BUILD_OPTIONS after it).
# The requirement lists live in pyproject.toml, so a change there, and only there, refills them.
# These steps run on a first build, and take minutes in all: each says what it does (PROGRESS) and
# shows the compiler's steps, never the commands that make runs.
PROGRESS := $(PYTHON_BIN) tools/progress.py
%/.deps: pyproject.toml
	@test -x $*/bin/python || $(PROGRESS) "Creating the environment $* ($(PYTHON_BIN))" $(PYTHON_BIN) -m venv $*
	@$(PROGRESS) "Updating pip in $*" $*/bin/python -m pip $(PIP_FLAGS) install --upgrade pip
	@$(PROGRESS) "Installing the build tools into $* (dependency groups: $(GROUPS))" \
		$*/bin/python -m pip $(PIP_FLAGS) install $(addprefix --group ,$(GROUPS))
	@touch $@

# The stamp takes the time the build started, so that a source saved during a build is built by
# the next one.
COMPILING = $(if $(wildcard $(BUILD_TREE)),Compiling the module again in $(BUILD_TREE)/,Compiling the module into \
	$(BUILD_TREE)/ for the first time: about $(FIRST_COMPILE_MINUTES) min on 2 free cores, more on a busy machine)
%/.installed: %/.deps $(SOURCES)
	@touch $@.started
	@$(PROGRESS) "$(COMPILING)" env $(BUILD_ENV) $*/bin/python -m pip --disable-pip-version-check --verbose \
		install --no-build-isolation --no-deps -C build-dir=$(BUILD_TREE)/{wheel_tag} $(BUILD_OPTIONS) .
	@mv $@.started $@

# A group used by one task only (bench, wheel) joins the main environment when that task first runs.
$(VENV)/.group-%: $(VENV)/.deps
	@$(PROGRESS) "Installing the dependency group $* into $(VENV)" $(PIP) install --group $*
	@touch $@

$(VENV)/.deps:      GROUPS = test
$(VENV)/.installed: BUILD_TREE = build
# No link-time optimisation, which pybind11 turns on for Release builds: it recompiles the whole
# binding code at every link of the module, most of a rebuild after any edit.
$(VENV)/.installed: BUILD_OPTIONS = -C cmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF
$(VENV)/.installed: FIRST_COMPILE_MINUTES = 1

build: $(VENV)/.installed

# The programs that the tests and the benchmark use beside the module (CMake's vyn_test_programs:
# the checksum tool, the native checks, the batch probe). A build of the module leaves them out,
# so that a first `make build` or `make demo` compiles what a user runs; the targets that use them
# build them here, in the module's own tree, by the CMake and Ninja that configured it.
# $(call build-test-programs,TREE)
build-test-programs = tree=$$(dirname $(1)/*/CMakeCache.txt) && \
	"$$(sed -n 's/^CMAKE_COMMAND:INTERNAL=//p' "$$tree/CMakeCache.txt")" --build "$$tree" --target vyn_test_programs

test-programs: build
	@$(call build-test-programs,build)

# matplotlib too, so that the test drawing the benchmark charts runs rather than skips; dask and
# ray, so that the examples spreading runs over processes run rather than skip.
test: test-programs $(VENV)/.group-dask $(VENV)/.group-ray $(VENV)/.group-charts
	@$(PY) -m pytest -q

demo: build
	@$(PY) examples/quickstart.py

# Regenerates the checked-in type stub from the built module; the next build installs it.
stub: build
	$(PY) tools/make_stub.py _vyn_core.pyi

# The OpenBLAS settings some machines carry for old builds only slow a current numpy down.
BENCH_ENV := env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE
# Unbuffered, so that each line shows as it is measured when the output goes to a pipe or a file.
bench: test-programs $(VENV)/.group-bench
	$(BENCH_ENV) $(PY) -u benchmarks/bench.py

# Measures again and redraws docs/charts/*.png, each beside a CSV of its numbers (about 5 min).
bench-charts: build $(VENV)/.group-bench
	$(BENCH_ENV) $(PY) -u benchmarks/charts.py

# --- The lowest pybind11 declared --------------------------------------------------------------
# [build-system] requires in pyproject.toml declares the pybind11 versions that are built and
# tested: `make test` builds with the highest, the one the build group pins; this target builds
# with the lowest, in its own environment and build tree, and runs the whole suite there (the
# examples that spread runs over dask and ray, and the charts' drawing, skip: their groups are
# not installed). While the two are the same version, it builds nothing and says so.
LOWEST_VENV     := .venv-pybind11-lowest
PYBIND11_LOWEST := $(shell sed -n 's/^requires = .*"pybind11[>=]=\([0-9.]*\).*/\1/p' pyproject.toml)
PYBIND11_PINNED := $(shell sed -n 's/^build = .*"pybind11==\([0-9.]*\)".*/\1/p' pyproject.toml)

$(LOWEST_VENV)/.deps:      GROUPS = test
$(LOWEST_VENV)/.installed: $(LOWEST_VENV)/.pybind11
$(LOWEST_VENV)/.installed: BUILD_TREE = build-pybind11-lowest
$(LOWEST_VENV)/.installed: BUILD_OPTIONS = -C cmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF
$(LOWEST_VENV)/.installed: FIRST_COMPILE_MINUTES = 1

$(LOWEST_VENV)/.pybind11: $(LOWEST_VENV)/.deps
	@$(PROGRESS) "Installing pybind11 $(PYBIND11_LOWEST) into $(LOWEST_VENV)" \
		$(LOWEST_VENV)/bin/python -m pip $(PIP_FLAGS) install pybind11==$(PYBIND11_LOWEST)
	@touch $@

ifeq ($(PYBIND11_LOWEST),$(PYBIND11_PINNED))
test-pybind11-lowest:
	@echo "pybind11 $(PYBIND11_LOWEST), the lowest declared, is the build group's pin: make test builds and tests it"
else
test-pybind11-lowest: $(LOWEST_VENV)/.installed
	@$(call build-test-programs,build-pybind11-lowest)
	VYN_BUILD_DIR=build-pybind11-lowest $(LOWEST_VENV)/bin/python -m pytest -q -p no:cacheprovider
endif

# --- Distribution ----------------------------------------------------------------------------
# The sdist, and from it manylinux2014 wheels for x86-64 and aarch64, compiled by zig; the
# aarch64 one is tested under qemu (tools/wheels/). Zig's cache and Debian's aarch64 CPython
# live in WHEEL_CACHE, outside the checkout, so that later runs start warm. The files are the
# same to the byte from the same commit; wheel-check builds them again to show it.
WHEEL_CACHE ?= $(HOME)/.cache/vyn-wheels
WHEEL_ENV   := PYTHON=$(CURDIR)/$(PY) PYTHON_BIN=$(PYTHON_BIN) WHEEL_CACHE=$(WHEEL_CACHE)

wheel: $(VENV)/.group-wheel
	$(WHEEL_ENV) tools/wheels/make-wheels

wheel-check: wheel
	@$(MAKE) --no-print-directory dist-check

# The checks of what `make wheel` left in dist/, without building it first. DIST_CHECKS names
# some of them, so that they can run side by side: the suites on each wheel (x86_64, aarch64), the
# sdist's own build (sdist), and the second build compared byte for byte (rebuild).
DIST_CHECKS ?= x86_64 aarch64 sdist rebuild
WHEEL_CHECKS = $(filter-out rebuild,$(DIST_CHECKS))
dist-check: $(VENV)/.group-wheel
	$(if $(WHEEL_CHECKS),$(WHEEL_ENV) tools/wheels/check-wheels $(WHEEL_CHECKS))
	$(if $(filter rebuild,$(DIST_CHECKS)),$(WHEEL_ENV) tools/wheels/check-rebuild)

# What the wheels' builds and checks install from Debian (qemu, arm64 packages, as root), and the
# aarch64 CPython they unpack into WHEEL_CACHE; make-wheels sets it up when it is missing.
wheel-root:
	@$(WHEEL_ENV) tools/wheels/aarch64-root $(WHEEL_CACHE)/aarch64-root

# --- AddressSanitizer + UndefinedBehaviorSanitizer (GCC) -------------------------------------
# Own venv and build directory, so the normal build above stays fast and incremental.
SAN_VENV  := .venv-sanitize
SAN_PY    := $(SAN_VENV)/bin/python
CXX_GCC   ?= g++
# libasan must come first in the process; libstdc++ is preloaded with it because the python
# executable does not link it, and ASan's __cxa_throw interceptor has to find it at start-up.
SAN_PRELOAD = $(shell $(CXX_GCC) -print-file-name=libasan.so) $(shell $(CXX_GCC) -print-file-name=libstdc++.so)
SAN_ENV = LD_PRELOAD="$(SAN_PRELOAD)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_init_order=1:detect_stack_use_after_return=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	VYN_STRESS_SCALE=$(SAN_STRESS_SCALE) VYN_BUILD_DIR=build-sanitize
# The soak tests divide their counts by this; full counts take about 10 s under the sanitizers.
SAN_STRESS_SCALE ?= 1

build-sanitize: $(SAN_VENV)/.installed

$(SAN_VENV)/.deps:      GROUPS = test
$(SAN_VENV)/.installed: BUILD_TREE = build-sanitize
$(SAN_VENV)/.installed: BUILD_ENV = CXX=$(CXX_GCC)
$(SAN_VENV)/.installed: BUILD_OPTIONS = -C cmake.build-type=RelWithDebInfo -C cmake.define.VYN_SANITIZE=ON
$(SAN_VENV)/.installed: FIRST_COMPILE_MINUTES = 4

# Test files that import numpy (or skip without it), whose import leaves Python objects that
# LeakSanitizer reports.
NUMPY_TESTS = $(shell grep -l -E '^(import|from) numpy|^\S.*importorskip."numpy"' tests/test_*.py)

# Any sanitizer report aborts the interpreter, so pytest (and make) fail; --capture=sys lets the
# report reach the terminal instead of dying in pytest's captured output. Three passes: the bare
# import with no suppression at all; every test file without numpy under the interpreter's own
# suppressions only; then the whole suite, numpy included, with numpy's import leaks let through.
# Each runs again, once, when it ended only with a crash of LeakSanitizer's own tracer
# (tools/sanitizer_step.py); the step runner itself runs without the sanitizer.
SAN_STEP := $(PYTHON_BIN) tools/sanitizer_step.py env
test-sanitize: build-sanitize
	@$(call build-test-programs,build-sanitize)
	$(SAN_STEP) $(SAN_ENV) LSAN_OPTIONS= $(SAN_PY) -c 'import _vyn_core'
	$(SAN_STEP) $(SAN_ENV) $(SAN_PY) -m pytest -q -p no:cacheprovider --capture=sys $(addprefix --ignore=,$(NUMPY_TESTS))
	$(SAN_STEP) $(SAN_ENV) LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan-numpy.supp:print_suppressions=0 \
		$(SAN_PY) -m pytest -q -p no:cacheprovider --capture=sys

# --- Fuzzing (atheris, libFuzzer coverage of the native module via clang) ------------------
FUZZ_SECONDS ?= 60
FUZZ_VENV    := .venv-fuzz
FUZZ_PY      := $(FUZZ_VENV)/bin/python
CLANG_VER    ?= 19
FUZZ_CXX     ?= clang++-$(CLANG_VER)
FUZZ_TARGETS := model_file batch
FUZZ_OUT     := build-fuzz/runs
# More libFuzzer options for every target, e.g. FUZZ_FLAGS=-runs=1000000.
FUZZ_FLAGS   ?=
# atheris ships its own ASan runtime with libFuzzer linked in; the module's instrumentation
# reports to it, so it is the one preloaded here.
FUZZ_RUNTIME  = $(shell $(FUZZ_PY) -c 'import atheris, os; print(os.path.join(os.path.dirname(os.path.dirname(atheris.__file__)), "asan_with_fuzzer.so"))')
# Leak checks stay with test-sanitize: libFuzzer's per-input leak check mistakes the
# interpreter's lasting caches for leaks.
FUZZ_ENV = LD_PRELOAD="$(FUZZ_RUNTIME)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

build-fuzz: $(FUZZ_VENV)/.installed

# clang is installed from Debian where that is possible (root, apt-get); elsewhere the build
# stops and says what to install.
$(FUZZ_VENV)/.installed: | fuzz-compiler
fuzz-compiler:
	@command -v $(FUZZ_CXX) >/dev/null || { [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null && \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
		apt-get install -y -qq --no-install-recommends clang-$(CLANG_VER) >/dev/null; } || true
	@command -v $(FUZZ_CXX) >/dev/null || { echo "make fuzz needs $(FUZZ_CXX), a clang with libFuzzer:" \
		"install clang $(CLANG_VER) (Debian: apt-get install clang-$(CLANG_VER)), or name another version" \
		"with CLANG_VER=N or another compiler with FUZZ_CXX=/path/to/clang++" >&2; exit 1; }

$(FUZZ_VENV)/.deps:      GROUPS = fuzz
$(FUZZ_VENV)/.installed: BUILD_TREE = build-fuzz
$(FUZZ_VENV)/.installed: BUILD_ENV = CXX=$(FUZZ_CXX)
$(FUZZ_VENV)/.installed: BUILD_OPTIONS = -C cmake.build-type=RelWithDebInfo -C cmake.define.VYN_FUZZ=ON
$(FUZZ_VENV)/.installed: FIRST_COMPILE_MINUTES = 4

# Each target runs for FUZZ_SECONDS from a scratch copy of its seeds and checked-in corpus; new
# inputs stay in build-fuzz/runs, crash reproducers are written there as crash-*.
fuzz: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
		rm -rf $(FUZZ_OUT)/$$t && mkdir -p $(FUZZ_OUT)/$$t/corpus && \
		cp $$(ls -d fuzz/seeds/$$t/* fuzz/corpus/$$t/* 2>/dev/null) $(FUZZ_OUT)/$$t/corpus/ && \
		echo "fuzz $$t for $(FUZZ_SECONDS) s" && \
		$(FUZZ_ENV) $(FUZZ_PY) fuzz/fuzz_$$t.py -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
			$(FUZZ_FLAGS) -artifact_prefix=$(FUZZ_OUT)/$$t/ $(FUZZ_OUT)/$$t/corpus > $(FUZZ_OUT)/$$t/log 2>&1 || \
			{ tail -n 60 $(FUZZ_OUT)/$$t/log; exit 1; }; \
		grep -E '^stat::number_of_executed_units|^Done' $(FUZZ_OUT)/$$t/log | tr '\n' ' '; \
		echo "corpus entries: $$(ls $(FUZZ_OUT)/$$t/corpus | wc -l)"; \
	done

# Folds the inputs of the last `make fuzz` into fuzz/corpus/ anew: libFuzzer keeps the fewest
# inputs that reach what the seeds do not, from the checked-in corpus and the run together.
# The merge re-runs the target as a program, so the target's python must come first on PATH.
fuzz-merge: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
		m=$(FUZZ_OUT)/merge-$$t && rm -rf $$m && mkdir -p $$m/into && cp fuzz/seeds/$$t/* $$m/into/ && \
		PATH="$(CURDIR)/$(FUZZ_VENV)/bin:$$PATH" $(FUZZ_ENV) fuzz/fuzz_$$t.py -merge=1 $$m/into \
			$$(ls -d fuzz/corpus/$$t $(FUZZ_OUT)/$$t/corpus 2>/dev/null) > $$m/log 2>&1 || { tail -n 30 $$m/log; exit 1; }; \
		for s in fuzz/seeds/$$t/*; do rm $$m/into/$${s##*/}; done; \
		rm -rf fuzz/corpus/$$t && mkdir -p fuzz/corpus && mv $$m/into fuzz/corpus/$$t && \
		echo "$$t: $$(ls fuzz/corpus/$$t | wc -l) corpus entries besides the seeds"; \
	done

clean:
	rm -rf build build-wheel $(VENV) build-sanitize $(SAN_VENV) build-fuzz $(FUZZ_VENV) build-pybind11-lowest \
		$(LOWEST_VENV) dist
