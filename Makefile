# Everything runs inside .venv (python3.11), created on first use.
PYTHON_BIN ?= python3.11
VENV       ?= .venv
PY         := $(VENV)/bin/python
PIP        := $(PY) -m pip --disable-pip-version-check --quiet
SOURCES    := $(shell find src benchmarks -name '*.cpp' -o -name '*.hpp') CMakeLists.txt pyproject.toml $(wildcard _vyn_core.pyi)
BUILD_REQS := "scikit-build-core>=0.10" "pybind11>=3,<4"
TEST_REQS  := "pytest>=8" "hypothesis>=6"

.PHONY: build test demo bench clean

build: $(VENV)/.installed

$(VENV)/.deps:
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

# Contenders for the benchmark only; neither the module nor its tests need them.
$(VENV)/.bench-deps: $(VENV)/.deps benchmarks/requirements.txt
	$(PIP) install -r benchmarks/requirements.txt
	touch $@

# The OpenBLAS settings some machines carry for old builds only slow a current numpy down.
bench: build $(VENV)/.bench-deps
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(PY) benchmarks/bench.py

clean:
	rm -rf build $(VENV)
