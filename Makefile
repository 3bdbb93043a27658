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

.PHONY: build test demo stub bench clean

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

clean:
	rm -rf build $(VENV)
