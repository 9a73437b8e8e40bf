# Two entry points, each of which sets up everything it needs on a fresh machine:
#   make bench   time kestrine against pyca/cryptography and pycryptodome (results in build/bench)
#   make test    build and run the C++ core tests and the Python tests
# make bench-publish is make bench that then updates bench/results and the README's table;
# make core-bench builds the core's C++ benchmarks (bench/run.py runs them).
PYTHON ?= $(shell command -v python3.13 2>/dev/null || pyenv which python3.13 2>/dev/null || echo python3.13)
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
CTEST := $(VENV)/bin/ctest
PIP := $(PY) -m pip install --quiet --disable-pip-version-check

BUILD_DEPS := scikit-build-core cmake ninja
TEST_DEPS := pytest hypothesis cryptography cryptography-vectors
BENCH_DEPS := cryptography pycryptodome matplotlib
# Exact versions: a formatter release may change its output.
FORMAT_DEPS := ruff==0.17.7 clang-format==23.1.5
CXX_SOURCES = $(shell git ls-files '*.cpp' '*.hpp' '*.c')

.PHONY: test bench bench-publish install core-test core-bench python-test gtest format format-check clean

$(PY):
	$(PYTHON) -m venv $(VENV)

# Builds and installs the extension; warnings are errors here.
install: $(PY)
	$(PIP) $(BUILD_DEPS)
	$(PIP) --no-build-isolation . -Ccmake.define.KESTRINE_WERROR=ON

gtest:
	@dpkg -s libgtest-dev >/dev/null 2>&1 || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev; }

core-test: gtest $(PY)
	$(PIP) $(BUILD_DEPS)
	$(CMAKE) -S core -B build/core -G Ninja -DKESTRINE_CORE_TESTS=ON -DKESTRINE_WERROR=ON
	$(CMAKE) --build build/core
	$(CTEST) --test-dir build/core --output-on-failure

core-bench: $(PY)
	$(PIP) $(BUILD_DEPS)
	$(CMAKE) -S core -B build/core-bench -G Ninja -DKESTRINE_CORE_BENCH=ON -DKESTRINE_WERROR=ON
	$(CMAKE) --build build/core-bench

python-test: install
	$(PIP) $(TEST_DEPS)
	$(PY) -m pytest -q

test: core-test python-test

bench: install
	$(PIP) $(BENCH_DEPS)
	$(PY) bench/run.py

bench-publish: install
	$(PIP) $(BENCH_DEPS)
	$(PY) bench/run.py --publish

# Rewrites the sources in the project's style; format-check fails where they differ from it.
format: $(PY)
	$(PIP) $(FORMAT_DEPS)
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)
	$(VENV)/bin/ruff format .
	$(VENV)/bin/ruff check --fix .

format-check: $(PY)
	$(PIP) $(FORMAT_DEPS)
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)
	$(VENV)/bin/ruff format --check .
	$(VENV)/bin/ruff check .

clean:
	rm -rf build
