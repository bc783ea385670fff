# The two commands of the README: `make demo` and `make test`.
# Everything else here is a step they share.
BUILD_DIR ?= build/release
VENV      := .venv
PY        := $(VENV)/bin/python
CMAKE     := $(VENV)/bin/cmake
JOBS      ?= 2

.PHONY: demo test deps build test-cpp test-py clean bench

deps:
	@scripts/bootstrap.sh

build: deps
	@$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DKORRIN_BUILD_TESTS=ON -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	@$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)

test-cpp: build
	@$(VENV)/bin/ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-py: build
	@PYTHONPATH=$(abspath $(BUILD_DIR)) $(PY) -m pytest -q tests

test: test-cpp test-py

demo: build
	@PYTHONPATH=$(abspath $(BUILD_DIR)) $(PY) examples/demo.py

clean:
	rm -rf build
