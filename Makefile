# Everything runs inside .venv (python3.11), created on first use.
PYTHON_BIN ?= python3.11
VENV       ?= .venv
PY         := $(VENV)/bin/python
PIP        := $(PY) -m pip --disable-pip-version-check --quiet
SOURCES    := $(shell find src benchmarks -name '*.cpp' -o -name '*.hpp') CMakeLists.txt pyproject.toml $(wildcard _vyn_core.pyi)
# The development environment pins pybind11: the checked-in stub records its rendering of signatures.
BUILD_REQS := "scikit-build-core>=0.10" "pybind11==3.1.0"
# The stub generator is pinned: its layout is part of the checked-in _vyn_core.pyi.
TEST_REQS  := "pytest>=8" "hypothesis>=6" "numpy>=1.26" "pybind11-stubgen==3.0.0"

.PHONY: build test demo stub bench clean build-sanitize test-sanitize build-fuzz fuzz fuzz-merge

build: $(VENV)/.installed

# Re-run when the requirement lists above change, so existing environments pick them up.
$(VENV)/.deps: Makefile
	test -x $(PY) || $(PYTHON_BIN) -m venv $(VENV)
	$(PIP) install --upgrade pip
	$(PIP) install $(BUILD_REQS) $(TEST_REQS)
	command -v cmake >/dev/null && command -v ninja >/dev/null || $(PIP) install cmake ninja
	touch $@

# A fixed build directory (see pyproject.toml) keeps rebuilds incremental.
$(VENV)/.installed: $(VENV)/.deps $(SOURCES)
	$(PIP) install --no-build-isolation --no-deps .
	touch $@

test: build
	$(PY) -m pytest -q

demo: build
	$(PY) examples/quickstart.py

# Regenerates the checked-in type stub from the built module; the next build installs it.
stub: build
	$(PY) tools/make_stub.py _vyn_core.pyi

# Contenders for the benchmark only; neither the module nor its tests need them.
$(VENV)/.bench-deps: $(VENV)/.deps benchmarks/requirements.txt
	$(PIP) install -r benchmarks/requirements.txt
	touch $@

# The OpenBLAS settings some machines carry for old builds only slow a current numpy down.
bench: build $(VENV)/.bench-deps
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(PY) benchmarks/bench.py

# --- AddressSanitizer + UndefinedBehaviorSanitizer (GCC) -------------------------------------
# Own venv and build directory, so the normal build above stays fast and incremental.
SAN_VENV  := .venv-sanitize
SAN_PY    := $(SAN_VENV)/bin/python
SAN_PIP   := $(SAN_PY) -m pip --disable-pip-version-check --quiet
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

$(SAN_VENV)/.deps: Makefile
	test -x $(SAN_PY) || $(PYTHON_BIN) -m venv $(SAN_VENV)
	$(SAN_PIP) install --upgrade pip
	$(SAN_PIP) install $(BUILD_REQS) $(TEST_REQS)
	command -v cmake >/dev/null && command -v ninja >/dev/null || $(SAN_PIP) install cmake ninja
	touch $@

$(SAN_VENV)/.installed: $(SAN_VENV)/.deps $(SOURCES)
	CXX=$(CXX_GCC) $(SAN_PIP) install --no-build-isolation --no-deps \
		-C build-dir=build-sanitize/{wheel_tag} -C cmake.build-type=RelWithDebInfo \
		-C cmake.define.VYN_SANITIZE=ON .
	touch $@

# Test files that import numpy, whose import leaves Python objects that LeakSanitizer reports.
NUMPY_TESTS = $(shell grep -l -E '^(import|from) numpy' tests/test_*.py)

# Any sanitizer report aborts the interpreter, so pytest (and make) fail; --capture=sys lets the
# report reach the terminal instead of dying in pytest's captured output. Three passes: the bare
# import with no suppression at all; every test file without numpy under the interpreter's own
# suppressions only; then the whole suite, numpy included, with numpy's import leaks let through.
test-sanitize: build-sanitize
	$(SAN_ENV) LSAN_OPTIONS= $(SAN_PY) -c 'import _vyn_core'
	$(SAN_ENV) $(SAN_PY) -m pytest -q -p no:cacheprovider --capture=sys $(addprefix --ignore=,$(NUMPY_TESTS))
	$(SAN_ENV) LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan-numpy.supp:print_suppressions=0 \
		$(SAN_PY) -m pytest -q -p no:cacheprovider --capture=sys

# --- Fuzzing (atheris, libFuzzer coverage of the native module via clang) ------------------
FUZZ_SECONDS ?= 60
FUZZ_VENV    := .venv-fuzz
FUZZ_PY      := $(FUZZ_VENV)/bin/python
FUZZ_PIP     := $(FUZZ_PY) -m pip --disable-pip-version-check --quiet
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
$(FUZZ_VENV)/.deps: Makefile
	@command -v $(FUZZ_CXX) >/dev/null || { [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null && \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
		apt-get install -y -qq --no-install-recommends clang-$(CLANG_VER) >/dev/null; } || true
	@command -v $(FUZZ_CXX) >/dev/null || { echo "make fuzz needs $(FUZZ_CXX), a clang with libFuzzer:" \
		"install clang $(CLANG_VER) (Debian: apt-get install clang-$(CLANG_VER)), or name another version" \
		"with CLANG_VER=N or another compiler with FUZZ_CXX=/path/to/clang++" >&2; exit 1; }
	test -x $(FUZZ_PY) || $(PYTHON_BIN) -m venv $(FUZZ_VENV)
	$(FUZZ_PIP) install --upgrade pip
	$(FUZZ_PIP) install $(BUILD_REQS) "atheris>=2.3" "numpy>=1.26"
	command -v cmake >/dev/null && command -v ninja >/dev/null || $(FUZZ_PIP) install cmake ninja
	touch $@

$(FUZZ_VENV)/.installed: $(FUZZ_VENV)/.deps $(SOURCES)
	CXX=$(FUZZ_CXX) $(FUZZ_PIP) install --no-build-isolation --no-deps \
		-C build-dir=build-fuzz/{wheel_tag} -C cmake.build-type=RelWithDebInfo \
		-C cmake.define.VYN_FUZZ=ON .
	touch $@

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
	rm -rf build $(VENV) build-sanitize $(SAN_VENV) build-fuzz $(FUZZ_VENV)
