# Two commands do everything on a fresh machine:
#   make demo   set up .venv (CPython 3.12), build and install korva, run the demo
#   make test   same set-up, then every test suite (C++ and Python, NumPy 2 and 1.26)
SHELL := /bin/bash
.DEFAULT_GOAL := help

VENV        := .venv
VENV_NP1    := .venv-numpy1
PY          := $(VENV)/bin/python
PY_NP1      := $(VENV_NP1)/bin/python
WHEEL_DIR   := build/wheel
CPP_BUILD   := build/cpp
SOURCES     := CMakeLists.txt pyproject.toml $(shell find core python -type f -not -name '*.pyc' 2>/dev/null)
BUILD_DEPS  := "scikit-build-core>=0.10" "pybind11>=3,<4" cmake ninja
PIP         := -m pip install -q --disable-pip-version-check
PYTEST_ARGS ?=

.PHONY: help demo test test-python test-numpy1 test-cpp bench bench-smoke stubs install clean

help:
	@echo "make demo    build and install korva into .venv, then run the demo"
	@echo "make test    build and run every test suite"
	@echo "make bench   run the benchmarks against the peers (slow)"
	@echo "make stubs   regenerate python/src/korva/_accel.pyi from the built module"
	@echo "make clean   remove build products and virtual environments"

# --- environments -----------------------------------------------------------
$(VENV)/.deps: pyproject.toml
	@py=$$(tools/find-python312.sh) || exit 1; \
	  [ -x $(PY) ] || { echo "creating $(VENV) with $$py"; $$py -m venv $(VENV); }
	$(PY) $(PIP) $(BUILD_DEPS) "numpy>=2"
	@touch $@

$(VENV_NP1)/.deps: pyproject.toml
	@py=$$(tools/find-python312.sh) || exit 1; \
	  [ -x $(PY_NP1) ] || { echo "creating $(VENV_NP1) with $$py"; $$py -m venv $(VENV_NP1); }
	$(PY_NP1) $(PIP) "numpy>=1.26,<2"
	@touch $@

# One wheel, built incrementally in build/py, serves both NumPy lines.
# The stamp takes the time the build started, so a source edited during a
# build still triggers the next one.
$(WHEEL_DIR)/.built: $(VENV)/.deps $(SOURCES)
	@mkdir -p $(WHEEL_DIR) && touch $@.start && rm -f $(WHEEL_DIR)/korva-*.whl
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -Cbuild-dir=build/py -w $(WHEEL_DIR) .
	@mv $@.start $@

# The package's test extras (pyproject.toml) come with it; NumPy stays on its line.
$(VENV)/.installed: $(WHEEL_DIR)/.built
	$(PY) $(PIP) "$$(ls $(WHEEL_DIR)/korva-*.whl)[test]" "numpy>=2"
	$(PY) $(PIP) --force-reinstall --no-deps $(WHEEL_DIR)/korva-*.whl
	@touch $@

$(VENV_NP1)/.installed: $(WHEEL_DIR)/.built $(VENV_NP1)/.deps
	$(PY_NP1) $(PIP) "$$(ls $(WHEEL_DIR)/korva-*.whl)[test]" "numpy>=1.26,<2"
	$(PY_NP1) $(PIP) --force-reinstall --no-deps $(WHEEL_DIR)/korva-*.whl
	@touch $@

install: $(VENV)/.installed

# --- main commands ----------------------------------------------------------
# The demo's extras (matplotlib for the plots, SciPy for .mtx input) come once.
$(VENV)/.demo-deps: $(VENV)/.installed
	$(PY) $(PIP) "$$(ls $(WHEEL_DIR)/korva-*.whl)[demo]" "numpy>=2"
	@touch $@

demo: $(VENV)/.demo-deps
	$(VENV)/bin/korva --out demo-out

test: test-cpp test-python test-numpy1

# The Python suites also drive a C++ program built with the C++ tests
# (tests/cpp/zarr_store_tool), so they build it first.
test-python: $(VENV)/.installed cpp-build
	@echo "== pytest, NumPy $$($(PY) -c 'import numpy; print(numpy.__version__)')"
	$(PY) -m pytest $(PYTEST_ARGS)

test-numpy1: $(VENV_NP1)/.installed cpp-build
	@echo "== pytest, NumPy $$($(PY_NP1) -c 'import numpy; print(numpy.__version__)')"
	$(PY_NP1) -m pytest $(PYTEST_ARGS)

# C++ unit tests use Debian's GoogleTest, installed here when missing.
gtest-dep:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  echo "installing GoogleTest (libgtest-dev)"; \
	  sudo=""; [ "$$(id -u)" = 0 ] || sudo=sudo; \
	  $$sudo apt-get update -q && $$sudo apt-get install -y -q libgtest-dev \
	    || { echo "error: libgtest-dev is needed for the C++ tests; install it with apt-get"; exit 1; }; \
	fi
.PHONY: gtest-dep

cpp-build: $(VENV)/.deps gtest-dep
	$(VENV)/bin/cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) >/dev/null
	$(VENV)/bin/cmake --build $(CPP_BUILD)
.PHONY: cpp-build

test-cpp: cpp-build
	$(VENV)/bin/ctest --test-dir $(CPP_BUILD) --output-on-failure

bench: $(VENV)/.installed
	$(PY) $(PIP) "$$(ls $(WHEEL_DIR)/korva-*.whl)[bench]" "numpy>=2"
	$(PY) bench/run.py

bench-smoke: $(VENV)/.installed
	$(PY) bench/run.py --smoke

# Type stubs from the built module (pybind11-stubgen comes with the test extra);
# tests/test_stubs.py fails when the shipped stub no longer matches.
stubs: $(VENV)/.installed
	$(PY) tools/stubs.py

clean:
	rm -rf build $(VENV) $(VENV_NP1)
