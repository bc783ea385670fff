# The two commands of the README: `make demo` and `make test`.
# Everything else here is a step they share.
BUILD_DIR ?= build/release
VENV      := .venv
PY        := $(VENV)/bin/python
CMAKE     := $(VENV)/bin/cmake
JOBS      ?= 2

.PHONY: demo test deps build test-cpp test-py test-sanitize clean bench-core bench-corpus bench-peers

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

# The core and its C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZE_DIR ?= build/sanitize
test-sanitize: deps
	@$(CMAKE) -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKORRIN_SANITIZE=ON -DKORRIN_BUILD_MODULE=OFF -DKORRIN_BUILD_TESTS=ON >/dev/null
	@$(CMAKE) --build $(SANITIZE_DIR) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(VENV)/bin/ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

demo: build
	@PYTHONPATH=$(abspath $(BUILD_DIR)) $(PY) examples/demo.py

# korrin beside tomotopy, lda, gensim and scikit-learn on the same corpora (README,
# "Performance"); BENCH_ARGS=--small for a quick check of the harness.
# Google Benchmark programs of the core: sampler sweeps, inference, corpus
# building and the binary corpus file.  BENCH_FILTER narrows them.
BENCH_DIR ?= build/bench
bench-core: deps
	@$(CMAKE) -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DKORRIN_BUILD_BENCH=ON -DKORRIN_BUILD_MODULE=OFF >/dev/null
	@$(CMAKE) --build $(BENCH_DIR) -j $(JOBS)
	@for b in sampler_bench infer_bench corpus_bench corpus_file_bench; do \
	  $(BENCH_DIR)/$$b --benchmark_filter='$(or $(BENCH_FILTER),.)' || exit 1; done

# Corpus building and binary-file throughput on the King James Bible.
bench-corpus: build
	@PYTHONPATH=$(abspath $(BUILD_DIR)) $(PY) bench/corpus_io.py

bench-peers: build
	@KORRIN_BUILD_DIR=$(BUILD_DIR) BENCH_PYTHON=$(PY) bench/peers/run.sh $(BENCH_ARGS)

clean:
	rm -rf build
